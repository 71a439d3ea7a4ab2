// Why a run can't go on, as the unit that found it reports it: everything
// the failure block needs to tell the user what happened and where to look.
#pragma once

#include "platform.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace launcher {

struct Failure {
  // What became of the companion it concerns.
  enum class Cause {
    None,              // no companion's doing (folders, a lock, a task)
    NotStarted,        // it could not be started at all
    Ended,             // it ended during start-up
    TimedOut,          // it did not answer within its limit
    LostPorts,         // another program took its port at every try
    EndedWhileRunning, // it ended while the application was in use
  };

  // The text after "ERROR: ".
  std::string reason;
  // The companion it concerns, as the cause lines name it ("database",
  // "server"), or empty.
  std::string companion;
  Cause cause = Cause::None;
  // How that companion ended (Ended, LostPorts, EndedWhileRunning).
  platform::ExitStatus exit;
  // That companion's log file, when it has one.
  std::string logFile;
  // Whether this run could open that file for the companion's output: one
  // it could not is not this run's log, and its content is never shown.
  bool logWritten = true;
  // The port of its last try and its readiness limit.
  std::uint16_t port = 0;
  std::chrono::milliseconds limit{0};
  // The last HTTP status the server answered during its wait.
  std::optional<int> lastHttpStatus;
  // Another program answered on port during the wait.
  bool foreignListener = false;
  // How many times it was started, of how many it might have been.
  int tries = 0;
  int maxTries = 0;
};

// A failure that concerns no companion.
inline Failure failureOf(std::string reason) {
  Failure failure;
  failure.reason = std::move(reason);
  return failure;
}

// The lines below "ERROR: <reason>" that say what happened: the cause from
// what the launcher saw, then the companion's log file by its full path
// (made visible: visibleText) and logLines, the last lines of that log (see
// lastLines).
std::vector<std::string> causeLines(const Failure &failure,
                                    const std::vector<std::string> &logLines);

} // namespace launcher
