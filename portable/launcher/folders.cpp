#include "folders.hpp"

#include "limits.hpp"

#include <chrono>
#include <thread>

namespace launcher {

std::string bundleRoot() {
  return rootFromExecutable(platform::executablePath(),
                            platform::kPathSeparator);
}

bool writable(const std::string &dir) {
  if (platform::isLink(dir) || !platform::makeDirs(dir))
    return false;
  const std::string probe =
      joinPath(platform::kPathSeparator, dir, {".write-test"});
  bool wrote = false;
  {
    auto file = platform::createTruncate(probe, 0644);
    if (!file)
      return false;
    wrote = !platform::writeFile(*file, "ok").error;
  } // closed before the delete, which Windows needs
  (void)platform::removeFile(probe);
  return wrote;
}

std::string runtimeDirOf(const std::string &rootDir,
                         const platform::RuntimeLayout &layout, char sep) {
  return joinPath(sep, rootDir, layout.runtimeDir);
}

std::string chooseLogDir(const std::string &rootDir,
                         const TempDirQuery &tempDirQuery) {
  const char sep = platform::kPathSeparator;
  const std::string onDrive = joinPath(sep, rootDir, {"logs"});
  if (writable(onDrive))
    return onDrive;
  const auto tempDir = tempDirQuery();
  if (!tempDir)
    return {};
  const std::string fallback = joinPath(sep, *tempDir, {"TorvanelPLM-logs"});
  return writable(fallback) ? fallback : std::string();
}

std::string logsHint(const std::string &logDir, const std::string &rootDir,
                     char sep) {
  if (logDir.empty())
    return "No log of this run could be written.";
  if (logDir == joinPath(sep, rootDir, {"logs"}))
    return "See the logs folder on the drive for details.";
  return "See " + logDir + " for details.";
}

SessionChoice chooseSessionDir(const std::string &rootDir,
                               const TempDirQuery &tempDirQuery) {
  const char sep = platform::kPathSeparator;
  const std::string onDrive = joinPath(sep, rootDir, {"session-data"});
  if (writable(onDrive))
    return {.sessionDir = onDrive, .readOnly = false};
  const auto tempDir = tempDirQuery();
  const std::string fallback =
      tempDir ? joinPath(sep, *tempDir, {"TorvanelPLM-session"}) : "";
  return {.sessionDir = platform::isLink(fallback) ? "" : fallback,
          .readOnly = true};
}

namespace {

constexpr std::string_view kMovedAsideMark = ".old-";
constexpr int kMoveAttempts = 10;
constexpr auto kMovePause = std::chrono::milliseconds(200);

std::string_view lastElement(std::string_view path) {
  std::size_t at = path.size();
  while (at > 0 && !isPathSeparator(path[at - 1], platform::kPathSeparator))
    --at;
  return path.substr(at);
}

std::uint64_t uniqueStamp() {
  return static_cast<std::uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count());
}

} // namespace

std::string movedAsideName(std::string_view dbName, std::uint64_t stamp) {
  return std::string(dbName) + std::string(kMovedAsideMark) +
         std::to_string(stamp);
}

bool isMovedAside(std::string_view entry, std::string_view dbName) {
  return entry.size() > dbName.size() + kMovedAsideMark.size() &&
         entry.starts_with(dbName) &&
         entry.substr(dbName.size()).starts_with(kMovedAsideMark);
}

void removeMovedAside(const std::string &dbDir) {
  const char sep = platform::kPathSeparator;
  const std::string sessionDir = parentDir(dbDir, sep);
  const std::string_view dbName = lastElement(dbDir);
  const auto names = platform::listFolder(sessionDir);
  if (!names)
    return;
  for (const auto &name : *names)
    if (isMovedAside(name, dbName))
      (void)platform::removeTree(joinPath(sep, sessionDir, {name}));
}

platform::Result<std::thread> startMovedAsideRemoval(const std::string &dbDir) {
  return platform::startBackgroundTask([dbDir] { removeMovedAside(dbDir); });
}

platform::Result<void> resetDatabaseDir(const std::string &dbDir,
                                        const FreeSpaceQuery &freeSpace) {
  const char sep = platform::kPathSeparator;
  const std::string sessionDir = parentDir(dbDir, sep);
  const std::string_view dbName = lastElement(dbDir);

  if (platform::exists(dbDir) || platform::isLink(dbDir)) {
    for (int attempt = 1;; ++attempt) {
      const std::string aside =
          joinPath(sep, sessionDir, {movedAsideName(dbName, uniqueStamp())});
      if (platform::moveEntry(dbDir, aside))
        break;
      if (attempt == kMoveAttempts)
        return std::unexpected(
            platform::Error{"the database folder is in use: " + dbDir});
      std::this_thread::sleep_for(kMovePause);
    }
  }
  if (const auto free = freeSpace(sessionDir); free && *free < kRoomForDatabase)
    removeMovedAside(dbDir);
  if (auto made = platform::makeDirs(dbDir); !made)
    return std::unexpected(platform::Error{
        "could not create the database folder: " + made.error().text});
  return {};
}

ProgramPaths programPaths(const std::string &runtimeDir,
                          const platform::RuntimeLayout &layout, char sep) {
  return {.database = joinPath(sep, runtimeDir, layout.database),
          .interpreter = joinPath(sep, runtimeDir, layout.interpreter)};
}

} // namespace launcher
