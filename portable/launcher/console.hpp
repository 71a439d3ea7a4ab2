// Console output, its copy in the launcher log, and the failure exit.
#pragma once

#include "platform.hpp"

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

// The launcher log, "launcher.log" in the logs folder. While open, out() is
// the tee of standard output and the file; closing restores standard output.
class LauncherLog {
public:
  LauncherLog() = default;
  explicit LauncherLog(platform::File file);
  LauncherLog(LauncherLog &&) noexcept = default;
  LauncherLog &operator=(LauncherLog &&) = delete;
  ~LauncherLog();
  bool isOpen() const { return file_ != nullptr; }

private:
  std::shared_ptr<const platform::File> file_;
};

// Creates or empties logDir/"launcher.log" and widens out() to it. When the
// file can't be opened, out() stays standard output and nothing is said.
LauncherLog openLauncherLog(const std::string &logDir);

// Reads input until Enter: through the line break, so that nothing typed
// on the line is left to whatever reads the input next, or to the end of
// input (a read error included). A read that a console interrupt cut short
// is no answer: the wait goes on, and the interrupt's own handling ends the
// process.
void awaitEnter(const std::function<platform::InputByte()> &read);

// The line that follows "ERROR: <reason>" and says where the logs are;
// "See the logs folder on the drive for details." until set.
void setFailureHint(std::string line);

// Keeps file open until the process ends, or until fail() has printed its
// block: a failed run's lock is given up before the Enter prompt, so that
// the next start need not wait until this window is closed.
void closeAtFailure(platform::File file);

// Prints the failure block and the Enter prompt, drops what was typed
// before it, waits for Enter, and ends the process with status 1 at once,
// the console restored; an interrupt or termination event from the start
// of the block on ends it with status 1 as well. Callers stop their
// children first.
[[noreturn]] void fail(const std::string &reason);

// The console set up for the run (platform::setUpConsole) while this lives;
// restored when it ends, and by every ending that skips destructors.
class ConsoleSetup {
public:
  ConsoleSetup() { platform::setUpConsole(); }
  ConsoleSetup(const ConsoleSetup &) = delete;
  ConsoleSetup &operator=(const ConsoleSetup &) = delete;
  ~ConsoleSetup() { platform::restoreConsole(); }
};

// What a user who started a launcher without its runtime folder next to it
// is told; launcherName is the launcher's file name on this platform.
std::string missingRuntimeNotice(const std::string &runtimeDir,
                                 std::string_view launcherName);

// Shows text (platform::showNotice) and ends the process with status 1 at
// once, writing nothing anywhere else.
[[noreturn]] void endWithNotice(const std::string &text);

} // namespace launcher
