// Windows: a portable folder so deep that process creation would refuse
// its companions. (POSIX refuses only paths beyond PATH_MAX, longer than a
// launcher can even be started from.)
#include "support/checks.hpp"
#include "support/runs.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace launcher::test {
namespace {

// A drive whose root path has exactly length characters (ASCII), or
// nothing when the fixture can't make one.
std::unique_ptr<PortableDrive> driveWithRootLength(std::size_t length) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::size_t base = utf8(TempDir("launcher-drive").path()).size();
    if (length < base + 2)
      return nullptr;
    // Folders of at most 50 characters, each after its separator.
    std::string folder;
    std::size_t left = length - base - 1;
    while (left > 51) {
      folder += std::string(50, 'd') + "/";
      left -= 51;
    }
    folder += std::string(left, 'e');
    auto drive = std::make_unique<PortableDrive>(folder);
    if (utf8(drive->root()).size() == length)
      return drive;
  }
  return nullptr;
}

// Process creation refuses a program path or working folder beyond the
// system's limit: a drive whose deepest program path is just at it
// starts, one character more fails before anything starts, naming the path.
TEST(LongPaths, AFolderTooDeepToStartFromFailsBeforeAnythingStarts) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  // The database program is the deepest path that the launcher starts.
  const std::size_t below = utf8(PortableDrive().databaseProgram()).size() -
                            utf8(PortableDrive().root()).size();
  for (const std::size_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    const auto drive =
        driveWithRootLength(platform::kMaxSpawnPath - below + extra);
    if (!drive)
      GTEST_SKIP() << "no drive root of the wanted length";
    const std::string program = utf8(drive->databaseProgram().make_preferred());
    ASSERT_EQ(program.size(), platform::kMaxSpawnPath + extra);
    const auto result = runLauncher(drive->exe(), quickFailure(*drive));
    EXPECT_EQ(result.status, 1);
    if (extra == 0) {
      // Both companions started; the quick failure is the server's own.
      EXPECT_TRUE(contains(result.output, "ERROR: Torvanel PLM did not start"))
          << result.output;
      EXPECT_TRUE(drive->databasePid());
      continue;
    }
    EXPECT_TRUE(
        contains(result.output, "\nERROR: the path " + program + " is " +
                                    std::to_string(program.size()) +
                                    " characters long, longer than the " +
                                    std::to_string(platform::kMaxSpawnPath) +
                                    " that this system accepts"))
        << result.output;
    EXPECT_TRUE(contains(result.output, "move the portable folder to a "
                                        "shorter path"));
    EXPECT_FALSE(contains(result.output, "[1/3]")) << result.output;
    EXPECT_FALSE(drive->databasePid());
    EXPECT_FALSE(drive->serverPid());
    EXPECT_FALSE(fs::exists(drive->sessionDir()));
    EXPECT_FALSE(fs::exists(drive->logs() / "database.log"));
  }
}

} // namespace
} // namespace launcher::test
