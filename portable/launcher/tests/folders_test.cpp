#include "folders.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>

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

TEST(Folders, ResetEmptiesALeftoverDatabaseFolder) {
  test::TempDir temp;
  const fs::path db = temp.path() / "session-data" / "db";
  fs::create_directories(db / "journal");
  test::writeText(db / "collection-0.wt", "data");
  test::writeText(db / "journal" / "WiredTigerLog.1", "log");
  resetDatabaseDir(test::utf8(db));
  EXPECT_TRUE(fs::is_directory(db));
  EXPECT_TRUE(fs::is_empty(db));

  const fs::path fresh = temp.path() / "new" / "session" / "db";
  resetDatabaseDir(test::utf8(fresh));
  EXPECT_TRUE(fs::is_directory(fresh));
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
  EXPECT_EQ(chooseLogDir(root, tempDir.query()),
            test::utf8(drive.path() / "logs"));
  const auto session = chooseSessionDir(root, tempDir.query());
  EXPECT_FALSE(session.readOnly);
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
  EXPECT_EQ(chooseLogDir(root, tempDir.query()),
            test::utf8(temp.path() / "TorvanelPLM-logs"));
  EXPECT_TRUE(fs::is_directory(temp.path() / "TorvanelPLM-logs"));
  const auto session = chooseSessionDir(root, tempDir.query());
  EXPECT_TRUE(session.readOnly);
  EXPECT_EQ(session.sessionDir,
            test::utf8(temp.path() / "TorvanelPLM-session"));
  // The session fallback is only named here; the database reset creates it.
  EXPECT_FALSE(fs::exists(temp.path() / "TorvanelPLM-session"));
  TempQuery none;
  EXPECT_EQ(chooseLogDir(root, none.query()), "");
  EXPECT_EQ(chooseSessionDir(root, none.query()).sessionDir, "");
}

} // namespace
} // namespace launcher
