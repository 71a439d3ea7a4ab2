#include "folders.hpp"

namespace launcher {

std::string bundleRoot() {
  return rootFromExecutable(platform::executablePath(),
                            platform::kPathSeparator);
}

bool writable(const std::string &dir) {
  if (!platform::makeDirs(dir))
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
  (void)platform::makeDirs(fallback);
  return fallback;
}

SessionChoice chooseSessionDir(const std::string &rootDir,
                               const TempDirQuery &tempDirQuery) {
  const char sep = platform::kPathSeparator;
  const std::string onDrive = joinPath(sep, rootDir, {"session-data"});
  if (writable(onDrive))
    return {.sessionDir = onDrive, .readOnly = false};
  const auto tempDir = tempDirQuery();
  return {.sessionDir =
              tempDir ? joinPath(sep, *tempDir, {"TorvanelPLM-session"}) : "",
          .readOnly = true};
}

void resetDatabaseDir(const std::string &dbDir) {
  if (dbDir.empty())
    return;
  (void)platform::removeTree(dbDir);
  (void)platform::makeDirs(dbDir);
}

ProgramPaths programPaths(const std::string &runtimeDir,
                          const platform::RuntimeLayout &layout, char sep) {
  return {.database = joinPath(sep, runtimeDir, layout.database),
          .interpreter = joinPath(sep, runtimeDir, layout.interpreter)};
}

} // namespace launcher
