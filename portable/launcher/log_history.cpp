#include "log_history.hpp"

#include "paths.hpp"

#include <algorithm>
#include <cstdio>

namespace launcher {

namespace {

constexpr std::string_view kRunPrefix = "run-";
// "YYYY-MM-DD_HH-MM-SS"
constexpr std::string_view kStampShape = "0000-00-00_00-00-00";
// Marks a stamp in UTC; the folders of earlier versions, named in local
// time, have none and are still recognised (and pruned).
constexpr std::string_view kUtcMark = "_UTC";
constexpr int kUniqueAttempts = 100;

bool isDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

// What follows the stamp and its UTC mark: empty, or "-n".
std::string_view afterStamp(std::string_view name) {
  std::string_view rest = name.substr(kRunPrefix.size() + kStampShape.size());
  if (rest.starts_with(kUtcMark))
    rest.remove_prefix(kUtcMark.size());
  return rest;
}

// 0 for a run folder's bare name, n - 1 for one made unique with "-n".
std::size_t uniqueNumber(std::string_view name) {
  const std::string_view rest = afterStamp(name);
  if (rest.empty())
    return 0;
  const auto digits = rest.substr(1, 9);
  std::size_t number = 0;
  for (const char c : digits)
    number = number * 10 + static_cast<std::size_t>(c - '0');
  return number == 0 ? 0 : number - 1;
}

struct RunLog {
  std::string_view name;
  std::string path;
};

// When the previous run last wrote: its launcher log, else the newest of
// its other logs; now when none can tell.
std::chrono::system_clock::time_point
previousRunTime(const std::vector<RunLog> &files) {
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
  return newest.value_or(std::chrono::system_clock::now());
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
  if (!name.starts_with(kRunPrefix) ||
      name.size() < kRunPrefix.size() + kStampShape.size())
    return false;
  const std::string_view stamp = name.substr(kRunPrefix.size());
  for (std::size_t at = 0; at < kStampShape.size(); ++at) {
    const bool digit = stamp[at] >= '0' && stamp[at] <= '9';
    if (kStampShape[at] == '0' ? !digit : stamp[at] != kStampShape[at])
      return false;
  }
  const std::string_view rest = afterStamp(name);
  return rest.empty() || (rest.starts_with('-') && isDigits(rest.substr(1)));
}

std::vector<std::string> runFoldersBeyond(std::vector<std::string> entries,
                                          std::size_t keep) {
  std::erase_if(entries,
                [](const std::string &name) { return !isRunFolderName(name); });
  // By stamp, then by the number that made a name unique ("-2" before
  // "-10"), the folder without a number first.
  const auto key = [](const std::string &name) {
    return std::pair{name.substr(0, kRunPrefix.size() + kStampShape.size()),
                     uniqueNumber(name)};
  };
  std::sort(entries.begin(), entries.end(),
            [&key](const std::string &a, const std::string &b) {
              return key(a) < key(b);
            });
  if (entries.size() <= keep)
    return {};
  entries.resize(entries.size() - keep);
  return entries;
}

KeptRun keepEarlierRun(const std::string &logDir, std::size_t keep) {
  KeptRun kept;
  if (logDir.empty())
    return kept;
  const char sep = platform::kPathSeparator;
  std::vector<RunLog> files;
  for (const auto name : kRunLogNames) {
    std::string path = joinPath(sep, logDir, {std::string(name)});
    if (platform::exists(path) || platform::isLink(path))
      files.push_back({.name = name, .path = std::move(path)});
  }
  if (!files.empty()) {
    const std::string name = runFolderName(utcTime(previousRunTime(files)));
    // A folder of its own, made here. A name that is taken (a clock set
    // back, two runs in one second) gets the number after the highest one
    // of that moment, so that it sorts after them, and is never pruned
    // before them.
    std::size_t number = 0;
    if (const auto entries = platform::listFolder(logDir))
      for (const auto &entry : *entries)
        if (isRunFolderName(entry) && entry.starts_with(name))
          number = std::max(number, uniqueNumber(entry));
    for (int attempt = 0; attempt < kUniqueAttempts && kept.folder.empty();
         ++attempt, ++number) {
      const std::string candidate = joinPath(
          sep, logDir,
          {number == 0 ? name : name + "-" + std::to_string(number + 1)});
      if (platform::exists(candidate) || platform::isLink(candidate))
        continue;
      if (platform::makeDirs(candidate))
        kept.folder = candidate;
    }
    for (const auto &file : files) {
      if (kept.folder.empty() ||
          !platform::moveEntry(
              file.path, joinPath(sep, kept.folder, {std::string(file.name)})))
        kept.unmoved.push_back(file.path);
    }
  }
  if (const auto entries = platform::listFolder(logDir)) {
    for (const auto &name : runFoldersBeyond(*entries, keep)) {
      const std::string folder = joinPath(sep, logDir, {name});
      if (platform::removeTree(folder))
        kept.removed.push_back(folder);
    }
  }
  return kept;
}

} // namespace launcher
