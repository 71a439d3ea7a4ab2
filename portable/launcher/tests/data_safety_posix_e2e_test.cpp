// What a run may change: its own folders on the drive and nothing else.
// Links planted in those folders never lead a write or a delete outside,
// and everything else of the drive stays as it was, byte for byte.
#include "support/checks.hpp"
#include "support/runs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace launcher::test {
namespace {

// Every entry below a folder, links not followed: kind, permission bits,
// the bytes of a file, the target of a link.
using Tree = std::map<std::string, std::string>;

Tree snapshot(const fs::path &dir, const std::vector<std::string> &skip = {}) {
  Tree tree;
  if (!fs::exists(fs::symlink_status(dir)))
    return tree;
  for (auto it = fs::recursive_directory_iterator(dir);
       it != fs::recursive_directory_iterator(); ++it) {
    const fs::path relative = it->path().lexically_relative(dir);
    if (std::find(skip.begin(), skip.end(), utf8(*relative.begin())) !=
        skip.end()) {
      it.disable_recursion_pending();
      continue;
    }
    const auto status = it->symlink_status();
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o",
                  static_cast<unsigned>(status.permissions()));
    std::string entry = mode;
    if (fs::is_symlink(status))
      entry += " link " + utf8(fs::read_symlink(it->path()));
    else if (fs::is_directory(status))
      entry += " folder";
    else
      entry += " file " + readText(it->path());
    tree[utf8(relative)] = entry;
  }
  return tree;
}

std::uintmax_t bytesIn(const fs::path &dir) {
  std::uintmax_t total = 0;
  for (const auto &entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file() && !entry.is_symlink())
      total += entry.file_size();
  return total;
}

// A folder of someone's data: binary content, a nested folder, a read-only
// file and an executable one.
void fillOutside(const fs::path &outside) {
  fs::create_directories(outside / "deep" / "deeper");
  std::string binary;
  for (int i = 0; i < 4096; ++i)
    binary += static_cast<char>((i * 37) & 0xff);
  writeText(outside / "precious.bin", binary);
  writeText(outside / "deep" / "more.txt", "and me\n");
  writeText(outside / "deep" / "deeper" / "read-only.txt", "locked\n");
  fs::permissions(outside / "deep" / "deeper" / "read-only.txt",
                  fs::perms::owner_read | fs::perms::group_read);
  writeText(outside / "run.sh", "#!/bin/sh\n");
  fs::permissions(outside / "run.sh", fs::perms::owner_all);
}

// A start that reaches "Ready" and ends through the page's Shut Down.
void fullRun(const PortableDrive &drive) {
  TempDir out;
  LauncherRun run(drive.exe(), withEnv(drive.environment()),
                  out.path() / "console.txt");
  ASSERT_TRUE(run.awaitLine("To stop,")) << run.output();
  ASSERT_TRUE(requestShutdown(readyPort(run.output())));
  EXPECT_EQ(run.wait(), 0) << run.output();
  for (const auto pid : {drive.databasePid(), drive.serverPid()}) {
    ASSERT_TRUE(pid);
    EXPECT_TRUE(awaitProcessGone(*pid)) << *pid << " left running";
  }
}

TEST(LinksInTheDatabaseFolder, AFullRunLeavesTheirTargetsByteForByte) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  struct Case {
    const char *name;
    void (*plant)(const fs::path &db, const fs::path &outside);
  };
  const Case cases[] = {
      {"links inside the folder",
       [](const fs::path &db, const fs::path &outside) {
         fs::create_directories(db / "journal");
         writeText(db / "journal" / "old.wt", "leftover");
         fs::create_directory_symlink(outside, db / "journal" / "to-folder");
         fs::create_symlink(outside / "precious.bin", db / "to-file");
         fs::create_symlink(outside / "missing", db / "dangling");
         fs::create_directory_symlink(db, db / "journal" / "loop");
         fs::create_directory_symlink(outside / "deep", db / "to-deep");
       }},
      {"the folder itself a link",
       [](const fs::path &db, const fs::path &outside) {
         fs::create_directories(db.parent_path());
         fs::create_directory_symlink(outside, db);
       }},
  };
  std::uintmax_t kept = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SKIP_UNLESS_APP_PORTS_QUIET();
    TempDir elsewhere;
    const fs::path outside = elsewhere.path() / "someone's data";
    fillOutside(outside);
    PortableDrive drive;
    c.plant(drive.dbDir(), outside);
    const Tree before = snapshot(outside);
    ASSERT_FALSE(before.empty());

    fullRun(drive);

    EXPECT_EQ(snapshot(outside), before);
    // The run's database lived in a real folder of the drive.
    EXPECT_FALSE(fs::is_symlink(drive.dbDir()));
    EXPECT_TRUE(fs::exists(drive.dbDir() / "fake-db.lock"));
    EXPECT_EQ(snapshot(drive.dbDir()).size(), 1u);
    kept += bytesIn(outside);
  }
  std::printf("links in the database folder: %ju bytes outside kept, 0 lost\n",
              kept);
}

