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

// The writer behind every line: its members get each write in order. A
// member that fails or takes fewer bytes than it was handed stops the write
// there; later members get nothing and the failure is returned.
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

// Reads input until Enter: stops at a line break, the end of input, a read
// error, or the first character other than blank, tab or carriage return.
void awaitEnter(const std::function<std::optional<char>()> &read);

// The line that follows "ERROR: <reason>" and says where the logs are;
// "See the logs folder on the drive for details." until set.
void setFailureHint(std::string line);

// Prints the failure block and the Enter prompt, waits for Enter, and ends
// the process with status 1 at once. Callers stop their children first.
[[noreturn]] void fail(const std::string &reason);

} // namespace launcher
