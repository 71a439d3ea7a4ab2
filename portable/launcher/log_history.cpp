#include "log_history.hpp"

#include "paths.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <tuple>

namespace launcher {

namespace {

constexpr std::string_view kRunPrefix = "run-";
// "YYYY-MM-DD_HH-MM-SS"
constexpr std::string_view kStampShape = "0000-00-00_00-00-00";
// What a folder being pruned is renamed to: its name and this.
constexpr std::string_view kRemovingMark = ".removing";
constexpr int kUniqueAttempts = 100;
constexpr std::size_t kRecordLimit = 64;

bool isDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

std::optional<std::uint64_t> parseNumber(std::string_view text) {
  if (!isDigits(text) || text.size() > 18)
    return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text)
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value;
}

// 0 for a run folder's bare name, n - 1 for one made unique with "-n".
std::size_t uniqueNumber(std::string_view name) {
  const std::string_view rest =
      name.substr(kRunPrefix.size() + kStampShape.size());
  if (rest.empty())
    return 0;
  const auto number = parseNumber(rest.substr(1, 9)).value_or(0);
  return number == 0 ? 0 : static_cast<std::size_t>(number - 1);
}

std::string_view lastElement(std::string_view path) {
  std::size_t at = path.size();
  while (at > 0 && !isPathSeparator(path[at - 1], platform::kPathSeparator))
    --at;
  return path.substr(at);
}

std::string inFolder(const std::string &dir, std::string_view name) {
  return joinPath(platform::kPathSeparator, dir, {name});
}

std::optional<RunRecord> readRunRecord(const std::string &path) {
  const auto text = platform::readSmallFile(path, kRecordLimit);
  if (!text)
    return std::nullopt;
  return parseRunRecord(*text);
}

platform::Result<void> writeRunRecord(const std::string &path,
                                      const RunRecord &record) {
  auto file = platform::createTruncate(path, 0666);
  if (!file)
    return std::unexpected(file.error());
  const auto written = platform::writeFile(*file, runRecordText(record));
  if (written.error)
    return std::unexpected(*written.error);
  return {};
}

std::vector<KeptFolder> keptFolders(const std::string &logDir,
                                    const std::vector<std::string> &entries) {
  std::vector<KeptFolder> folders;
  for (const auto &name : entries) {
    if (!isRunFolderName(name))
      continue;
    const auto record = readRunRecord(
        inFolder(inFolder(logDir, name), std::string(kRunRecordName)));
    folders.push_back(
        {.name = name,
         .number = record ? std::optional(record->number) : std::nullopt});
  }
  return folders;
}

// The highest number of the runs kept in logDir; 0 when none has one.
std::uint64_t highestKeptNumber(const std::string &logDir) {
  std::uint64_t highest = 0;
  if (const auto entries = platform::listFolder(logDir))
    for (const auto &folder : keptFolders(logDir, *entries))
      highest = std::max(highest, folder.number.value_or(0));
  return highest;
}

struct RunLog {
  std::string name; // in the run's folder
  std::string path;
};

// When the previous run last wrote, for a run without a record: its launcher
// log, else the newest of its other logs; now when none can tell.
std::chrono::system_clock::time_point
lastWritten(const std::vector<RunLog> &files,
            std::chrono::system_clock::time_point now) {
  std::optional<std::chrono::system_clock::time_point> newest;
  for (const auto &file : files) {
    const auto time = platform::modifiedTime(file.path);
    if (!time)
      continue;
    if (file.name == kRunLogNames[0])
      return *time;
    if (!newest || *time > *newest)
      newest = *time;
  }
  return newest.value_or(now);
}

// A new folder below logDir named after name, made unique with "-2", "-3"...
// when taken: the number after the highest one of that moment, so that it
// sorts after them. Empty when none can be made; why in error.
std::string makeRunFolder(const std::string &logDir, const std::string &name,
                          std::string &error) {
  std::size_t number = 0;
  if (const auto entries = platform::listFolder(logDir))
    for (const auto &entry : *entries)
      if (isRunFolderName(entry) && entry.starts_with(name))
        number = std::max(number, uniqueNumber(entry));
  error = "no free name for " + inFolder(logDir, name);
  for (int attempt = 0; attempt < kUniqueAttempts; ++attempt, ++number) {
    const std::string candidate = inFolder(
        logDir, number == 0 ? name : name + "-" + std::to_string(number + 1));
    if (platform::entryExists(candidate))
      continue;
    auto made = platform::makeDirs(candidate);
    if (made)
      return candidate;
    error = made.error().text;
  }
  return {};
}

// Files that stayed at their usual names while the previous run wrote
// numbered ones: they go to the newest kept run before it, the run they
// belong to, when its folder lacks them; else with the previous run's.
void returnStayed(const std::string &logDir, const std::string &keptFolder,
                  const std::vector<RunLog> &stayed,
                  std::vector<std::pair<std::string, std::string>> &unmoved) {
  std::optional<KeptFolder> owner;
  if (const auto entries = platform::listFolder(logDir))
    for (auto &folder : keptFolders(logDir, *entries))
      if (folder.number && inFolder(logDir, folder.name) != keptFolder &&
          (!owner || *folder.number > *owner->number))
        owner = std::move(folder);
  for (const auto &file : stayed) {
    for (const std::string &folder :
         {owner ? inFolder(logDir, owner->name) : std::string{}, keptFolder}) {
      const std::string to = inFolder(folder, file.name);
      if (folder.empty() || platform::entryExists(to))
        continue;
      if (auto moved = platform::moveEntry(file.path, to); !moved)
        unmoved.emplace_back(file.path, moved.error().text);
      break;
    }
  }
}

// This run's three log paths, in kRunLogNames' order.
template <class Logs> auto logPaths(Logs &logs) {
  return std::array{&logs.launcherLog, &logs.databaseLog, &logs.serverLog};
}

std::chrono::system_clock::time_point fromSeconds(std::int64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

std::int64_t toSeconds(std::chrono::system_clock::time_point moment) {
  return std::chrono::duration_cast<std::chrono::seconds>(
             moment.time_since_epoch())
      .count();
}

} // namespace

std::string runFolderName(const UtcTime &time) {
  char text[96];
  std::snprintf(text, sizeof text, "run-%04d-%02d-%02d_%02d-%02d-%02d_UTC",
                time.year, time.month, time.day, time.hour, time.minute,
                time.second);
  return text;
}

bool isRunFolderName(std::string_view name) {
  if (!name.starts_with(kRunPrefix))
    return false;
  name.remove_prefix(kRunPrefix.size());
  if (name.size() < kStampShape.size())
    return false;
  for (std::size_t at = 0; at < kStampShape.size(); ++at) {
    const bool digit = name[at] >= '0' && name[at] <= '9';
    if (kStampShape[at] == '0' ? !digit : name[at] != kStampShape[at])
      return false;
  }
  std::string_view rest = name.substr(kStampShape.size());
  // Marks a stamp in UTC; the folders of earlier versions, named in local
  // time, have none and are still recognised (and pruned).
  if (rest.starts_with("_UTC"))
    rest.remove_prefix(4);
  return rest.empty() || (rest.starts_with('-') && isDigits(rest.substr(1)));
}

std::string runRecordText(const RunRecord &record) {
  return std::to_string(record.number) + " " + std::to_string(record.started) +
         "\n";
}

std::optional<RunRecord> parseRunRecord(std::string_view text) {
  if (!text.ends_with('\n'))
    return std::nullopt;
  text.remove_suffix(1);
  const auto space = text.find(' ');
  if (space == text.npos)
    return std::nullopt;
  const auto number = parseNumber(text.substr(0, space));
  std::string_view started = text.substr(space + 1);
  const bool negative = started.starts_with('-');
  if (negative)
    started.remove_prefix(1);
  const auto seconds = parseNumber(started);
  if (!number || *number == 0 || !seconds)
    return std::nullopt;
  const auto magnitude = static_cast<std::int64_t>(*seconds);
  return RunRecord{.number = *number,
                   .started = negative ? -magnitude : magnitude};
}

std::vector<std::string> runFoldersBeyond(std::vector<KeptFolder> folders,
                                          std::size_t keep,
                                          std::string_view spared) {
  std::erase_if(folders,
                [](const KeptFolder &f) { return !isRunFolderName(f.name); });
  const std::size_t total = folders.size();
  if (total <= keep)
    return {};
  std::erase_if(folders,
                [spared](const KeptFolder &f) { return f.name == spared; });
  // Numbered folders by number; before them those without a number, by
  // stamp, then by the number that made a name unique ("-2" before "-10").
  const auto key = [](const KeptFolder &f) {
    return std::tuple{f.number.has_value(), f.number.value_or(0),
                      f.name.substr(0, kRunPrefix.size() + kStampShape.size()),
                      uniqueNumber(f.name)};
  };
  std::sort(folders.begin(), folders.end(),
            [&key](const KeptFolder &a, const KeptFolder &b) {
              return key(a) < key(b);
            });
  std::vector<std::string> beyond;
  for (std::size_t at = 0; at < folders.size() && at < total - keep; ++at)
    beyond.push_back(folders[at].name);
  return beyond;
}

std::string numberedLogName(std::string_view name, std::uint64_t number) {
  const auto dot = name.rfind('.');
  const std::string_view stem = name.substr(0, dot);
  const std::string_view extension =
      dot == name.npos ? std::string_view{} : name.substr(dot);
  return std::string(stem) + "-" + std::to_string(number) +
         std::string(extension);
}

RunLogs takeRunLogs(const std::string &logDir,
                    std::chrono::system_clock::time_point now) {
  RunLogs logs;
  logs.logDir = logDir;
  if (logDir.empty())
    return logs;
  const std::string recordPath = inFolder(logDir, kRunRecordName);
  const bool recordThere = platform::entryExists(recordPath);
  const auto previous =
      recordThere ? readRunRecord(recordPath) : std::optional<RunRecord>{};

  // The previous run's logs: each under its usual name, or under the name
  // numbered for that run where it had to write beside an earlier file; the
  // file left at the usual name then is an earlier run's (stayed).
  std::vector<RunLog> files;
  std::vector<RunLog> stayed;
  for (const auto name : kRunLogNames) {
    std::string path = inFolder(logDir, name);
    std::string numbered =
        previous ? numberedLogName(name, previous->number) : std::string{};
    std::string numberedPath =
        previous ? inFolder(logDir, numbered) : std::string{};
    const bool usualThere = platform::entryExists(path);
    if (previous && platform::entryExists(numberedPath)) {
      files.push_back(
          {.name = std::move(numbered), .path = std::move(numberedPath)});
      if (usualThere)
        stayed.push_back({.name = std::string(name), .path = std::move(path)});
    } else if (usualThere) {
      files.push_back({.name = std::string(name), .path = std::move(path)});
    }
  }

  std::uint64_t highest = 0;
  std::vector<std::pair<std::string, std::string>> unmoved; // path, why
  if (!files.empty()) {
    const RunRecord kept =
        previous ? *previous
                 : RunRecord{.number = highestKeptNumber(logDir) + 1,
                             .started = toSeconds(lastWritten(files, now))};
    highest = kept.number;
    std::string error;
    const std::string folder = makeRunFolder(
        logDir, runFolderName(utcTime(fromSeconds(kept.started))), error);
    if (!folder.empty()) {
      // The record first, so that the folder has its place among the kept
      // runs from the start; one that could not be read or moved is written
      // there anew.
      const std::string keptRecord = inFolder(folder, kRunRecordName);
      if (!previous || !platform::moveEntry(recordPath, keptRecord))
        (void)writeRunRecord(keptRecord, kept);
      logs.keptFolder = folder;
    }
    for (const auto &file : files) {
      if (folder.empty()) {
        unmoved.emplace_back(file.path, error);
        continue;
      }
      auto moved = platform::moveEntry(file.path, inFolder(folder, file.name));
      if (!moved)
        unmoved.emplace_back(file.path, moved.error().text);
    }
    if (!stayed.empty())
      returnStayed(logDir, folder, stayed, unmoved);
  } else {
    highest = previous ? previous->number : highestKeptNumber(logDir);
  }
  if (platform::entryExists(recordPath))
    (void)platform::removeFile(recordPath);
  logs.number = highest + 1;

  // This run's logs: the usual names, unless a file stayed there.
  const auto paths = logPaths(logs);
  for (std::size_t at = 0; at < std::size(kRunLogNames); ++at) {
    const std::string usual = inFolder(logDir, kRunLogNames[at]);
    if (!platform::entryExists(usual)) {
      *paths[at] = usual;
      continue;
    }
    std::string numbered = numberedLogName(kRunLogNames[at], logs.number);
    for (std::uint64_t attempt = 2;
         platform::entryExists(inFolder(logDir, numbered)) &&
         attempt < kUniqueAttempts;
         ++attempt)
      numbered = numberedLogName(numberedLogName(kRunLogNames[at], logs.number),
                                 attempt);
    *paths[at] = inFolder(logDir, numbered);
    const auto why =
        std::find_if(unmoved.begin(), unmoved.end(),
                     [&usual](const auto &u) { return u.first == usual; });
    logs.notes.push_back(
        "The previous run's log stays where it is (" +
        (why != unmoved.end() ? why->second : usual + " could not be moved") +
        "); this run writes its log to " + *paths[at] + ".");
  }

  // The record, locked while the run lives when its log is launcher.log
  // (the one that starts without the run lock append to).
  if (writeRunRecord(recordPath,
                     {.number = logs.number, .started = toSeconds(now)}) &&
      logs.launcherLog == inFolder(logDir, kRunLogNames[0])) {
    if (auto lock = platform::tryLockFile(recordPath);
        lock && lock->state == platform::FileLock::State::Held)
      logs.live = std::move(lock->file);
  }
  return logs;
}

std::string RunLogs::pathOf(std::string_view name) const {
  const auto paths = logPaths(*this);
  for (std::size_t at = 0; at < std::size(kRunLogNames); ++at)
    if (kRunLogNames[at] == name)
      return *paths[at];
  return logDir.empty() ? std::string{} : inFolder(logDir, name);
}

bool runLogIsLive(const std::string &logDir) {
  if (logDir.empty())
    return false;
  const std::string recordPath = inFolder(logDir, kRunRecordName);
  if (!platform::exists(recordPath) || platform::isLink(recordPath))
    return false;
  const auto lock = platform::tryLockFile(recordPath);
  return lock && lock->state == platform::FileLock::State::Busy;
}

std::vector<std::string> pruneKeptRuns(const std::string &logDir,
                                       const std::string &spared,
                                       std::size_t keep) {
  std::vector<std::string> removed;
  const auto entries = platform::listFolder(logDir);
  if (logDir.empty() || !entries)
    return removed;
  // What an earlier pruning had begun.
  for (const auto &name : *entries) {
    const std::string_view view = name;
    if (view.ends_with(kRemovingMark) &&
        isRunFolderName(view.substr(0, view.size() - kRemovingMark.size())))
      (void)platform::removeTree(inFolder(logDir, name));
  }
  for (const auto &name : runFoldersBeyond(keptFolders(logDir, *entries), keep,
                                           lastElement(spared))) {
    const std::string folder = inFolder(logDir, name);
    const std::string aside = folder + std::string(kRemovingMark);
    // A folder that can't be renamed (on Windows, a file in it is open) is
    // kept whole until a later start.
    if (!platform::moveEntry(folder, aside))
      continue;
    if (platform::removeTree(aside))
      removed.push_back(folder);
  }
  return removed;
}

platform::Result<std::thread> startKeptRunsPruning(const std::string &logDir,
                                                   const std::string &spared) {
  return platform::startBackgroundTask(
      [logDir, spared] { (void)pruneKeptRuns(logDir, spared); });
}

ChildLog openChildLog(std::string path, std::string_view companion) {
  ChildLog log{.path = std::move(path), .file = {}, .note = {}};
  if (log.path.empty())
    return log;
  auto file = platform::createTruncate(log.path, 0666);
  if (file)
    log.file = std::move(*file);
  else
    log.note = "The " + std::string(companion) +
               "'s output is not kept: " + file.error().text + ".";
  return log;
}

} // namespace launcher
