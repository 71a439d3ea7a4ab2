// The folders of a run: the layouts, where logs and the session go, the
// hint that names the logs, and the database folder reset by moving aside.
#include "folders.hpp"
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

TEST(Layouts, BothPlatformsAsData) {
  const auto windows = platform::windowsLayout();
  const std::string root = "E:\\Portable";
  const std::string runtime = runtimeDirOf(root, windows, '\\');
  EXPECT_EQ(runtime, "E:\\Portable\\runtime\\windows-x64");
  const auto winPrograms = programPaths(runtime, windows, '\\');
  EXPECT_EQ(winPrograms.database,
            "E:\\Portable\\runtime\\windows-x64\\mongodb\\mongod.exe");
  EXPECT_EQ(winPrograms.interpreter,
            "E:\\Portable\\runtime\\windows-x64\\python\\python.exe");
  EXPECT_EQ(windows.browser, (std::vector<std::string>{
                                 "rundll32", "url.dll,FileProtocolHandler"}));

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
  EXPECT_TRUE(writable(test::utf8(dir)));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_FALSE(fs::exists(dir / ".write-test"));
}

TEST(Folders, NotWritableBelowAFile) {
  test::TempDir temp;
  test::writeText(temp.path() / "file", "x");
  EXPECT_FALSE(writable(test::utf8(temp.path() / "file" / "logs")));
  EXPECT_FALSE(writable(test::utf8(temp.path() / "file")));
}

TEST(MovedAside, NamesAreUniqueAndRecognisedOnlyForTheirFolder) {
  EXPECT_EQ(movedAsideName("db", 42), "db.old-42");
  EXPECT_NE(movedAsideName("db", 1), movedAsideName("db", 2));
  struct Case {
    const char *entry;
    bool moved;
  };
  const Case cases[] = {
      {"db.old-42", true},  {"db.old-x", true},  {"db.old-", false},
      {"db", false},        {"db.older", false}, {"dbx.old-1", false},
      {"xdb.old-1", false}, {"run.lock", false}, {"DB.old-1", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(isMovedAside(c.entry, "db"), c.moved) << c.entry;
}

TEST(Reset, MovesTheOldFolderAsideAndRemovesEveryMovedTree) {
  struct Case {
    const char *name;
    fs::path session; // below the test's folder
    std::function<void(const fs::path &session)> plant;
    std::vector<std::string> left; // the session folder's entries afterwards
  };
  const Case cases[] = {
      {"a leftover folder",
       "session-data",
       [](const fs::path &session) {
         const fs::path db = session / "db";
         fs::create_directories(db / "journal");
         test::writeText(db / "collection-0.wt", "data");
         test::writeText(db / "journal" / "WiredTigerLog.1", "log");
         // Left by earlier starts, and entries that only look alike.
         fs::create_directories(session / "db.old-1" / "journal");
         test::writeText(session / "db.old-1" / "journal" / "x", "old");
         test::writeText(session / "db.old-2", "a file");
         test::writeText(session / "db.older", "keep");
         test::writeText(session / "run.lock", "");
         fs::create_directories(session / "dbx.old-1");
       },
       {"db", "db.older", "dbx.old-1", "run.lock"}},
      {"no folder yet, nor its parents",
       fs::path("new") / "session",
       [](const fs::path &) {},
       {"db"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir temp;
    const fs::path session = temp.path() / c.session;
    const fs::path db = session / "db";
    c.plant(session);
    const auto reset = resetDatabaseDir(test::utf8(db));
    ASSERT_TRUE(reset) << reset.error().text;
    EXPECT_TRUE(fs::is_directory(db));
    EXPECT_TRUE(fs::is_empty(db));
    EXPECT_EQ(test::namesIn(session), c.left);
  }
}

// A temporary folder query that counts how often it is asked.
struct TempQuery {
  std::optional<std::string> answer;
  int asked = 0;
  TempDirQuery query() {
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
  ASSERT_TRUE(session.driveRefused);
  EXPECT_EQ(session.driveRefused->why, Refusal::Why::Other);
  EXPECT_EQ(session.sessionDir,
            test::utf8(temp.path() / "TorvanelPLM-session"));
  // The session fallback is only named here; the run lock creates it.
  EXPECT_FALSE(fs::exists(temp.path() / "TorvanelPLM-session"));
  TempQuery none;
  EXPECT_EQ(chooseLogDir(root, none.query()).logDir, "");
  EXPECT_EQ(chooseSessionDir(root, none.query()).sessionDir, "");
}

TEST(Folders, LogsHintNamesWhereTheLogsAre) {
  struct Case {
    const char *logDir;
    const char *hint;
  };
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
  std::error_code noLinks;
  fs::create_directory_symlink(temp.path() / "target", temp.path() / "link",
                               noLinks);
  if (!noLinks) {
    const auto link = writable(test::utf8(temp.path() / "link"));
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().why, Refusal::Why::Link);
    EXPECT_TRUE(fs::is_empty(temp.path() / "target"));
  }
}

// What a start says when its folders left the drive: one line per reason,
// then the folder used.
TEST(Folders, FallbackLines) {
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
      {"no log anywhere",
       {"", refused(Refusal::Why::ReadOnly)},
       {sessionDir, refused(Refusal::Why::ReadOnly)},
       {"Drive is read-only; using a temporary folder for this session.",
        "Session data of this run is kept in /tmp/t/TorvanelPLM-session; no "
        "log of this run can be written."}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fallbackLines(c.logs, c.session, '/'), c.lines);
  }
}

} // namespace
} // namespace launcher
