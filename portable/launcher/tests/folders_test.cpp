// The folders of a run: the layouts, where logs and the session go, the
// hint that names the logs, and the database folder reset by moving aside.
#include "folders.hpp"
#include "limits.hpp"
#include "support/checks.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace launcher {
namespace {

namespace fs = std::filesystem;

// The layouts are plain values and the separator is passed in, so the Windows paths and the POSIX
// paths are both checked on whichever system runs the tests. Nothing here touches the disk.
TEST(Layouts, BothPlatformsAsData) {
  const auto windows = platform::windowsLayout();
  const std::string root = "E:\\Portable";
  // runtimeDirOf joins the root and the parts of the layout's runtimeDir with the given separator;
  // programPaths then starts from that result, so a wrong runtime folder would show in every
  // program path below.
  const std::string runtime = runtimeDirOf(root, windows, '\\');
  EXPECT_EQ(runtime, "E:\\Portable\\runtime\\windows-x64");
  const auto winPrograms = programPaths(runtime, windows, '\\');
  EXPECT_EQ(winPrograms.database,
            "E:\\Portable\\runtime\\windows-x64\\mongodb\\mongod.exe");
  EXPECT_EQ(winPrograms.interpreter,
            "E:\\Portable\\runtime\\windows-x64\\python\\python.exe");
  // The browser command is a list of separate words. The handler stays a word of its own, comma
  // included, and must not be joined to rundll32.
  EXPECT_EQ(windows.browser, (std::vector<std::string>{
                                 "rundll32", "url.dll,FileProtocolHandler"}));

  // The machine name chooses the runtime folder: x86_64 gives linux-x64, and aarch64, at the end
  // of this test, gives linux-arm64.
  const auto posix = platform::posixLayout("x86_64");
  const std::string posixRuntime = runtimeDirOf("/d", posix, '/');
  EXPECT_EQ(posixRuntime, "/d/runtime/linux-x64");
  const auto posixPrograms = programPaths(posixRuntime, posix, '/');
  EXPECT_EQ(posixPrograms.database, "/d/runtime/linux-x64/mongodb/mongod");
  EXPECT_EQ(posixPrograms.interpreter,
            "/d/runtime/linux-x64/python/bin/python3");
  EXPECT_EQ(posix.browser, std::vector<std::string>{"xdg-open"});
  EXPECT_EQ(platform::posixLayout("aarch64").runtimeDir,
            (std::vector<std::string>{"runtime", "linux-arm64"}));
}

TEST(Folders, WritableLeavesNoTestFile) {
  test::TempDir temp;
  const fs::path dir = temp.path() / "a" / "b";
  // Neither a nor b exists yet. The call makes both and leaves them in place; only its test file,
  // .write-test, is gone afterwards.
  EXPECT_TRUE(writable(test::utf8(dir)));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_FALSE(fs::exists(dir / ".write-test"));
}

TEST(Folders, NotWritableBelowAFile) {
  test::TempDir temp;
  test::writeText(temp.path() / "file", "x");
  // A folder can't be made below a regular file, so this fails while the folders are being made.
  // The next line gives the file itself as the folder, which must be refused as well.
  EXPECT_FALSE(writable(test::utf8(temp.path() / "file" / "logs")));
  EXPECT_FALSE(writable(test::utf8(temp.path() / "file")));
}

TEST(MovedAside, NamesAreUniqueAndRecognisedOnlyForTheirFolder) {
  // The name is the folder's own name, then ".old-", then the number; isMovedAside has to
  // recognise what is built here.
  EXPECT_EQ(movedAsideName("db", 42), "db.old-42");
  EXPECT_NE(movedAsideName("db", 1), movedAsideName("db", 2));
  struct Case {
    const char *entry;
    bool moved;
  };
  // The entry must begin with "db.old-" exactly and have at least one more character, which need
  // not be a digit: "db.old-x" counts, "db.old-" does not. The comparison respects case, and the
  // folder name must match whole, so "dbx.old-1" and "xdb.old-1" belong to other folders.
  const Case cases[] = {
      {"db.old-42", true},  {"db.old-x", true},  {"db.old-", false},
      {"db", false},        {"db.older", false}, {"dbx.old-1", false},
      {"xdb.old-1", false}, {"run.lock", false}, {"DB.old-1", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(isMovedAside(c.entry, "db"), c.moved) << c.entry;
}

// A session folder with a database of the last run, trees that earlier
// starts moved aside, and entries that only look alike.
struct SessionWithLeftovers {
  // Members are initialised in the order they are declared: session is built from temp and db from
  // session, so these three lines must keep their order.
  test::TempDir temp;
  fs::path session = temp.path() / "session-data";
  fs::path db = session / "db";

  SessionWithLeftovers() {
    // The last run's database has a file at the top and one in a subfolder, so a test can tell
    // that the tree was moved whole.
    fs::create_directories(db / "journal");
    test::writeText(db / "collection-0.wt", "data");
    test::writeText(db / "journal" / "WiredTigerLog.1", "log");
    // One leftover is a folder with contents and the other, db.old-2, a plain file: the removal
    // has to cope with both. With db, db.older, run.lock and dbx.old-1 the session starts with six
    // entries.
    fs::create_directories(session / "db.old-1" / "journal");
    test::writeText(session / "db.old-1" / "journal" / "x", "old");
    test::writeText(session / "db.old-2", "a file");
    test::writeText(session / "db.older", "keep");
    test::writeText(session / "run.lock", "");
    fs::create_directories(session / "dbx.old-1");
  }

  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto &entry : fs::directory_iterator(session))
      found.push_back(test::utf8(entry.path().filename()));
    // A directory iterator gives its entries in no particular order; sorting makes the list
    // comparable with cleared().
    std::sort(found.begin(), found.end());
    return found;
  }
  // The names once every moved tree is gone.
  static std::vector<std::string> cleared() {
    // This list must stay in sorted order, because it is compared with names() element by element.
    // It contains db, since a reset leaves a new folder of that name.
    return {"db", "db.older", "dbx.old-1", "run.lock"};
  }
};

// Answers 2 to the 40th bytes, 1 TiB, for any path, so that the resets using it don't depend on
// how full the machine's own disk is.
platform::Result<std::uint64_t> plentyFree(const std::string &) {
  return std::uint64_t{1} << 40;
}

TEST(Reset, MovesTheOldFolderAsideAndLeavesTheRemovalForLater) {
  SessionWithLeftovers s;
  // With plenty of room the reset only moves the old folder and makes a new one. The removal is a
  // separate call, so a start need not wait for a large tree to be deleted.
  const auto reset = resetDatabaseDir(test::utf8(s.db), plentyFree);
  ASSERT_TRUE(reset) << reset.error().text;
  EXPECT_TRUE(fs::is_directory(s.db));
  EXPECT_TRUE(fs::is_empty(s.db));
  // The last run's database, moved aside whole, and the older leftovers.
  std::vector<std::string> moved;
  // The test doesn't know which number the reset chose. It finds the new tree by leaving out the
  // two that the fixture made; db.older is no candidate, because isMovedAside rejects it.
  for (const auto &name : s.names())
    if (isMovedAside(name, "db") && name != "db.old-1" && name != "db.old-2")
      moved.push_back(name);
  // This has to stop the test on failure, since moved[0] is read next.
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(
      test::readText(s.session / moved[0] / "journal" / "WiredTigerLog.1"),
      "log");
  EXPECT_TRUE(fs::exists(s.session / "db.old-1" / "journal" / "x"));

  // The argument is the database folder, not the session folder: the trees to remove are its
  // siblings, recognised by its name. The folder itself stays, as the last check shows.
  removeMovedAside(test::utf8(s.db));
  EXPECT_EQ(s.names(), SessionWithLeftovers::cleared());
  EXPECT_TRUE(fs::is_empty(s.db));
}

TEST(Reset, OnANearlyFullDriveRemovesTheOldTreesFirst) {
  struct Case {
    const char *name;
    std::optional<std::uint64_t> free; // nothing: the query fails
    bool removedFirst;
  };
  // The limit itself is enough room: one byte less than kRoomForDatabase removes the old trees,
  // exactly kRoomForDatabase does not. A failed query counts as enough room, so it neither fails
  // the reset nor makes it delete early.
  const Case cases[] = {
      {"nothing free", 0, true},
      {"just below the room a database needs", kRoomForDatabase - 1, true},
      {"the room a database needs", kRoomForDatabase, false},
      {"free space unknown", std::nullopt, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SessionWithLeftovers s;
    std::vector<std::string> asked;
    const auto reset = resetDatabaseDir(
        test::utf8(s.db),
        [&](const std::string &path) -> platform::Result<std::uint64_t> {
          asked.push_back(path);
          if (!c.free)
            return std::unexpected(platform::Error{"statvfs: no"});
          return *c.free;
        });
    ASSERT_TRUE(reset) << reset.error().text;
    // Free space is asked for once, and for the session folder that holds the database folder, not
    // for the database folder itself.
    EXPECT_EQ(asked, std::vector<std::string>{test::utf8(s.session)});
    EXPECT_TRUE(fs::is_empty(s.db));
    // When room is short, the last run's database is gone too when the reset returns, not just the
    // older leftovers. Otherwise seven names remain: the four of cleared(), db.old-1, db.old-2 and
    // the tree just moved aside.
    if (c.removedFirst)
      EXPECT_EQ(s.names(), SessionWithLeftovers::cleared());
    else
      EXPECT_EQ(s.names().size(), SessionWithLeftovers::cleared().size() + 3);
  }
}

TEST(Reset, TheBackgroundRemovalClearsEveryMovedTreeAndNothingElse) {
  SessionWithLeftovers s;
  ASSERT_TRUE(resetDatabaseDir(test::utf8(s.db), plentyFree));
  // The new database may already be writing while the removal runs. This file stands for its data
  // and must survive.
  test::writeText(s.db / "fake-db.lock", "the new database");
  auto removal = startMovedAsideRemoval(test::utf8(s.db));
  ASSERT_TRUE(removal) << removal.error().text;
  // The names may be read only after the join; before it the removal could still be deleting, and
  // the result would depend on timing.
  removal->join();
  EXPECT_EQ(s.names(), SessionWithLeftovers::cleared());
  EXPECT_EQ(test::readText(s.db / "fake-db.lock"), "the new database");
}

// A folder in use is tried again for a while; any other refusal ends the
// reset at once, in the system's words, and nothing is deleted either way.
TEST(Reset, AFolderThatCantBeMovedSaysWhy) {
  using platform::ErrorKind;
  struct Case {
    const char *name;
    std::vector<ErrorKind> refusals; // one per attempt, then the move works
    int attempts;
    std::string reason; // empty: the reset works
  };
  // Only InUse is tried again. Two such refusals make the third attempt succeed, so attempts is 3;
  // InUse followed by Other stops at 2. The last case offers 20 refusals, but the reset gives up
  // after 10 and then names the folder instead of passing on the system's words. The fake move
  // gives the same text for each refusal, so the read-only case differs from "no permission" in
  // its kind alone.
  const Case cases[] = {
      {"in use, then free", {ErrorKind::InUse, ErrorKind::InUse}, 3, ""},
      {"no permission",
       {ErrorKind::Other},
       1,
       "could not move the database folder aside: rename: Permission denied"},
      {"in use, then no permission",
       {ErrorKind::InUse, ErrorKind::Other},
       2,
       "could not move the database folder aside: rename: Permission denied"},
      {"read-only",
       {ErrorKind::ReadOnly},
       1,
       "could not move the database folder aside: rename: Permission denied"},
      {"in use throughout", std::vector<ErrorKind>(20, ErrorKind::InUse), 10,
       "the database folder is in use: @DB@"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SessionWithLeftovers s;
    int attempts = 0;
    const auto reset =
        resetDatabaseDir(test::utf8(s.db), plentyFree,
                         [&](const std::string &from,
                             const std::string &to) -> platform::Result<void> {
                           // The counter is read before it goes up, so the first attempt takes
                           // refusals[0], and attempts ends as the number of calls.
                           const auto at = static_cast<std::size_t>(attempts++);
                           if (at < c.refusals.size())
                             return std::unexpected(platform::Error{
                                 "rename: Permission denied", c.refusals[at]});
                           // Once the refusals are used up the real move is made, so a reset that
                           // succeeds has worked on real folders.
                           return platform::moveEntry(from, to);
                         });
    EXPECT_EQ(attempts, c.attempts);
    std::string reason = c.reason;
    // The temporary path is known only at run time, so the table holds a four-character mark that
    // is replaced here.
    if (const auto at = reason.find("@DB@"); at != std::string::npos)
      reason.replace(at, 4, test::utf8(s.db));
    if (reason.empty()) {
      ASSERT_TRUE(reset) << reset.error().text;
      EXPECT_TRUE(fs::is_empty(s.db));
    } else {
      ASSERT_FALSE(reset);
      EXPECT_EQ(reset.error().text, reason);
      // After a refusal the old database must still be in its place with its contents: a failed
      // reset may not cost the user any data.
      EXPECT_EQ(test::readText(s.db / "journal" / "WiredTigerLog.1"), "log");
    }
  }
}

TEST(Reset, MakesTheFolderWithItsParents) {
  test::TempDir temp;
  const fs::path session = temp.path() / "new" / "session";
  // The free-space query and the move are left to their defaults here. There is no old folder, so
  // nothing is moved aside and db is the only entry in the session.
  const auto reset = resetDatabaseDir(test::utf8(session / "db"));
  ASSERT_TRUE(reset) << reset.error().text;
  EXPECT_TRUE(fs::is_empty(session / "db"));
  EXPECT_EQ(test::namesIn(session), std::vector<std::string>{"db"});
}

// What a user is told when the launcher can't tell its own folder.
TEST(Folders, UnresolvedRootNoticeNamesALongPathAndItsLength) {
  // The notice takes the limit and the way to measure a path as arguments, so the test can use a
  // limit of 20 and count bytes instead of depending on the system's own limit.
  const auto bytes = [](std::string_view path) { return path.size(); };
  struct Case {
    const char *name;
    platform::UnresolvedExecutable unresolved;
    std::string notice;
  };
  const platform::Error tooLong{"realpath /proc/self/exe: File name too long"};
  // The first path has 3 + 8 + 12 = 23 characters. The second has 22, counted before escaping: the
  // escape and bell characters count as one each, though each is shown as four. The other two,
  // with 0 and 14 characters, are not over the limit of 20, so the notice gives the system's error
  // instead, even where that error says the name is too long.
  const Case cases[] = {
      {"a path longer than the limit",
       {tooLong, "/d/" + std::string(8, 'x') + "/TorvanelPLM"},
       "Torvanel PLM cannot start from this folder: its path is too long.\n"
       "/d/xxxxxxxx/TorvanelPLM\nis 23 characters long, longer than the 20 "
       "that this system accepts.\n\nMove the TorvanelPLM_Portable folder "
       "to a shorter path (closer to the root of the drive)."},
      {"with characters from outside",
       {tooLong, "/d/\x1b]0;x\x07/" + std::string(12, 'x')},
       "Torvanel PLM cannot start from this folder: its path is too long.\n"
       "/d/\\x1B]0;x\\x07/xxxxxxxxxxxx\nis 22 characters long, longer than the "
       "20 that this system accepts.\n\nMove the TorvanelPLM_Portable "
       "folder to a shorter path (closer to the root of the drive)."},
      {"no path shown",
       {tooLong, ""},
       "Torvanel PLM cannot find its own folder: realpath /proc/self/exe: "
       "File name too long"},
      {"a path within the limit: the system's words",
       {platform::Error{"realpath /proc/self/exe: No such file or directory"},
        "/d/TorvanelPLM"},
       "Torvanel PLM cannot find its own folder: realpath /proc/self/exe: No "
       "such file or directory"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(unresolvedRootNotice(c.unresolved, 20, bytes), c.notice)
        << c.name;
}

// A temporary folder query that counts how often it is asked.
struct TempQuery {
  // Without a value the query answers that there is no temporary folder.
  std::optional<std::string> answer;
  int asked = 0;
  TempDirQuery query() {
    // The returned query holds a pointer to this object, so the object must outlive it; in return,
    // the count can be read here after the calls.
    return [this] {
      ++asked;
      return answer;
    };
  }
};

TEST(Folders, ChoicesOnAWritableDriveNeverAskForTheTemporaryFolder) {
  test::TempDir drive;
  test::TempDir temp;
  TempQuery tempDir{test::utf8(temp.path())};
  const std::string root = test::utf8(drive.path());
  const auto logs = chooseLogDir(root, tempDir.query());
  EXPECT_EQ(logs.logDir, test::utf8(drive.path() / "logs"));
  EXPECT_FALSE(logs.driveRefused);
  const auto session = chooseSessionDir(root, tempDir.query());
  EXPECT_FALSE(session.driveRefused);
  EXPECT_EQ(session.sessionDir, test::utf8(drive.path() / "session-data"));
  // Checked after both choices, so neither of them may ask while the drive can be used.
  EXPECT_EQ(tempDir.asked, 0);
}

TEST(Folders, ChoicesWhenTheDriveRefuses) {
  test::TempDir drive;
  test::TempDir temp;
  TempQuery tempDir{test::utf8(temp.path())};
  // A file named like the folders stands in for a drive that refuses them.
  test::writeText(drive.path() / "logs", "");
  test::writeText(drive.path() / "session-data", "");
  const std::string root = test::utf8(drive.path());
  const auto logs = chooseLogDir(root, tempDir.query());
  EXPECT_EQ(logs.logDir, test::utf8(temp.path() / "TorvanelPLM-logs"));
  ASSERT_TRUE(logs.driveRefused);
  EXPECT_EQ(logs.driveRefused->why, Refusal::Why::Other);
  EXPECT_TRUE(fs::is_directory(temp.path() / "TorvanelPLM-logs"));
  const auto session = chooseSessionDir(root, tempDir.query());
  // The drive's refusal is kept even though a fallback was found; fallbackLines needs it to say
  // why the folder moved.
  ASSERT_TRUE(session.driveRefused);
  EXPECT_EQ(session.driveRefused->why, Refusal::Why::Other);
  EXPECT_EQ(session.sessionDir,
            test::utf8(temp.path() / "TorvanelPLM-session"));
  EXPECT_FALSE(session.fallbackRefused);
  // The session fallback was tested, and left empty.
  EXPECT_TRUE(fs::is_empty(temp.path() / "TorvanelPLM-session"));
  TempQuery none;
  // An empty path means that there is no folder at all. Callers must check for it before they
  // build a file name from it.
  EXPECT_EQ(chooseLogDir(root, none.query()).logDir, "");
  const auto noTemp = chooseSessionDir(root, none.query());
  EXPECT_EQ(noTemp.sessionDir, "");
  ASSERT_TRUE(noTemp.fallbackRefused);
  // No system call failed in this case, so the detail is the launcher's own sentence.
  EXPECT_EQ(noTemp.fallbackRefused->detail, "no temporary folder is usable");
}

// A temporary session folder that can't take a file is never chosen, and
// the choice says why in the system's words.
TEST(Folders, ASessionFallbackThatCantBeWrittenIsNotChosen) {
  struct Case {
    const char *name;
    std::function<void(const fs::path &fallback)> plant;
    Refusal::Why why;
  };
  const Case cases[] = {
      {"a file in its place",
       [](const fs::path &fallback) { test::writeText(fallback, ""); },
       Refusal::Why::Other},
      {"a file where its test file goes",
       [](const fs::path &fallback) {
         // A folder already has the name of the test file, and the x inside keeps it from being
         // removed like an empty one. The fallback itself is a proper folder, so only the attempt
         // to write a file can find this out.
         fs::create_directories(fallback / ".write-test" / "x");
       },
       Refusal::Why::Other},
#ifndef _WIN32
      {"a link",
       [](const fs::path &fallback) {
         // The link leads to the temporary folder itself, which can be written. It is refused for
         // being a link, not because writing through it would fail.
         fs::create_directory_symlink(fallback.parent_path(), fallback);
       },
       Refusal::Why::Link},
#endif
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir drive;
    test::TempDir temp;
    // The drive has to refuse first; otherwise the fallback would not be tried.
    test::writeText(drive.path() / "session-data", "");
    c.plant(temp.path() / "TorvanelPLM-session");
    TempQuery tempDir{test::utf8(temp.path())};
    const auto session =
        chooseSessionDir(test::utf8(drive.path()), tempDir.query());
    EXPECT_EQ(session.sessionDir, "");
    ASSERT_TRUE(session.fallbackRefused);
    EXPECT_EQ(session.fallbackRefused->why, c.why);
    EXPECT_FALSE(session.fallbackRefused->detail.empty());
  }
}

TEST(Folders, LogsHintNamesWhereTheLogsAre) {
  struct Case {
    const char *logDir;
    const char *hint;
  };
  // The short hint needs an exact match with the root, the separator and "logs". One more slash at
  // the end is enough to have the path named in full, and an empty path means that no log exists.
  const Case cases[] = {
      {"/d/logs", "See the logs folder on the drive for details."},
      {"/d/logs/", "See /d/logs/ for details."},
      {"/tmp/torvanel-0/TorvanelPLM-logs",
       "See /tmp/torvanel-0/TorvanelPLM-logs for details."},
      {"", "No log of this run could be written."},
  };
  for (const auto &c : cases)
    EXPECT_EQ(logsHint(c.logDir, "/d", '/'), c.hint) << c.logDir;
  EXPECT_EQ(logsHint("E:\\Portable\\logs", "E:\\Portable", '\\'),
            "See the logs folder on the drive for details.");
  EXPECT_EQ(logsHint("C:\\Temp\\TorvanelPLM-logs", "E:\\Portable", '\\'),
            "See C:\\Temp\\TorvanelPLM-logs for details.");
}

TEST(Folders, WritableSaysWhyNot) {
  test::TempDir temp;
  test::writeText(temp.path() / "file", "x");
  const auto belowFile = writable(test::utf8(temp.path() / "file" / "logs"));
  ASSERT_FALSE(belowFile);
  EXPECT_EQ(belowFile.error().why, Refusal::Why::Other);
  EXPECT_FALSE(belowFile.error().detail.empty());
  fs::create_directory(temp.path() / "target");
  // Making a link can need a special right on Windows. The error is taken as a value here, so the
  // link part is left out there instead of failing the test.
  std::error_code noLinks;
  fs::create_directory_symlink(temp.path() / "target", temp.path() / "link",
                               noLinks);
  if (!noLinks) {
    const auto link = writable(test::utf8(temp.path() / "link"));
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().why, Refusal::Why::Link);
    // The link's target is an ordinary writable folder. That it stays empty shows that no test
    // file was written through the link.
    EXPECT_TRUE(fs::is_empty(temp.path() / "target"));
  }
}

// What a start says when its folders left the drive: one line per reason,
// then the folder used.
TEST(Folders, FallbackLines) {
  // Makes the optional refusal that both choices carry. The detail matters for Other, where it is
  // the system's text, and for a refused fallback that is a link, where it is the path.
  const auto refused = [](Refusal::Why why, std::string detail = {}) {
    return std::optional<Refusal>(Refusal{.why = why, .detail = detail});
  };
  const std::string logsDir = "/tmp/t/TorvanelPLM-logs";
  const std::string sessionDir = "/tmp/t/TorvanelPLM-session";
  struct Case {
    const char *name;
    LogChoice logs;
    SessionChoice session;
    std::vector<std::string> lines;
  };
  // ReadOnly and Full concern the whole drive, so when both folders moved for that reason one line
  // covers them; a link is reported for each folder. If both folders are in the temporary folder,
  // the last line names their parent, /tmp/t; if only one is, it names that folder in full. With
  // neither there, no such line is said. Control characters are shown as escapes in the reasons
  // and in the folder names alike.
  const Case cases[] = {
      {"both on the drive",
       {"/d/logs", std::nullopt},
       {"/d/session-data", std::nullopt},
       {}},
      {"read-only drive",
       {logsDir, refused(Refusal::Why::ReadOnly)},
       {sessionDir, refused(Refusal::Why::ReadOnly)},
       {"Drive is read-only; using a temporary folder for this session.",
        "Logs and session data of this run are kept in /tmp/t."}},
      {"full drive",
       {logsDir, refused(Refusal::Why::Full)},
       {sessionDir, refused(Refusal::Why::Full)},
       {"Drive is full; using a temporary folder for this session.",
        "Logs and session data of this run are kept in /tmp/t."}},
      {"two links",
       {logsDir, refused(Refusal::Why::Link)},
       {sessionDir, refused(Refusal::Why::Link)},
       {"The drive's logs folder is a link, which is never followed; using a "
        "temporary folder for this session.",
        "The drive's session-data folder is a link, which is never followed; "
        "using a temporary folder for this session.",
        "Logs and session data of this run are kept in /tmp/t."}},
      {"session data of another user",
       {"/d/logs", std::nullopt},
       {sessionDir, refused(Refusal::Why::OtherUser)},
       {"The drive's session-data folder belongs to another user; using a "
        "temporary folder for this session.",
        "Session data of this run is kept in /tmp/t/TorvanelPLM-session; the "
        "logs stay in the drive's logs folder."}},
      {"logs refused for another reason",
       {logsDir,
        refused(Refusal::Why::Other, "mkdir /d/logs: Not a directory")},
       {"/d/session-data", std::nullopt},
       {"The drive's logs folder can't be written (mkdir /d/logs: Not a "
        "directory); using a temporary folder for the logs.",
        "Logs of this run are kept in /tmp/t/TorvanelPLM-logs."}},
      {"no session folder in the temporary folder either",
       {logsDir, refused(Refusal::Why::ReadOnly)},
       {"", refused(Refusal::Why::ReadOnly),
        refused(Refusal::Why::Other, "open /tmp/t/x: Permission denied")},
       {"Drive is read-only; using a temporary folder for the logs.",
        "Drive is read-only; the temporary folder can't take this session's "
        "data either (open /tmp/t/x: Permission denied).",
        "Logs of this run are kept in /tmp/t/TorvanelPLM-logs."}},
      {"nothing in the temporary folder",
       {"", refused(Refusal::Why::ReadOnly)},
       {"", refused(Refusal::Why::ReadOnly),
        refused(Refusal::Why::Link, sessionDir)},
       {"Drive is read-only; the temporary folder can't take the logs either.",
        "Drive is read-only; the temporary folder can't take this session's "
        "data either (/tmp/t/TorvanelPLM-session is a link, which is never "
        "followed)."}},
      {"folder names from outside are shown as escapes",
       {"/tmp/\x1b]0;t\x07/TorvanelPLM-logs", refused(Refusal::Why::ReadOnly)},
       {"", refused(Refusal::Why::ReadOnly),
        refused(Refusal::Why::Other,
                "mkdir /tmp/\x1b]0;t\x07: Permission denied")},
       {"Drive is read-only; using a temporary folder for the logs.",
        "Drive is read-only; the temporary folder can't take this session's "
        "data either (mkdir /tmp/\\x1B]0;t\\x07: Permission denied).",
        "Logs of this run are kept in /tmp/\\x1B]0;t\\x07/TorvanelPLM-logs."}},
      {"no log anywhere",
       {"", refused(Refusal::Why::ReadOnly)},
       {sessionDir, refused(Refusal::Why::ReadOnly)},
       {"Drive is read-only; using a temporary folder for this session.",
        "Session data of this run is kept in /tmp/t/TorvanelPLM-session; no "
        "log of this run can be written."}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The whole list is compared, so the order of the lines counts too, and a start with both
    // folders on the drive must say nothing.
    EXPECT_EQ(fallbackLines(c.logs, c.session, '/'), c.lines);
  }
}

} // namespace
} // namespace launcher
