// The folders and paths of a run, all derived from the executable's place.
//
// The lexical path functions are pure. The fuzz build (clang 14, which can't
// use libstdc++ 12's <expected>) defines LAUNCHER_PATHS_ONLY and compiles
// only them, without the platform layer.
#pragma once

#ifndef LAUNCHER_PATHS_ONLY
#include "platform.hpp"
#endif

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// Lexical path handling. `sep` is the separator of the platform the path
// belongs to, so both platforms' rules can be checked on any host.

// Drops empty elements, collapses repeated separators and resolves "." and
// ".." textually. Keeps a leading root ("/", "\\", "\\\\" of a UNC path, a
// drive letter "C:"); ".." never climbs above it. On '\\' paths a '/' counts
// as a separator too. An empty result is ".". A relative result whose first
// element would read as a drive ("C:x") starts with ".\\" to stay relative.
std::string normalizePath(std::string_view path, char sep);

// base followed by each element, joined with sep and normalised.
std::string joinPath(char sep, std::string_view base,
                     std::initializer_list<std::string_view> elements);
std::string joinPath(char sep, std::string_view base,
                     const std::vector<std::string> &elements);

// Everything but the last element, normalised; "." when there is no folder
// part (an empty path included), the root itself for a root.
std::string parentDir(std::string_view path, char sep);

// The drive root for an executable at exePath: its folder, or, inside a
// ".app" bundle's "Contents", the folder that holds the bundle.
std::string rootFromExecutable(std::string_view exePath, char sep);

// A location that the system has moved the launcher to on its own.
bool isTranslocated(std::string_view rootDir);

#ifndef LAUNCHER_PATHS_ONLY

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

#endif

} // namespace launcher
