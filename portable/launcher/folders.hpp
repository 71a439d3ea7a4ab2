// The folders of a run, all derived from the executable's place, and the
// choices between the drive and the temporary folder. The lexical path
// functions they are built on are in paths.hpp.
#pragma once

#include "paths.hpp"
#include "platform.hpp"

#include <functional>
#include <optional>
#include <string>

namespace launcher {

// rootFromExecutable of the running executable.
std::string bundleRoot();

// Whether files can be written in dir (created with its parents). Leaves no
// test file behind.
bool writable(const std::string &dir);

struct Folders {
  std::string rootDir;
  std::string runtimeDir;
  std::string logDir;
  std::string sessionDir;
  std::string dbDir;
};

// runtimeDir below rootDir for the given layout.
std::string runtimeDirOf(const std::string &rootDir,
                         const platform::RuntimeLayout &layout, char sep);

// The user's temporary folder, asked for only when a choice needs it, so
// that nothing is created there on a writable drive.
using TempDirQuery = std::function<std::optional<std::string>()>;

// The logs folder: rootDir/"logs" when writable, else the temporary
// folder's "TorvanelPLM-logs" (created; a failure is ignored). Empty when
// there is no usable temporary folder either.
std::string chooseLogDir(const std::string &rootDir,
                         const TempDirQuery &tempDir);

struct SessionChoice {
  std::string sessionDir;
  bool readOnly = false; // the drive refused; sessionDir is temporary
};
SessionChoice chooseSessionDir(const std::string &rootDir,
                               const TempDirQuery &tempDir);

// Deletes dbDir with everything in it and creates it again, empty.
void resetDatabaseDir(const std::string &dbDir);

struct ProgramPaths {
  std::string database;
  std::string interpreter;
};
ProgramPaths programPaths(const std::string &runtimeDir,
                          const platform::RuntimeLayout &layout, char sep);

} // namespace launcher
