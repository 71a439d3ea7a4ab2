// Why a run can't go on, as the unit that found it reports it: everything
// the failure block needs to tell the user what happened and where to look.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace launcher {

struct Failure {
  // The text after "ERROR: ".
  std::string reason;
  // The companion it concerns ("database", "server"), or empty.
  std::string companion;
  // That companion's exit status, when it has ended.
  std::optional<int> exitStatus;
  // That companion's log file, when it has one.
  std::string logFile;
  // The port and the time limit of a readiness wait that ran out.
  std::uint16_t port = 0;
  std::chrono::milliseconds limit{0};
};

} // namespace launcher
