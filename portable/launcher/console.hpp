// Console output and its copy in the launcher log.
#pragma once

#include "platform.hpp"
#include "utc_time.hpp"

#include <chrono>
#include <cstdarg>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// One destination of output: takes the bytes, reports what got through.
using Sink = std::function<platform::WriteOutcome(std::string_view)>;

// The writer behind every line: every member gets every write, in order,
// whatever the members before it made of it, so that a console that breaks
// (closed, full, a reader that quit) costs the launcher log no line. The
// first failure or short write is returned.
class Output {
public:
  explicit Output(std::vector<Sink> members) : members_(std::move(members)) {}
  platform::WriteOutcome write(std::string_view data) const;

private:
  std::vector<Sink> members_;
};

// Standard output as a sink.
Sink stdoutSink();

// The process-wide writer: standard output until the launcher log opens.
const Output &out();
void setOut(Output output);

// Formats one line printf-style, adds the line break, and hands it to out()
// in one write. Failures are ignored.
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));

// printf-style formatting into a string.
std::string formatText(const char *format, std::va_list args);

// The launcher log, "launcher.log" in the logs folder. Only the start that
// holds the run lock may empty it: until the run knows whether it does, the
// lines it says are kept in memory, and out() is the tee of standard output
// and the log from the first line on. While it lives out() is that tee;
// when it ends, standard output again.
class LauncherLog {
public:
  // No logs folder: lines show on the console only.
  LauncherLog() = default;
  // Keeps lines for the file at path.
  explicit LauncherLog(std::string path);
  LauncherLog(LauncherLog &&) noexcept = default;
  LauncherLog &operator=(LauncherLog &&) = delete;
  ~LauncherLog();

  // For the start that holds the run lock: empties (or creates) the file,
  // or path instead when given, writes the lines kept so far and goes on
  // writing there. When the file can't be opened, the lines are dropped and
  // later ones go to the console only.
  void start(const std::string &path = {});
  // For a start that ends without the run lock: appends separator (a line)
  // and the lines kept so far to the file, created if missing and never
  // emptied, and goes on appending.
  void append(std::string_view separator);
  // Whether lines reach a file (or are kept for one).
  bool isOpen() const;
  // Whether the lines are still kept, neither start() nor append() made.
  bool keeping() const;

  struct State;

private:
  std::shared_ptr<State> state_;
};

// A launcher log for logDir/"launcher.log" that keeps the lines until
// start() or append(); no log at all when logDir is empty.
LauncherLog keepLauncherLog(const std::string &logDir);

// The line that sets a start without the run lock apart in a log that
// another start writes: "--- Another start, <date and time> UTC ---".
std::string anotherStartLine(const UtcTime &time);

// Reads input until Enter: through the line break, so that nothing typed
// on the line is left to whatever reads the input next, or to the end of
// input (a read error included). A read that a console interrupt cut short
// is no answer: the wait goes on, and the interrupt's own handling ends the
// process.
void awaitEnter(const std::function<platform::InputByte()> &read);

// The console set up for the run (platform::setUpConsole) while this lives;
// restored when it ends.
class ConsoleSetup {
public:
  ConsoleSetup() { platform::setUpConsole(); }
  ConsoleSetup(const ConsoleSetup &) = delete;
  ConsoleSetup &operator=(const ConsoleSetup &) = delete;
  ~ConsoleSetup() { platform::restoreConsole(); }
};

// The console window's title while a companion is waited for:
// "Torvanel PLM Portable – starting the database (20 s of 90 s)"; and once
// the application runs: "Torvanel PLM – running at <url>".
std::string waitingTitle(std::string_view what, std::chrono::seconds waited,
                         std::chrono::seconds limit);
std::string runningTitle(std::string_view url);

// What a user who started a launcher without its runtime folder next to it
// is told; launcherName is the launcher's file name on this platform.
std::string missingRuntimeNotice(const std::string &runtimeDir,
                                 std::string_view launcherName);

} // namespace launcher
