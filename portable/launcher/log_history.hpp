// The logs of earlier runs: each start that takes the run lock moves the
// previous run's logs into a folder of their own below the logs folder, and
// only the newest few such folders are kept.
#pragma once

#include "platform.hpp"
#include "utc_time.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// The files of one run in the logs folder.
inline constexpr std::string_view kRunLogNames[] = {
    "launcher.log", "database.log", "server.log"};

// How many earlier runs' folders are kept.
inline constexpr std::size_t kKeptRuns = 5;

// "run-YYYY-MM-DD_HH-MM-SS_UTC": names that sort as the moments they name.
std::string runFolderName(const UtcTime &time);

// Whether an entry of the logs folder is an earlier run's folder:
// runFolderName's form, or the same without "_UTC" (the local-time names of
// earlier versions), maybe followed by "-<n>" to make it unique.
bool isRunFolderName(std::string_view name);

// Of the entries of a logs folder, the earlier runs' folders to remove so
// that the newest `keep` stay, oldest first.
std::vector<std::string> runFoldersBeyond(std::vector<std::string> entries,
                                          std::size_t keep);

// What keepEarlierRun did.
struct KeptRun {
  // The folder the previous run's logs went to; empty when there were none
  // or they could not be moved.
  std::string folder;
  // Files that stayed where they were (a move failed) and will be emptied
  // by this run.
  std::vector<std::string> unmoved;
  // Earlier runs' folders removed (beyond the newest kKeptRuns).
  std::vector<std::string> removed;
};

// Moves the previous run's logs (kRunLogNames in logDir, those that are
// there) into a new folder logDir/runFolderName(...), named by the moment
// the previous launcher log was last written (in UTC), made unique with "-2",
// "-3"... when taken, then removes the earlier runs' folders beyond the newest
// `keep` (platform::removeTree: links are removed, never followed). Call
// only while holding the run lock, before this run opens its logs.
KeptRun keepEarlierRun(const std::string &logDir, std::size_t keep = kKeptRuns);

} // namespace launcher
