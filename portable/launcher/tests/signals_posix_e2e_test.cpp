// POSIX stand-ins for the console events, the read-only drive and a link
// planted as the private temporary folder.
#include "support/runs.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace launcher::test {
namespace {

// The runs in this file start from these options and then add their own FAKE_ variables to the
// returned copy. The 60-second limit is what the signal test later checks with timedOut().
RunOptions optionsFor(const PortableDrive &drive) {
  RunOptions options;
  options.env = drive.environment();
  options.timeout = std::chrono::seconds(60);
  return options;
}

// Looks up to 500 times with 20 ms between looks, so it gives up after about 10 seconds. The last
// look after the loop supplies the result, so a file that appears during the final pause still
// counts.
bool awaitFile(const fs::path &path) {
  for (int i = 0; i < 500 && !fs::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return fs::exists(path);
}

TEST(ConsoleEvents, EverySignalStopsBothChildrenWithStatusZero) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  struct Case {
    const char *name;
    int signal;
    bool whileStarting; // during the readiness wait rather than running
  };
  const Case cases[] = {
      {"Ctrl+C during the readiness wait", SIGINT, true},
      {"termination during the readiness wait", SIGTERM, true},
      {"Ctrl+C while running", SIGINT, false},
      {"termination while running", SIGTERM, false},
      {"terminal closed while running", SIGHUP, false},
  };
  // Each case gets a new drive, so the process ids and the console file of one case can't satisfy
  // the checks of the next.
  for (const auto &c : cases) {
    PortableDrive drive;
    auto options = optionsFor(drive);
    // A server that answers only 503 never becomes ready, which holds the launcher in its
    // readiness wait until the signal arrives.
    if (c.whileStarting)
      options.env["FAKE_STATUSES"] = "503";
    TempDir out;
    LauncherRun run(drive.exe(), options, out.path() / "console.txt");
    if (c.whileStarting) {
      ASSERT_TRUE(run.awaitLine("[2/3]")) << c.name;
      // The step line alone doesn't prove that a server exists. Its pid file does, so the signal
      // meets two running children and not just the database.
      ASSERT_TRUE(awaitFile(drive.records() / "server.pid")) << c.name;
      // Let the readiness wait ask at least once.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    } else {
      ASSERT_TRUE(run.awaitLine("To stop,")) << c.name << run.output();
    }
    // A positive pid signals the launcher alone and not its process group, so the children can
    // only end because the launcher ended.
    ASSERT_EQ(::kill(static_cast<pid_t>(run.pid()), c.signal), 0);
    // Zero means the launcher caught the signal and left by its own exit. Death by the signal
    // would show as 128 plus its number, as in the next test.
    EXPECT_EQ(run.wait(), 0) << c.name;
    EXPECT_FALSE(run.timedOut()) << c.name;
    const auto console = lines(run.output());
    // A stop by signal is neither a failure nor a Shut Down from the page, so neither closing text
    // may appear. The last console line must still be the one printed before the signal.
    EXPECT_EQ(run.output().find("ERROR"), std::string::npos) << c.name;
    EXPECT_EQ(run.output().find("stopped."), std::string::npos) << c.name;
    EXPECT_EQ(console.back(), c.whileStarting
                                  ? "[2/3] Loading demo data and starting "
                                    "Torvanel PLM..."
                                  : "To stop, click Shut Down in the browser "
                                    "page or close this window.")
        << c.name;
    for (const auto pid : {drive.databasePid(), drive.serverPid()}) {
      // The pid is optional and is dereferenced in the next check, so a missing record has to end
      // the test here.
      ASSERT_TRUE(pid) << c.name;
      EXPECT_TRUE(awaitProcessGone(*pid)) << c.name << ": " << *pid << " left";
    }
  }
}

TEST(ConsoleEvents, BeforeTheHandlingIsInstalledTheDefaultEndsTheLauncher) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive;
  auto options = optionsFor(drive);
  // A database that never listens keeps the launcher at step 1, which is the stretch this test
  // wants to interrupt.
  options.env["FAKE_DB_MODE"] = "never";
  TempDir out;
  LauncherRun run(drive.exe(), options, out.path() / "console.txt");
  ASSERT_TRUE(run.awaitLine("[1/3]"));
  ASSERT_TRUE(awaitFile(drive.records() / "db.pid"));
  ASSERT_EQ(::kill(static_cast<pid_t>(run.pid()), SIGTERM), 0);
  // Killed by the signal itself: no status of the launcher's own.
  EXPECT_EQ(run.wait(), 128 + SIGTERM);
  // The database, which the signal did not reach, ends with the launcher.
  const auto db = drive.databasePid();
  ASSERT_TRUE(db);
  EXPECT_TRUE(awaitProcessGone(*db));
}

TEST(ReadOnlyDrive, LogsAndSessionMoveToThePrivateTemporaryFolder) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive;
  auto options = optionsFor(drive);
  // The server exits during start-up, so the run fails and ends by itself with status 1. The
  // folders can then be examined without a signal or a shutdown request.
  options.env["FAKE_SERVER_MODE"] = "exit";
  uid_t uid = ::geteuid();
  if (uid == 0) {
    // Root writes anywhere: run as nobody, for whom the drive is read-only.
    uid = 65534;
    // The user id must equal the one assigned to uid above, because the private folder's expected
    // name is built from it: torvanel-65534. Clearing the groups keeps root's supplementary groups
    // from still granting write access.
    options.wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                       "--clear-groups"};
    if (!fs::exists(options.wrapper.front()))
      GTEST_SKIP() << "setpriv is needed to run as an unprivileged user";
    // The unprivileged user still has to create its private folder in the temporary folder, and
    // the fake companions have to write their records.
    fs::permissions(drive.userTemp(), fs::perms::all);
    fs::permissions(drive.records(), fs::perms::all);
  } else {
    // Only the root folder itself loses its write bits, as the change isn't recursive. That is
    // enough to keep new entries such as the logs and session folders from being created in it.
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
  // Logs and session both move, yet the notice may be printed just once.
  EXPECT_EQ(std::count(console.begin(), console.end(), console[3]), 1);
  const fs::path privateTemp =
      drive.userTemp() / ("torvanel-" + std::to_string(uid));
  // The mask leaves only the read, write and execute bits, which must be exactly 0700: nobody but
  // the owner may enter the folder.
  EXPECT_EQ(fs::status(privateTemp).permissions() & fs::perms::all,
            fs::perms::owner_all);
  EXPECT_EQ(readText(privateTemp / "TorvanelPLM-logs" / "launcher.log"),
            result.output);
  // The lock file is written by the fake database, so it shows that the database really ran in the
  // moved folder.
  EXPECT_TRUE(
      fs::exists(privateTemp / "TorvanelPLM-session" / "db" / "fake-db.lock"));
  EXPECT_FALSE(fs::exists(drive.logs()));
  EXPECT_FALSE(fs::exists(drive.sessionDir()));
}

TEST(TemporaryFolder, APlantedLinkIsNeverUsed) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive;
  // A plain file in place of the logs folder makes the drive unusable for logs and sends the
  // launcher to the temporary folder, where the link is waiting.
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
  // Had the launcher followed the link, its logs would have landed in this folder.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

} // namespace
} // namespace launcher::test
