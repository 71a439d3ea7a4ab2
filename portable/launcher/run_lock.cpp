/*
 * Gives a session folder to one start at a time through a lock file, and passes a running
 * instance's port to other starts through a second file. holdSessionDir tries the lock once; if
 * another process has it, awaitOtherStart alternates between the caller's probe and a new lock
 * attempt until one settles the matter or time runs out. The port record is written under a second
 * name and moved into place, and its reader accepts complete text only.
 */
#include "run_lock.hpp"

#include "paths.hpp"
#include "visible_text.hpp"

#include <thread>

namespace launcher {

std::string runLockPath(const std::string &sessionDir) {
  return joinPath(platform::kPathSeparator, sessionDir, {"run.lock"});
}

platform::Result<platform::FileLock>
lockSessionDir(const std::string &sessionDir) {
  const auto noFolder = [](const std::string &why) {
    return std::unexpected(
        platform::Error{"no folder can hold this session's data: " + why});
  };
  if (sessionDir.empty())
    return noFolder(
        "neither the drive nor the temporary folder can be written");
  // Asked before anything is created, so that a link standing at this name ends the attempt and
  // the lock file is not made in its target.
  if (platform::isLink(sessionDir))
    return noFolder(sessionDir + " is a link");
  if (auto made = platform::makeDirs(sessionDir); !made)
    return noFolder(made.error().text);
  auto locked = platform::tryLockFile(runLockPath(sessionDir));
  // Only a request that failed is an error here. Busy and Unsupported pass through as states,
  // which holdSessionDir tells apart.
  if (!locked)
    return std::unexpected(platform::Error{
        "could not lock the session folder: " + locked.error().text});
  return locked;
}

namespace {

std::string newInstancePortPath(const std::string &sessionDir) {
  return instancePortPath(sessionDir) + ".new";
}

} // namespace

std::string instancePortPath(const std::string &sessionDir) {
  return joinPath(platform::kPathSeparator, sessionDir, {"instance.port"});
}

std::optional<std::uint16_t> parseInstancePort(std::string_view text) {
  // The line break marks a complete record: "8080" without it is refused, since it could be the
  // start of a longer number.
  if (!text.ends_with('\n'))
    return std::nullopt;
  text.remove_suffix(1);
  // Five digits keep value at 99999 or less, so the sum below can't overflow. Refusing a leading
  // zero also rules out port 0.
  if (text.empty() || text.size() > 5 || text.front() == '0')
    return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

platform::Result<void> recordInstancePort(const std::string &sessionDir,
                                          std::uint16_t port) {
  const std::string next = newInstancePortPath(sessionDir);
  const std::string path = instancePortPath(sessionDir);
  // Whatever stands at either name goes as itself: a folder with what is
  // in it, a link without its target.
  if (auto cleared = platform::removeTree(next); !cleared)
    return cleared;
  {
    // The file lives only inside this block, so it is let go before moveEntry; Windows may refuse
    // to rename a file that is still open.
    auto file = platform::createTruncate(next, 0644);
    if (!file)
      return std::unexpected(file.error());
    const auto written =
        platform::writeFile(*file, std::to_string(port) + "\n");
    // A failed write returns before the record at path is touched.
    if (written.error)
      return std::unexpected(*written.error);
  }
  if (auto cleared = platform::removeTree(path); !cleared)
    return cleared;
  return platform::moveEntry(next, path);
}

std::string unrecordedPortLine(std::uint16_t port,
                               const platform::Error &error) {
  return "Could not record port " + std::to_string(port) +
         " for later starts, which may not find this one there (" +
         visibleText(error.text) + ").";
}

std::optional<std::uint16_t>
recordedInstancePort(const std::string &sessionDir) {
  // The longest text parseInstancePort accepts is 6 bytes, "65535" and its line break, so 8 leaves
  // room for it.
  const auto text = platform::readSmallFile(instancePortPath(sessionDir), 8);
  if (!text)
    return std::nullopt;
  return parseInstancePort(*text);
}

void forgetInstancePort(const std::string &sessionDir) {
  (void)platform::removeTree(instancePortPath(sessionDir));
  (void)platform::removeTree(newInstancePortPath(sessionDir));
}

// The probe comes before the lock in each round, so an answering instance wins even if the lock is
// free too. With a limit of 1000 ms, a pause of 250 ms and instant calls, rounds run at 0, 250,
// 500, 750 and 1000 ms. Slow calls can carry the wait past the limit, as time is checked only
// between rounds.
OtherStart awaitOtherStart(const OtherStartWait &wait) {
  const auto deadline = wait.now() + wait.limit;
  OtherStart result;
  for (;;) {
    if (const auto port = wait.probe()) {
      result.outcome = OtherStart::Outcome::Answered;
      result.port = *port;
      return result;
    }
    auto locked = wait.tryLock();
    if (!locked) {
      result.outcome = OtherStart::Outcome::Failed;
      result.error = locked.error();
      return result;
    }
    // An empty optional means the lock is still busy. A file ends the wait even when it is not
    // valid, which is how a file system without locks shows up.
    if (*locked) {
      result.outcome = OtherStart::Outcome::Ended;
      result.lock = std::move(**locked);
      return result;
    }
    if (wait.now() >= deadline)
      return result; // TimedOut
    wait.sleep(wait.pause);
  }
}

// The two limits are added, so the wait covers a start that uses up both of them one after the
// other.
std::chrono::milliseconds otherStartLimit(const StartLimits &limits) {
  return limits.database + limits.server + kOtherStartMargin;
}

platform::Result<SessionHold> holdSessionDir(const std::string &sessionDir,
                                             const StartLimits &limits,
                                             const SessionHoldHooks &hooks) {
  auto locked = lockSessionDir(sessionDir);
  if (!locked)
    return std::unexpected(locked.error());
  switch (locked->state) {
  case platform::FileLock::State::Held:
    return SessionHold{.lock = std::move(locked->file), .runningPort = {}};
  case platform::FileLock::State::Unsupported:
    return SessionHold{.lock = {}, .runningPort = {}, .unguarded = true};
  case platform::FileLock::State::Busy:
    break;
  }
  hooks.waiting();
  OtherStart other = awaitOtherStart(
      {.probe = hooks.probe,
       .tryLock = [&]() -> platform::Result<std::optional<platform::File>> {
         // Each attempt repeats the link check and the folder's creation, so a folder removed
         // during the wait is made again.
         auto again = lockSessionDir(sessionDir);
         if (!again)
           return std::unexpected(again.error());
         if (again->state == platform::FileLock::State::Busy)
           return std::nullopt;
         // Unsupported now: the lock comes free as a file that holds none.
         return std::move(again->file);
       },
       .now = [] { return platform::Clock::now(); },
       .sleep = [](auto pause) { std::this_thread::sleep_for(pause); },
       .limit = otherStartLimit(limits),
       .pause = kOtherStartPause});
  switch (other.outcome) {
  case OtherStart::Outcome::Answered:
    // The lock stays with the other start, so the caller gets a port and an empty lock.
    return SessionHold{.lock = {}, .runningPort = other.port};
  case OtherStart::Outcome::Ended: {
    // Must be read before the move below, which takes the file out of other.lock.
    const bool unguarded = !other.lock.valid();
    return SessionHold{.lock = std::move(other.lock),
                       .runningPort = {},
                       .unguarded = unguarded};
  }
  case OtherStart::Outcome::Failed:
    return std::unexpected(other.error);
  case OtherStart::Outcome::TimedOut:
    break;
  }
  return std::unexpected(platform::Error{
      "Torvanel PLM is still starting in another window; close that window "
      "and start again"});
}

} // namespace launcher
