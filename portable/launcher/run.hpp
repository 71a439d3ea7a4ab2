// What one run holds, acquired phase by phase and given up by finish():
// the console's set-up, the launcher log, the session folder and its run
// lock, the companions' logs and the companions themselves.
#pragma once

#include "companion_set.hpp"
#include "console.hpp"
#include "folders.hpp"
#include "log_history.hpp"
#include "platform.hpp"

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace launcher {

struct Run {
  std::optional<ConsoleSetup> console; // from the drive checks on
  std::optional<LauncherLog> log;      // from the logs folder's choice on
  LogChoice logChoice; // the logs folder and why the drive's was refused
  // The line of a failure that says where the logs are.
  std::string logsHint = "See the logs folder on the drive for details.";
  // The user's temporary folder, asked for once when a choice needs it.
  std::optional<std::optional<std::string>> tempDir;

  std::string sessionDir;
  platform::File lock;            // the session's run lock, while held
  RunLogs runLogs;                // this run's logs, once the lock is held
  bool recordedInstance = false;  // its instance port is on record
  std::deque<ChildLog> childLogs; // open for the run

  // The companions, in the companion table's order; going out of scope
  // stops them all.
  CompanionSet companions;
  std::vector<CompanionSet::Id> members;
};

} // namespace launcher
