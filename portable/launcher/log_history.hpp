// The logs of earlier runs: each start that takes the run lock moves the
// previous run's logs into a folder of their own below the logs folder, and
// only the newest few such folders are kept.
//
// Every such start leaves a small record beside its logs ("run.info"): the
// number of the run, one more than any run kept before it, and the moment
// it started. The next start names the run's folder by that moment and
// moves the record with the logs; the kept folders are ordered by their
// numbers, never by their names, so that a clock set wrong names a folder
// wrongly but never has it pruned out of turn. While the run lives it holds
// a lock on its record: a start without the run lock appends its lines to
// launcher.log only then, and a finished run's log is never changed.
#pragma once

#include "platform.hpp"
#include "utc_time.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace launcher {

// The files of one run in the logs folder.
inline constexpr std::string_view kRunLogNames[] = {
    "launcher.log", "database.log", "server.log"};

// The record of a run, beside its logs and later in its folder.
inline constexpr std::string_view kRunRecordName = "run.info";

// How many earlier runs' folders are kept.
inline constexpr std::size_t kKeptRuns = 5;

// "run-YYYY-MM-DD_HH-MM-SS_UTC", the moment a run started, in UTC: no
// time-zone database is read or linked for it, and a drive carried between
// time zones names its runs alike.
std::string runFolderName(const UtcTime &time);

// Whether an entry of the logs folder is an earlier run's folder:
// runFolderName's form, or the same without "_UTC" (the local-time names of
// earlier versions), maybe followed by "-<n>" to make it unique.
bool isRunFolderName(std::string_view name);

// What a run's record holds: "<number> <seconds since 1970-01-01 UTC>\n".
struct RunRecord {
  std::uint64_t number = 0;
  std::int64_t started = 0;
  friend bool operator==(const RunRecord &, const RunRecord &) = default;
};
std::string runRecordText(const RunRecord &record);
std::optional<RunRecord> parseRunRecord(std::string_view text);

// A kept run's folder and the number its record gives it (none: no record,
// or one that can't be read).
struct KeptFolder {
  std::string name;
  std::optional<std::uint64_t> number;
};

// Of the kept runs' folders, those to remove so that the newest `keep`
// stay, oldest first: by number, the folders without one older than every
// numbered one and ordered by name among themselves. `spared` (the run just
// kept) is never among them.
std::vector<std::string> runFoldersBeyond(std::vector<KeptFolder> folders,
                                          std::size_t keep,
                                          std::string_view spared = {});

// The name a run's log takes when an earlier file still stands at its usual
// name: "server.log" of run 43 is "server-43.log".
std::string numberedLogName(std::string_view name, std::uint64_t number);

// The logs of this run, once this start owns the logs folder.
struct RunLogs {
  // The folder the previous run's logs went to; empty when there were none
  // or they could not be moved.
  std::string keptFolder;
  // This run's number and the paths of its three logs (kRunLogNames'
  // order); empty paths when there is no logs folder.
  std::uint64_t number = 0;
  std::string launcherLog;
  std::string databaseLog;
  std::string serverLog;
  // One line for each earlier log that could not be moved: it is left as it
  // is, and this run writes under a numbered name instead.
  std::vector<std::string> notes;
  // The lock on this run's record, held while the run lives and its log is
  // launcher.log; let go of it (release()) before the run's last lines.
  platform::File live;
  void release() { live = platform::File{}; }
  // The logs folder (empty when there is none).
  std::string logDir;
  // The path of this run's log named name: as chosen above for one of
  // kRunLogNames, else logDir/name (a log that later starts do not keep);
  // empty when there is no logs folder.
  std::string pathOf(std::string_view name) const;
};

// Moves the previous run's logs and record into a new folder
// logDir/runFolderName(...) (made unique with "-2", "-3"... when taken),
// named by the moment its record says it started (without a record: when its
// logs were last written), picks this run's log names (never emptying a file
// that stayed), writes this run's record (started: now) and locks it. Call
// only while holding the run lock, before this run opens its logs. Nothing
// here grows with the kept runs: pruning is pruneKeptRuns'.
RunLogs takeRunLogs(const std::string &logDir,
                    std::chrono::system_clock::time_point now =
                        std::chrono::system_clock::now());

// Whether a run that holds the run lock is live and writes logDir's
// launcher.log: only then may a start without the run lock append to it.
bool runLogIsLive(const std::string &logDir);

// Removes the kept runs' folders beyond the newest `keep` (never `spared`,
// the folder this start kept) and whatever an earlier removal left: each is
// first renamed out of the runs' names, then removed as a tree
// (platform::removeTree: links are removed, never followed), so that one cut
// short is finished by the next start. Returns the folders removed.
std::vector<std::string> pruneKeptRuns(const std::string &logDir,
                                       const std::string &spared,
                                       std::size_t keep = kKeptRuns);

// pruneKeptRuns() on a background task (platform::startBackgroundTask),
// beside the start and never in its way; nothing waits for it, and what a
// launcher that ends first leaves is finished by the next start.
platform::Result<std::thread> startKeptRunsPruning(const std::string &logDir,
                                                   const std::string &spared);

// A companion's log, opened for this run.
struct ChildLog {
  std::string path;
  platform::File file; // invalid: the output goes to the null device
  // Why path could not be opened, as a line to say: empty when it was.
  std::string note;
  bool written() const { return path.empty() || file.valid(); }
};

// Creates path (a name takeRunLogs chose) for the output of the companion
// named `companion` ("database", "server"); nothing when path is empty.
ChildLog openChildLog(std::string path, std::string_view companion);

} // namespace launcher
