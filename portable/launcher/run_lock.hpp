// The run lock of a session folder: one start at a time uses it, and a
// start that finds it held waits for the one holding it.
#pragma once

#include "limits.hpp"
#include "platform.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace launcher {

// The lock file of a session folder.
std::string runLockPath(const std::string &sessionDir);

// Creates sessionDir with its parents and takes its run lock: held, held by
// another process, or unsupported where the file system has no locks. Fails
// when sessionDir is empty or a link, or can't be created, or the lock
// can't be asked for; the error is a failure's reason.
platform::Result<platform::FileLock>
lockSessionDir(const std::string &sessionDir);

// Where the start that holds the run lock tells other starts the port of
// its application, once that answers: a file in the session folder, holding
// the port in decimal and a line break. A start only trusts it while another
// holds the run lock; the start that takes the lock removes what an earlier
// one left.
std::string instancePortPath(const std::string &sessionDir);

// The port in the text of that file: decimal digits of 1 to 65535 and a line
// break, nothing else.
std::optional<std::uint16_t> parseInstancePort(std::string_view text);

// Records port for the starts that wait for this one: written beside the
// file and then renamed, so that a reader never sees half of it. Whatever
// stood at either name before (a folder, a link, a pipe, a large file) is
// removed as itself first, never through a link; the error says what could
// not be removed or written.
platform::Result<void> recordInstancePort(const std::string &sessionDir,
                                          std::uint16_t port);

// What a start says when it could not record its port: a start made while
// it runs finds it only on the first application ports. The system's words
// are made visible (visibleText).
std::string unrecordedPortLine(std::uint16_t port,
                               const platform::Error &error);

// The recorded port, or nothing (no file, a link or anything else there, or
// text that is no port).
std::optional<std::uint16_t>
recordedInstancePort(const std::string &sessionDir);

// Removes the record (and a half-written one), whatever stands there, as
// recordInstancePort removes it; nothing there is success.
void forgetInstancePort(const std::string &sessionDir);

// What became of the start that held the lock.
struct OtherStart {
  enum class Outcome {
    Answered, // an instance answers on port
    Ended,    // the lock came free and is in lock now
    Failed,   // asking for the lock failed: error
    TimedOut, // neither within the limit
  };
  Outcome outcome = Outcome::TimedOut;
  std::uint16_t port = 0;
  platform::File lock;
  platform::Error error;
};

struct OtherStartWait {
  std::function<std::optional<std::uint16_t>()> probe; // a running instance
  std::function<platform::Result<std::optional<platform::File>>()> tryLock;
  std::function<platform::Clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds limit;
  std::chrono::milliseconds pause = kOtherStartPause;
};

// Asks for a running instance, then for the lock, every pause until one of
// them answers or the limit has passed (checked after each round, so there
// is always one round).
OtherStart awaitOtherStart(const OtherStartWait &wait);

// How long a start waits for another that holds the lock: the other's own
// readiness limits and a margin.
std::chrono::milliseconds otherStartLimit(const StartLimits &limits);

// This start's hold on its session folder: the run lock, or the port of an
// instance that the start holding the lock brought up meanwhile.
// Where the session folder's file system has no locks, the start goes on
// unguarded.
struct SessionHold {
  platform::File lock;
  std::optional<std::uint16_t> runningPort;
  bool unguarded = false; // no lock: the file system has none
};

// How holdSessionDir finds a running instance, and what it tells the user
// once, before it waits for another start.
struct SessionHoldHooks {
  std::function<std::optional<std::uint16_t>()> probe;
  std::function<void()> waiting;
};

// Takes the run lock of sessionDir, or waits for the start that holds it
// (otherStartLimit) until that one answers (probe) or ends. The error is a
// reason for the failure block: no lock can be had, or the other start
// neither answered nor ended in time.
platform::Result<SessionHold> holdSessionDir(const std::string &sessionDir,
                                             const StartLimits &limits,
                                             const SessionHoldHooks &hooks);

} // namespace launcher
