// The run lock where it can't be had as usual (POSIX): a read-only lock
// file of the user's own, and a file system without file locks.
#include "support/checks.hpp"
#include "support/runs.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace launcher::test {
namespace {

// Gives the user uid everything below (and at) path, links as themselves.
void handOver(const fs::path &path, uid_t uid) {
  ASSERT_EQ(::lchown(utf8(path).c_str(), uid, uid), 0) << utf8(path);
  for (const auto &entry : fs::recursive_directory_iterator(path))
    ASSERT_EQ(::lchown(utf8(entry.path()).c_str(), uid, uid), 0)
        << utf8(entry.path());
}

TEST(RunLock, AReadOnlyLockFileOfTheUsersOwnStillLocks) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive;
  const fs::path lockFile = drive.sessionDir() / "run.lock";
  fs::create_directories(drive.sessionDir());
  writeText(lockFile, "");
  ASSERT_EQ(::chmod(utf8(lockFile).c_str(), 0400), 0);
  auto options = withEnv(drive.environment());
  if (::geteuid() == 0) {
    // Root opens any file for writing: run as a user of its own, for whom
    // the read-only file is one.
    if (!fs::exists("/usr/bin/setpriv"))
      GTEST_SKIP() << "setpriv is needed to run as an unprivileged user";
    const uid_t uid = 61000 + static_cast<uid_t>(::getpid() % 3000);
    const std::string id = std::to_string(uid);
    options.wrapper = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
                       "--clear-groups"};
    for (const auto &dir : {drive.root(), drive.userTemp(), drive.records()})
      handOver(dir, uid);
  }
  TempDir out;
  LauncherRun run(drive.exe(), options, out.path() / "console.txt");
  ASSERT_TRUE(run.awaitLine("To stop,")) << run.output();
  EXPECT_EQ(lines(run.output()), readyLines(drive, 8765));
  // Held by the run: no one else takes it.
  const auto other = platform::tryLockFile(utf8(lockFile));
  ASSERT_TRUE(other) << other.error().text;
  EXPECT_EQ(other->state, platform::FileLock::State::Busy);
  ASSERT_TRUE(requestShutdown(8765));
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(fs::status(lockFile).permissions() & fs::perms::all,
            fs::perms::owner_read);
}

TEST(RunLock, AFileSystemWithoutLocksLetsTheStartGoOnAndSaysSo) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive;
  auto options = withEnv(drive.environment());
  options.wrapper = {NO_FILE_LOCKS_EXE};
  TempDir out;
  LauncherRun run(drive.exe(), options, out.path() / "console.txt");
  if (!run.awaitLine("To stop,")) {
    if (run.wait() == 125)
      GTEST_SKIP() << "no seccomp filter here: " << run.output();
    FAIL() << run.output();
  }
  auto expected = readyLines(drive, 8765);
  expected.insert(expected.begin() + 3,
                  "This drive does not support file locks; two starts at "
                  "once are not guarded here.");
  EXPECT_EQ(lines(run.output()), expected);
  ASSERT_TRUE(requestShutdown(8765));
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(lines(run.output()).back(), "Torvanel PLM stopped.");
}

} // namespace
} // namespace launcher::test
