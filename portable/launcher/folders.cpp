/*
 * Derives a run's folders from the launcher's own path and prepares the database folder for a
 * start. The log and session choices each try the drive first through one write test, keep the
 * reason for a refusal, and only then ask for a temporary folder. Those two results are later
 * turned into the lines the user reads, so the reasons have to travel with the chosen paths. The
 * database part shares no variable between reset and cleanup: the folder names on disk are their
 * only link, so naming and matching must agree. Cleanup belongs after the reset, or it can miss
 * the tree just moved.
 */
#include "folders.hpp"

#include "limits.hpp"
#include "visible_text.hpp"

#include <algorithm>

#include <chrono>
#include <thread>

namespace launcher {

std::expected<std::string, std::string> bundleRoot() {
  const auto exe = platform::executablePath();
  if (!exe)
    return std::unexpected(unresolvedRootNotice(
        exe.error(), platform::kMaxSpawnPath, platform::spawnPathLength));
  return rootFromExecutable(*exe, platform::kPathSeparator);
}

// The limit and the counting function are arguments, so the wording doesn't depend on the system
// it runs on. Only a length above the limit counts as too long: with a limit of 100, a path of 100
// gets the system's words and one of 101 gets the advice to move the folder. An empty path also
// falls through to the system's words, since there is nothing to name.
std::string unresolvedRootNotice(
    const platform::UnresolvedExecutable &unresolved, std::size_t limit,
    const std::function<std::size_t(std::string_view)> &length) {
  const std::string &path = unresolved.shownPath;
  if (!path.empty() && length(path) > limit)
    return "Torvanel PLM cannot start from this folder: its path is too "
           "long.\n" +
           visibleText(path) + "\nis " + std::to_string(length(path)) +
           " characters long, longer than the " + std::to_string(limit) +
           " that this system accepts.\n\nMove the TorvanelPLM_Portable "
           "folder to a shorter path (closer to the root of the drive).";
  return "Torvanel PLM cannot find its own folder: " +
         visibleText(unresolved.error.text);
}

namespace {

Refusal refusalOf(const platform::Error &error) {
  switch (error.kind) {
  case platform::ErrorKind::ReadOnly:
    return {.why = Refusal::Why::ReadOnly, .detail = error.text};
  case platform::ErrorKind::Full:
    return {.why = Refusal::Why::Full, .detail = error.text};
  // InUse has no wording of its own for a folder choice, so it becomes Other and the system's text
  // carries the reason.
  case platform::ErrorKind::InUse:
  case platform::ErrorKind::Other:
    break;
  }
  return {.why = Refusal::Why::Other, .detail = error.text};
}

} // namespace

std::expected<void, Refusal> writable(const std::string &dir) {
  // The link and owner checks come before makeDirs and the probe, so that a refused folder has had
  // nothing created or written in it. Both put the path in detail, where the later refusals put
  // the system's words; fallbackRefusalWords relies on that difference.
  if (platform::isLink(dir))
    return std::unexpected(Refusal{.why = Refusal::Why::Link, .detail = dir});
  if (platform::ownedByOtherUser(dir))
    return std::unexpected(
        Refusal{.why = Refusal::Why::OtherUser, .detail = dir});
  if (auto made = platform::makeDirs(dir); !made)
    return std::unexpected(refusalOf(made.error()));
  const std::string probe =
      joinPath(platform::kPathSeparator, dir, {".write-test"});
  // A write error is held here instead of being returned at once, because the probe must first be
  // closed and deleted. A full disk can let the file be created and fail only on the write, which
  // is why creating it is not proof enough.
  std::optional<platform::Error> failed;
  {
    auto file = platform::createTruncate(probe, 0644);
    if (!file)
      return std::unexpected(refusalOf(file.error()));
    failed = platform::writeFile(*file, "ok").error;
  } // closed before the delete, which Windows needs
  (void)platform::removeFile(probe);
  if (failed)
    return std::unexpected(refusalOf(*failed));
  return {};
}

std::string runtimeDirOf(const std::string &rootDir,
                         const platform::RuntimeLayout &layout, char sep) {
  return joinPath(sep, rootDir, layout.runtimeDir);
}

LogChoice chooseLogDir(const std::string &rootDir,
                       const TempDirQuery &tempDirQuery) {
  const char sep = platform::kPathSeparator;
  const std::string onDrive = joinPath(sep, rootDir, {"logs"});
  auto usable = writable(onDrive);
  if (usable)
    return {.logDir = onDrive, .driveRefused = std::nullopt};
  const auto tempDir = tempDirQuery();
  const std::string fallback =
      tempDir ? joinPath(sep, *tempDir, {"TorvanelPLM-logs"}) : "";
  // The empty check runs first, so writable is never asked about an empty path when there is no
  // temporary folder. The drive's refusal is returned even if the fallback works, since
  // fallbackLines takes its presence as the sign that the logs moved.
  return {.logDir = !fallback.empty() && writable(fallback) ? fallback : "",
          .driveRefused = std::move(usable.error())};
}

std::string logsHint(const std::string &logDir, const std::string &rootDir,
                     char sep) {
  if (logDir.empty())
    return "No log of this run could be written.";
  // This compares text, so it depends on chooseLogDir building the drive's folder with the same
  // joinPath call.
  if (logDir == joinPath(sep, rootDir, {"logs"}))
    return "See the logs folder on the drive for details.";
  return "See " + visibleText(logDir) + " for details.";
}

SessionChoice chooseSessionDir(const std::string &rootDir,
                               const TempDirQuery &tempDirQuery) {
  const char sep = platform::kPathSeparator;
  const std::string onDrive = joinPath(sep, rootDir, {"session-data"});
  auto usable = writable(onDrive);
  if (usable)
    return {.sessionDir = onDrive, .driveRefused = std::nullopt};
  // From here on exactly one of sessionDir and fallbackRefused gets set, so an empty sessionDir
  // comes with its second reason.
  SessionChoice choice{.sessionDir = "",
                       .driveRefused = std::move(usable.error())};
  const auto tempDir = tempDirQuery();
  if (!tempDir) {
    choice.fallbackRefused = Refusal{.why = Refusal::Why::Other,
                                     .detail = "no temporary folder is usable"};
    return choice;
  }
  // Tested before it is named: a start never announces a folder that can't
  // take its data.
  const std::string fallback = joinPath(sep, *tempDir, {"TorvanelPLM-session"});
  if (auto fallbackUsable = writable(fallback); !fallbackUsable)
    choice.fallbackRefused = std::move(fallbackUsable.error());
  else
    choice.sessionDir = fallback;
  return choice;
}

namespace {

// Why the temporary folder's session folder can't be used either.
std::string fallbackRefusalWords(const Refusal &refusal) {
  // For a link or another owner, detail is a path that needs a sentence around it; otherwise it is
  // already the reason. The text is still raw here, and fallbackLines makes it visible at its end.
  switch (refusal.why) {
  case Refusal::Why::Link:
    return refusal.detail + " is a link, which is never followed";
  case Refusal::Why::OtherUser:
    return refusal.detail + " belongs to another user";
  case Refusal::Why::ReadOnly:
  case Refusal::Why::Full:
  case Refusal::Why::Other:
    break;
  }
  return refusal.detail;
}

// Why the drive's folder `name` is not used, ending in instead: what is
// used in its place.
std::string refusalLine(const Refusal &refusal, std::string_view name,
                        const std::string &instead) {
  const std::string folder = "The drive's " + std::string(name) + " folder";
  // The read-only and full lines leave out the folder's name on purpose: they concern the whole
  // drive, and equal text for logs and session lets sayOnce merge them.
  switch (refusal.why) {
  case Refusal::Why::ReadOnly:
    return "Drive is read-only" + instead;
  case Refusal::Why::Full:
    return "Drive is full" + instead;
  case Refusal::Why::Link:
    return folder + " is a link, which is never followed" + instead;
  case Refusal::Why::OtherUser:
    return folder + " belongs to another user" + instead;
  case Refusal::Why::Other:
    break;
  }
  return folder + " can't be written (" + refusal.detail + ")" + instead;
}

} // namespace

std::vector<std::string> fallbackLines(const LogChoice &logs,
                                       const SessionChoice &session, char sep) {
  std::vector<std::string> said;
  const auto sayOnce = [&said](std::string line) {
    if (std::find(said.begin(), said.end(), line) == said.end())
      said.push_back(std::move(line));
  };
  const bool sessionMoved = session.driveRefused.has_value();
  // Both refusal lines share this ending, which keeps them identical when the cause is. On a
  // read-only drive with a usable temporary folder, both become "Drive is read-only; using a
  // temporary folder for this session." and one is kept. If the session's fallback was refused
  // too, only the logs can have moved, so the ending names them instead.
  const std::string usedFor =
      sessionMoved && !session.fallbackRefused ? "this session" : "the logs";
  const std::string instead = "; using a temporary folder for " + usedFor + ".";
  if (logs.driveRefused)
    sayOnce(refusalLine(*logs.driveRefused, "logs",
                        usedFor == "the logs" && logs.logDir.empty()
                            ? "; the temporary folder can't take the logs "
                              "either."
                            : instead));
  if (session.driveRefused && session.fallbackRefused)
    sayOnce(refusalLine(*session.driveRefused, "session-data",
                        "; the temporary folder can't take this session's "
                        "data either (" +
                            fallbackRefusalWords(*session.fallbackRefused) +
                            ")."));
  else if (session.driveRefused)
    sayOnce(refusalLine(*session.driveRefused, "session-data", instead));
  // Past this point at least one folder was refused on the drive, so the last else below can take
  // it that only the logs moved.
  if (said.empty())
    return said;

  const std::string noLog = "no log of this run can be written";
  // If neither folder found a place, no line is added here, because the refusal lines have already
  // said so.
  if (logs.driveRefused && sessionMoved) {
    if (logs.logDir.empty() && !session.sessionDir.empty())
      said.push_back("Session data of this run is kept in " +
                     session.sessionDir + "; " + noLog + ".");
    else if (!logs.logDir.empty() && session.sessionDir.empty())
      said.push_back("Logs of this run are kept in " + logs.logDir + ".");
    else if (!logs.logDir.empty()) {
      const std::string logParent = parentDir(logs.logDir, sep);
      // With /tmp as the temporary folder, TorvanelPLM-logs and TorvanelPLM-session have the same
      // parent, and one line naming /tmp covers both.
      if (logParent == parentDir(session.sessionDir, sep))
        said.push_back("Logs and session data of this run are kept in " +
                       logParent + ".");
      else
        said.push_back("Logs of this run are kept in " + logs.logDir +
                       ", session data in " + session.sessionDir + ".");
    }
  } else if (sessionMoved) {
    if (!session.sessionDir.empty())
      said.push_back("Session data of this run is kept in " +
                     session.sessionDir +
                     "; the logs stay in the drive's logs folder.");
  } else {
    said.push_back(logs.logDir.empty()
                       ? "No log of this run can be written."
                       : "Logs of this run are kept in " + logs.logDir + ".");
  }
  // The folders' names and the system's words come from outside.
  for (auto &line : said)
    line = visibleText(line);
  return said;
}

namespace {

// Written by movedAsideName and looked for by isMovedAside. Changing it would leave trees that
// earlier starts moved aside unrecognised, and so never removed.
constexpr std::string_view kMovedAsideMark = ".old-";
constexpr int kMoveAttempts = 10;
constexpr auto kMovePause = std::chrono::milliseconds(200);

// The view points into path, which must outlive it. A path that ends in a separator gives an empty
// name, so callers pass the database folder without one.
std::string_view lastElement(std::string_view path) {
  std::size_t at = path.size();
  while (at > 0 && !isPathSeparator(path[at - 1], platform::kPathSeparator))
    --at;
  return path.substr(at);
}

// Wall-clock ticks keep their epoch across restarts, so a name left by an earlier start is
// unlikely to come up again.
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
  // At least one character must follow the mark. For "db", "db.old-17" matches (9 characters
  // against 7), while "db.old-", "db" and "db2.old-17" don't. What follows the mark is not checked
  // to be a number.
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
  // A tree that can't be removed doesn't stop the others; its name stays recognisable for a later
  // call.
  for (const auto &name : *names)
    if (isMovedAside(name, dbName))
      (void)platform::removeTree(joinPath(sep, sessionDir, {name}));
}

platform::Result<std::thread> startMovedAsideRemoval(const std::string &dbDir) {
  // The task holds its own copy of dbDir, so the caller's string may go away. The caller must join
  // or detach the returned thread, because destroying a joinable std::thread ends the program.
  return platform::startBackgroundTask([dbDir] { removeMovedAside(dbDir); });
}

platform::Result<void> resetDatabaseDir(const std::string &dbDir,
                                        const FreeSpaceQuery &freeSpace,
                                        const MoveEntry &move) {
  const char sep = platform::kPathSeparator;
  const std::string sessionDir = parentDir(dbDir, sep);
  const std::string_view dbName = lastElement(dbDir);

  if (platform::entryExists(dbDir)) {
    // Ten attempts with nine pauses of 200 ms wait about 1.8 seconds in all, besides the moves
    // themselves. Each attempt takes a new stamp, and the last one fails without a further pause.
    for (int attempt = 1;; ++attempt) {
      const std::string aside =
          joinPath(sep, sessionDir, {movedAsideName(dbName, uniqueStamp())});
      auto moved = move(dbDir, aside);
      if (moved)
        break;
      // Only a folder in use may come free; any other refusal is final and
      // told in the system's words.
      if (moved.error().kind != platform::ErrorKind::InUse)
        return std::unexpected(platform::Error{
            "could not move the database folder aside: " + moved.error().text,
            moved.error().kind});
      if (attempt == kMoveAttempts)
        return std::unexpected(
            platform::Error{"the database folder is in use: " + dbDir});
      std::this_thread::sleep_for(kMovePause);
    }
  }
  // This must stay between the move and makeDirs: earlier, the old database would not yet carry a
  // removable name. Space is not measured again, so a removal that frees too little doesn't stop
  // the start.
  if (const auto free = freeSpace(sessionDir); free && *free < kRoomForDatabase)
    removeMovedAside(dbDir);
  if (auto made = platform::makeDirs(dbDir); !made)
    return std::unexpected(platform::Error{
        "could not create the database folder: " + made.error().text});
  return {};
}

// Only composes the paths; whether the programs exist is not checked here.
ProgramPaths programPaths(const std::string &runtimeDir,
                          const platform::RuntimeLayout &layout, char sep) {
  return {.database = joinPath(sep, runtimeDir, layout.database),
          .interpreter = joinPath(sep, runtimeDir, layout.interpreter)};
}

} // namespace launcher
