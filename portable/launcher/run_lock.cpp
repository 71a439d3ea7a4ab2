#include "run_lock.hpp"

#include "console.hpp"
#include "loopback.hpp"
#include "paths.hpp"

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
    return noFolder("the drive and the temporary folder are both read-only");
  if (platform::isLink(sessionDir))
    return noFolder(sessionDir + " is a link");
  if (auto made = platform::makeDirs(sessionDir); !made)
    return noFolder(made.error().text);
  auto locked = platform::tryLockFile(runLockPath(sessionDir));
  if (!locked)
    return std::unexpected(platform::Error{
        "could not lock the session folder: " + locked.error().text});
  return locked;
}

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

std::chrono::milliseconds otherStartLimit(const StartLimits &limits) {
  return limits.database + limits.server + kOtherStartMargin;
}

SessionHold holdSessionDir(const std::string &sessionDir,
                           const StartLimits &limits) {
  auto locked = lockSessionDir(sessionDir);
  if (!locked)
    fail(locked.error().text);
  SessionHold hold;
  switch (locked->state) {
  case platform::FileLock::State::Held:
    closeAtFailure(std::move(locked->file));
    return hold;
  case platform::FileLock::State::Unsupported:
    hold.unguarded = true;
    return hold;
  case platform::FileLock::State::Busy:
    break;
  }
  say("Torvanel PLM is starting in another window; waiting for it...");
  OtherStart other = awaitOtherStart(
      {.probe = [] { return findRunningInstance(); },
       .tryLock = [&]() -> platform::Result<std::optional<platform::File>> {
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
    hold.runningPort = other.port;
    return hold;
  case OtherStart::Outcome::Ended:
    hold.unguarded = !other.lock.valid();
    closeAtFailure(std::move(other.lock));
    return hold;
  case OtherStart::Outcome::Failed:
    fail(other.error.text);
  case OtherStart::Outcome::TimedOut:
    break;
  }
  fail("Torvanel PLM is still starting in another window; close that window "
       "and start again");
}

} // namespace launcher
