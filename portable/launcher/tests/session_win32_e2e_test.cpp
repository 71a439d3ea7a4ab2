// The database folder on Windows: a file of it held open by another
// process without delete sharing keeps the old folder from being moved.
#include "support/runs.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace launcher::test {
namespace {

TEST(SessionFolder, AFileInUseInTheDatabaseFolderFailsTheStartAndKeepsAll) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive;
  fs::create_directories(drive.dbDir() / "journal");
  writeText(drive.dbDir() / "collection-0.wt", "still in use\n");
  writeText(drive.dbDir() / "journal" / "log.1", "old journal\n");
  // Another process (this test) holds the file as a database would:
  // reading and writing shared, deleting not.
  HANDLE held = ::CreateFileW(
      (drive.dbDir() / "collection-0.wt").wstring().c_str(),
      GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const auto result = runLauncher(drive.exe(), withEnv(drive.environment()));
  ::CloseHandle(held);

  EXPECT_EQ(result.status, 1);
  const auto console = lines(result.output);
  ASSERT_EQ(console.size(), 7u) << result.output;
  EXPECT_EQ(console[3], "");
  EXPECT_EQ(console[4].rfind("ERROR: the database folder is in use: ", 0), 0u)
      << console[4];
  EXPECT_TRUE(console[4].ends_with("db")) << console[4];
  EXPECT_EQ(console[5], "See the logs folder on the drive for details.");
  EXPECT_FALSE(drive.databasePid());
  // Nothing deleted, nothing moved.
  EXPECT_EQ(readText(drive.dbDir() / "collection-0.wt"), "still in use\n");
  EXPECT_EQ(readText(drive.dbDir() / "journal" / "log.1"), "old journal\n");
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(drive.sessionDir()))
    names.push_back(utf8(entry.path().filename()));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"db", "run.lock"}));
}

} // namespace
} // namespace launcher::test
