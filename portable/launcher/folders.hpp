// The folders of a run, all derived from the executable's place, and the
// choices between the drive and the temporary folder. The lexical path
// functions they are built on are in paths.hpp.
#pragma once

#include "paths.hpp"
#include "platform.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace launcher {

// rootFromExecutable of the running executable, or, when the system can't
// tell its path, the notice for the user (unresolvedRootNotice).
std::expected<std::string, std::string> bundleRoot();

// What a user is told when the launcher's own path can't be told: a path
// longer than limit (counted by length) by its name and length, with what
// to do; else the system's words. Every path made visible (visibleText).
std::string unresolvedRootNotice(
    const platform::UnresolvedExecutable &unresolved, std::size_t limit,
    const std::function<std::size_t(std::string_view)> &length);

// Why a folder of the drive can't take the run's files.
struct Refusal {
  enum class Why {
    ReadOnly,  // the file system is read-only
    Full,      // no space left
    Link,      // the folder is a link, never written through
    OtherUser, // the folder belongs to another user
    Other,     // anything else: detail says what
  };
  Why why = Why::Other;
  std::string detail; // the system's words
};

// Whether files can be written in dir (created with its parents), and if
// not, why. Leaves no test file behind. A dir that is a link is never
// written through, nor one of another user's.
std::expected<void, Refusal> writable(const std::string &dir);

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
// folder's "TorvanelPLM-logs" (created) when writable. Empty when neither
// can take a file. Links are never used (see writable).
struct LogChoice {
  std::string logDir;
  std::optional<Refusal> driveRefused; // why the drive's folder is not used
};
LogChoice chooseLogDir(const std::string &rootDir, const TempDirQuery &tempDir);

// The line of a failure that says where the logs are: the drive's logs
// folder, another folder by name (made visible: visibleText), or that there
// are none.
std::string logsHint(const std::string &logDir, const std::string &rootDir,
                     char sep);

// The session folder: rootDir/"session-data" when writable, else the
// temporary folder's "TorvanelPLM-session" when writable (created by the
// test). Empty when neither can take a file; links are never used (see
// writable).
struct SessionChoice {
  std::string sessionDir;
  std::optional<Refusal> driveRefused; // sessionDir is not on the drive
  // Why the temporary folder's is not used either (sessionDir is empty).
  std::optional<Refusal> fallbackRefused = std::nullopt;
};
SessionChoice chooseSessionDir(const std::string &rootDir,
                               const TempDirQuery &tempDir);

// What a start says when the logs or the session folder is not on the
// drive: why, for each folder that moved ("Drive is read-only; using a
// temporary folder for this session." for a read-only drive; for a session
// folder that the temporary folder can't take either, why not), then one
// line that names the folder now used. Nothing when both are on the drive.
// Every line is made visible (visibleText).
std::vector<std::string> fallbackLines(const LogChoice &logs,
                                       const SessionChoice &session, char sep);

// The name a database folder `dbName` gets when moved aside, made unique by
// stamp, and whether an entry's name is one of those.
std::string movedAsideName(std::string_view dbName, std::uint64_t stamp);
bool isMovedAside(std::string_view entry, std::string_view dbName);

// Makes dbDir a fresh, empty folder without ever mixing old files into it:
// moves dbDir aside in one step (retrying briefly while files in it are in
// use: platform::ErrorKind::InUse) and creates it again. What is moved aside,
// now or by earlier starts, is left for removeMovedAside(), off the start's
// path, except on a nearly full drive (less than kRoomForDatabase free): there
// it is removed first, so that the new database never waits for the old one's
// space. Links are moved and removed as themselves. The error is a failure's
// reason: when dbDir stays in use, "the database folder is in use: <dbDir>";
// when the move is refused otherwise (no permission, say), "could not move the
// database folder aside: " and the system's words.
// freeSpace answers for the session folder (platform::freeSpace; a failed
// answer counts as room enough); move is platform::moveEntry.
using FreeSpaceQuery =
    std::function<platform::Result<std::uint64_t>(const std::string &)>;
using MoveEntry = std::function<platform::Result<void>(const std::string &,
                                                       const std::string &)>;
platform::Result<void>
resetDatabaseDir(const std::string &dbDir,
                 const FreeSpaceQuery &freeSpace = platform::freeSpace,
                 const MoveEntry &move = platform::moveEntry);

// Removes, as far as it can, every tree that a reset of dbDir moved aside,
// this start's and those that earlier starts left (a file was still in use,
// or the launcher ended before the removal did). Never dbDir itself.
void removeMovedAside(const std::string &dbDir);

// removeMovedAside() on a background task (platform::startBackgroundTask):
// it takes only what disk and CPU time the rest of the machine leaves over.
// Nothing waits for it: a launcher that ends first leaves the rest to the
// next start.
platform::Result<std::thread> startMovedAsideRemoval(const std::string &dbDir);

struct ProgramPaths {
  std::string database;
  std::string interpreter;
};
ProgramPaths programPaths(const std::string &runtimeDir,
                          const platform::RuntimeLayout &layout, char sep);

} // namespace launcher
