// The drive and the session folders on POSIX: a read-only drive and a
// planted private temporary folder. (The console events, as signals, are in
// the endings matrix: endings_posix_e2e_test.cpp; links in the drive's
// folders in data_safety_posix_e2e_test.cpp and session_posix_e2e_test.cpp.)
#include "support/runs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

namespace launcher::test {
namespace {

RunOptions optionsFor(const PortableDrive &drive) {
  RunOptions options;
  options.env = drive.environment();
  options.timeout = std::chrono::seconds(60);
  return options;
}

TEST(ReadOnlyDrive, LogsAndSessionMoveToThePrivateTemporaryFolder) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive;
  auto options = optionsFor(drive);
  options.env["FAKE_SERVER_MODE"] = "exit";
  uid_t uid = ::geteuid();
  if (uid == 0) {
    // Root writes anywhere: run as nobody, for whom the drive is read-only.
    uid = 65534;
    options.wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                       "--clear-groups"};
    if (!fs::exists(options.wrapper.front()))
      GTEST_SKIP() << "setpriv is needed to run as an unprivileged user";
    fs::permissions(drive.userTemp(), fs::perms::all);
    fs::permissions(drive.records(), fs::perms::all);
  } else {
    fs::permissions(drive.root(),
                    fs::perms::owner_write | fs::perms::group_write |
                        fs::perms::others_write,
                    fs::perm_options::remove);
  }
  const auto result = runLauncher(drive.exe(), options);
  EXPECT_EQ(result.status, 1);
  const auto console = lines(result.output);
  ASSERT_GE(console.size(), 5u) << result.output;
  EXPECT_EQ(console[2], "Drive folder: " + utf8(drive.root()));
  EXPECT_EQ(console[3],
            "Drive is read-only; using a temporary folder for this session.");
  EXPECT_EQ(std::count(console.begin(), console.end(), console[3]), 1);
  const fs::path privateTemp =
      drive.userTemp() / ("torvanel-" + std::to_string(uid));
  EXPECT_EQ(fs::status(privateTemp).permissions() & fs::perms::all,
            fs::perms::owner_all);
  EXPECT_EQ(readText(privateTemp / "TorvanelPLM-logs" / "launcher.log"),
            result.output);
  EXPECT_TRUE(
      fs::exists(privateTemp / "TorvanelPLM-session" / "db" / "fake-db.lock"));
  EXPECT_FALSE(fs::exists(drive.logs()));
  EXPECT_FALSE(fs::exists(drive.sessionDir()));
}

TEST(TemporaryFolder, APlantedLinkIsNeverUsed) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive;
  writeText(drive.logs(), "");
  TempDir elsewhere;
  // Someone else made the private folder's name a link to their folder.
  fs::create_directory_symlink(elsewhere.path(),
                               drive.userTemp() /
                                   ("torvanel-" + std::to_string(::geteuid())));
  auto options = optionsFor(drive);
  options.env["FAKE_SERVER_MODE"] = "exit";
  const auto result = runLauncher(drive.exe(), options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(lines(result.output).front(), "Torvanel PLM Portable");
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

} // namespace
} // namespace launcher::test