// A folder below /dev/shm (a file system of its own, mostly), removed at
// the end.
struct SharedMemoryDir {
  fs::path path;
  SharedMemoryDir()
      : path(fs::path("/dev/shm") /
             ("launcher-test-" + std::to_string(::getpid()))) {
    fs::create_directories(path);
  }
  ~SharedMemoryDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

TEST(MountsInTheDatabaseFolder, TheResetKeepsEveryByteOfThem) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  if (::geteuid() != 0 || !fs::exists("/usr/bin/unshare") ||
      !fs::exists("/usr/bin/mount"))
    GTEST_SKIP() << "a mount namespace of the run needs root, unshare and "
                    "mount";
  struct Case {
    const char *name;
    bool otherFileSystem; // else a folder of the drive's own file system
  };
  const Case cases[] = {
      {"a bind mount of a folder of the same file system", false},
      {"a bind mount of a folder of another file system", true},
  };
  std::uintmax_t kept = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SKIP_UNLESS_APP_PORTS_QUIET();
    TempDir elsewhere;
    SharedMemoryDir shared;
    const fs::path outside =
        (c.otherFileSystem ? shared.path : elsewhere.path()) / "mounted data";
    fillOutside(outside);
    PortableDrive drive;
    if (c.otherFileSystem) {
      struct stat drivesOwn {};
      struct stat theirs {};
      ASSERT_EQ(::stat(utf8(drive.root()).c_str(), &drivesOwn), 0);
      ASSERT_EQ(::stat(utf8(outside).c_str(), &theirs), 0);
      if (drivesOwn.st_dev == theirs.st_dev)
        GTEST_SKIP() << "/dev/shm is on the drive's file system here";
    }
    const fs::path mountPoint = drive.dbDir() / "journal" / "mounted";
    fs::create_directories(mountPoint);
    writeText(drive.dbDir() / "journal" / "old.wt", "leftover");
    const Tree before = snapshot(outside);
    ASSERT_FALSE(before.empty());

    // The mount exists for the run only: in a mount namespace of its own,
    // gone with its last process.
    auto options = withEnv(drive.environment());
    options.wrapper = {"/usr/bin/unshare",
                       "-m",
                       "--propagation",
                       "private",
                       "/bin/sh",
                       "-c",
                       "/usr/bin/mount --bind \"$1\" \"$2\" || exit 125; "
                       "shift 2; exec \"$@\"",
                       "sh",
                       utf8(outside),
                       utf8(mountPoint)};
    TempDir out;
    LauncherRun run(drive.exe(), options, out.path() / "console.txt");
    ASSERT_TRUE(run.awaitLine("To stop,")) << run.output();
    ASSERT_TRUE(requestShutdown(readyPort(run.output())));
    EXPECT_EQ(run.wait(), 0) << run.output();

    const Tree after = snapshot(outside);
    EXPECT_TRUE(after == before)
        << before.size() << " entries before, " << after.size() << " after";
    EXPECT_EQ(snapshot(drive.dbDir()).size(), 1u);
    // The moved-aside tree keeps the mount point, and only what led to it.
    std::vector<fs::path> movedAside;
    for (const auto &entry : fs::directory_iterator(drive.sessionDir()))
      if (utf8(entry.path().filename()).starts_with("db.old-"))
        movedAside.push_back(entry.path());
    ASSERT_EQ(movedAside.size(), 1u);
    EXPECT_TRUE(fs::is_directory(movedAside[0] / "journal" / "mounted"));
    EXPECT_FALSE(fs::exists(movedAside[0] / "journal" / "old.wt"));
    kept += bytesIn(outside);
  }
  std::printf("mounts in the database folder: %ju bytes kept, 0 lost\n", kept);
}

TEST(PlantedLinks, NoFileOfTheRunIsWrittenThroughALink) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  // A link where the run creates a file of its own, pointing at a file of
  // someone else's: opening it for writing must not empty that file.
  const char *const names[] = {"logs/launcher.log", "logs/database.log",
                               "logs/server.log", "logs/.write-test",
                               "session-data/.write-test"};
  for (const char *name : names) {
    SCOPED_TRACE(name);
    SKIP_UNLESS_APP_PORTS_QUIET();
    TempDir elsewhere;
    const fs::path target = elsewhere.path() / "notes.txt";
    writeText(target, "someone's notes\n");
    PortableDrive drive;
    const fs::path link = drive.root() / name;
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);

    auto options = withEnv(drive.environment());
    options.env["FAKE_SERVER_MODE"] = "exit";
    const auto result = runLauncher(drive.exe(), options);
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_EQ(lines(result.output).front(), "Torvanel PLM Portable");
    EXPECT_EQ(readText(target), "someone's notes\n");
    if (link.parent_path() == drive.logs() &&
        link.filename().string().ends_with(".log")) {
      // Taken for an earlier run's log: moved as itself to that run's
      // folder, and this run's log is a file of its own.
      const auto earlier = runFolders(drive.logs());
      ASSERT_EQ(earlier.size(), 1u);
      EXPECT_TRUE(fs::is_symlink(drive.logs() / earlier[0] / link.filename()));
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
    } else {
      EXPECT_TRUE(fs::is_symlink(link));
    }
  }
}

TEST(DriveTree, ARunWritesOnlyInLogsAndSessionData) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive;
  writeText(drive.root() / "README.txt", "portable edition\n");
  fs::create_directories(drive.root() / "app" / "static");
  writeText(drive.root() / "app" / "static" / "page.html", "<p>hi</p>\n");
  const std::vector<std::string> own = {"logs", "session-data"};
  const Tree driveBefore = snapshot(drive.root(), own);
  const Tree tempBefore = snapshot(drive.userTemp());

  fullRun(drive);

  EXPECT_EQ(snapshot(drive.root(), own), driveBefore);
  EXPECT_TRUE(fs::is_directory(drive.logs()));
  EXPECT_TRUE(fs::is_directory(drive.dbDir()));
  // On a writable drive the user's temporary folder is not even asked for.
  EXPECT_EQ(snapshot(drive.userTemp()), tempBefore);
  std::printf("drive tree: %zu entries outside logs/ and session-data/ "
              "unchanged\n",
              driveBefore.size());
}

} // namespace
} // namespace launcher::test
