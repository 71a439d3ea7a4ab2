#include "console.hpp"

#include "folders.hpp"

#include <cstdio>

namespace launcher {

platform::WriteOutcome Output::write(std::string_view data) const {
  platform::WriteOutcome result{.written = data.size(), .error = std::nullopt};
  for (const auto &member : members_) {
    auto outcome = member(data);
    if (!outcome.error && outcome.written < data.size())
      outcome.error = platform::Error{"short write"};
    if (outcome.error && !result.error)
      result = std::move(outcome);
  }
  return result;
}

Sink stdoutSink() {
  return [](std::string_view data) { return platform::writeStdout(data); };
}

namespace {
// Replaced only from the main flow before any background task exists.
Output &currentOut() {
  static Output output{{stdoutSink()}};
  return output;
}
} // namespace

const Output &out() { return currentOut(); }

void setOut(Output output) { currentOut() = std::move(output); }

std::string formatText(const char *format, std::va_list args) {
  std::va_list again;
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, args);
  std::string text;
  if (size > 0) {
    text.resize(static_cast<std::size_t>(size) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<std::size_t>(size));
  }
  va_end(again);
  return text;
}

void say(const char *format, ...) {
  std::va_list args;
  va_start(args, format);
  std::string line = formatText(format, args);
  va_end(args);
  line += '\n';
  (void)out().write(line);
}

LauncherLog::LauncherLog(platform::File file)
    : file_(std::make_shared<const platform::File>(std::move(file))) {
  setOut(Output{{stdoutSink(), [file = file_](std::string_view data) {
                   return platform::writeFile(*file, data);
                 }}});
}

LauncherLog::~LauncherLog() {
  if (file_)
    setOut(Output{{stdoutSink()}});
}

LauncherLog openLauncherLog(const std::string &logDir) {
  if (logDir.empty())
    return {};
  auto file = platform::createTruncate(
      joinPath(platform::kPathSeparator, logDir, {"launcher.log"}), 0666);
  if (!file)
    return {};
  return LauncherLog{std::move(*file)};
}

void awaitEnter(const std::function<platform::InputByte()> &read) {
  using Kind = platform::InputByte::Kind;
  for (;;) {
    const auto input = read();
    if (input.kind == Kind::End)
      return;
    if (input.kind == Kind::Byte && input.value == '\n')
      return;
  }
}

namespace {
std::string &failureHint() {
  static std::string line = "See the logs folder on the drive for details.";
  return line;
}
} // namespace

void setFailureHint(std::string line) { failureHint() = std::move(line); }

namespace {
platform::File &closedAtFailure() {
  static platform::File file;
  return file;
}
} // namespace

void closeAtFailure(platform::File file) {
  closedAtFailure() = std::move(file);
}

void fail(const std::string &reason) {
  platform::endConsoleEventsWith(1);
  say("\nERROR: %s\n%s", reason.c_str(), failureHint().c_str());
  say("Press Enter to close this window.");
  // The window may stay open for long; what it holds for the run must not
  // stay held with it.
  closedAtFailure() = platform::File{};
  platform::discardTypeAhead();
  awaitEnter(platform::readStdinByte);
  platform::restoreConsole();
  platform::exitNow(1);
}

std::string missingRuntimeNotice(const std::string &runtimeDir,
                                 std::string_view launcherName) {
  return "Torvanel PLM cannot find its runtime folder next to the app:\n" +
         runtimeDir + "\n\nKeep '" + std::string(launcherName) +
         "' inside the TorvanelPLM_Portable folder together with the app and "
         "runtime folders.";
}

void endWithNotice(const std::string &text) {
  platform::showNotice(text);
  platform::restoreConsole();
  platform::exitNow(1);
}

} // namespace launcher
