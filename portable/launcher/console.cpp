/*
 * Carries each line the launcher says to one process-wide Output, which passes it to standard
 * output and, while a LauncherLog with a path lives, to that log too. say() formats the text and
 * writes it through out(). The log's State is shared between the LauncherLog and the sink it
 * installs: it collects text in memory until start() or append() settles it, once, into a file or
 * into nothing. The remaining functions build window titles and notices and wait for Enter.
 */
#include "console.hpp"

#include "paths.hpp"
#include "visible_text.hpp"

#include <cstdio>
#include <utility>

namespace launcher {

// Starts from full success, which is also the answer when there are no members.
platform::WriteOutcome Output::write(std::string_view data) const {
  platform::WriteOutcome result{.written = data.size(), .error = std::nullopt};
  for (const auto &member : members_) {
    auto outcome = member(data);
    // A sink may take fewer bytes without reporting an error; that is turned into one here. If the
    // first of two sinks takes 4 of 10 bytes, the second still gets all 10, and the caller sees
    // written = 4 with "short write".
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
  // Built on first use, so out() already works before any LauncherLog exists.
  static Output output{{stdoutSink()}};
  return output;
}
} // namespace

const Output &out() { return currentOut(); }

void setOut(Output output) { currentOut() = std::move(output); }

// Formats twice: once without a buffer to learn the length, then into a string of that size. An
// empty result and a formatting error both give an empty string.
std::string formatText(const char *format, std::va_list args) {
  std::va_list again;
  // The first vsnprintf uses up args, so the second pass needs its own copy, taken before it.
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, args);
  std::string text;
  if (size > 0) {
    // One extra byte for the terminator that vsnprintf writes, cut off again afterwards: "port 80"
    // needs 8 bytes and ends as 7.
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

struct LauncherLog::State {
  // Moves from Keeping to Writing or Off and never back.
  enum class Mode { Keeping, Writing, Off };
  std::string path;
  Mode mode = Mode::Keeping;
  std::string kept;
  platform::File file;

  platform::WriteOutcome write(std::string_view data) {
    switch (mode) {
    case Mode::Keeping:
      kept.append(data);
      return {.written = data.size(), .error = std::nullopt};
    case Mode::Writing:
      return platform::writeFile(file, data);
    case Mode::Off:
      break;
    }
    // A dropped log claims the whole write, so that Output doesn't report a failure for it on
    // every later line.
    return {.written = data.size(), .error = std::nullopt};
  }

  // Writes what was kept (after lead) to opened and goes on writing there;
  // drops it all when the file could not be opened.
  void settle(platform::Result<platform::File> opened, std::string_view lead) {
    // Only the first settling counts; after it there is no kept text left to place.
    if (mode != Mode::Keeping)
      return;
    // The lead goes before the kept lines: a lead of "---\n" and kept text "a\n" reach the file as
    // "---\na\n" in one write.
    std::string text = std::string(lead) + std::exchange(kept, {});
    if (!opened) {
      mode = Mode::Off;
      return;
    }
    file = std::move(*opened);
    mode = Mode::Writing;
    (void)platform::writeFile(file, text);
  }
};

// The sink captures the shared State and not this object, so a LauncherLog can be moved while its
// sink stays installed in out().
LauncherLog::LauncherLog(std::string path) : state_(std::make_shared<State>()) {
  state_->path = std::move(path);
  setOut(Output{{stdoutSink(), [state = state_](std::string_view data) {
                   return state->write(data);
                 }}});
}

// A default-made or moved-from log has no State and must leave out() alone; otherwise destroying
// the source of a move would cut off the log that took over.
LauncherLog::~LauncherLog() {
  if (state_)
    setOut(Output{{stdoutSink()}});
}

// A path given here replaces the constructor's before the file is opened; an empty one keeps it.
// Without State nothing is opened.
void LauncherLog::start(const std::string &path) {
  if (state_ && !path.empty())
    state_->path = path;
  if (state_)
    state_->settle(platform::createTruncate(state_->path, 0666), {});
}

void LauncherLog::append(std::string_view separator) {
  if (state_)
    state_->settle(platform::openAppend(state_->path, 0666),
                   std::string(separator) + "\n");
}

bool LauncherLog::keeping() const {
  return state_ && state_->mode == State::Mode::Keeping;
}

bool LauncherLog::isOpen() const {
  return state_ && state_->mode != State::Mode::Off;
}

// Without a folder the result has no State, so out() is never replaced and start() and append() do
// nothing.
LauncherLog keepLauncherLog(const std::string &logDir) {
  if (logDir.empty())
    return {};
  return LauncherLog{
      joinPath(platform::kPathSeparator, logDir, {"launcher.log"})};
}

std::string anotherStartLine(const UtcTime &time) {
  // An ordinary date gives 46 characters; snprintf would cut a longer text to fit and still
  // terminate it.
  char text[128];
  std::snprintf(text, sizeof text,
                "--- Another start, %04d-%02d-%02d %02d:%02d:%02d UTC ---",
                time.year, time.month, time.day, time.hour, time.minute,
                time.second);
  return text;
}

void awaitEnter(const std::function<platform::InputByte()> &read) {
  using Kind = platform::InputByte::Kind;
  for (;;) {
    const auto input = read();
    // Kinds other than End and Byte fall through to the next read, as do bytes before the line
    // break: "abc" and Enter take four reads if the break arrives as a single '\n'.
    if (input.kind == Kind::End)
      return;
    if (input.kind == Kind::Byte && input.value == '\n')
      return;
  }
}

std::string waitingTitle(std::string_view what, std::chrono::seconds waited,
                         std::chrono::seconds limit) {
  return "Torvanel PLM Portable \u2013 starting " + std::string(what) + " (" +
         std::to_string(waited.count()) + " s of " +
         std::to_string(limit.count()) + " s)";
}

std::string runningTitle(std::string_view url) {
  return "Torvanel PLM \u2013 running at " + std::string(url);
}

// Only the folder path goes through visibleText; launcherName is put in as given.
std::string missingRuntimeNotice(const std::string &runtimeDir,
                                 std::string_view launcherName) {
  return "Torvanel PLM cannot find its runtime folder next to the app:\n" +
         visibleText(runtimeDir) + "\n\nKeep '" + std::string(launcherName) +
         "' inside the TorvanelPLM_Portable folder together with the app and "
         "runtime folders.";
}

} // namespace launcher
