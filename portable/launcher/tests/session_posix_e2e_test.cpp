// The session folder on POSIX: a start after a hard-killed one or beside a
// failed one still at its prompt, links in
// place of the drive's own folders, no folder for the session at all, and
// read-only folders left in the database folder.
#include "support/checks.hpp"
#include "support/runs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace launcher::test {
namespace {

// Every entry below dir, links not followed: kind, and a file's bytes.
std::map<std::string, std::string> snapshot(const fs::path &dir) {
  // Keyed by the path relative to dir and kept sorted, so two snapshots compare equal whatever
  // order the file system lists its entries in.
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(dir);
       it != fs::recursive_directory_iterator(); ++it) {
    const auto status = it->symlink_status();
    tree[utf8(it->path().lexically_relative(dir))] =
        fs::is_directory(status) ? "folder" : "file " + readText(it->path());
  }
  return tree;
}

// Runs the launcher as an unprivileged user when the tests run as root
// (root writes anywhere); owned: the drive folders that user must own.
// False when that can't be done here.
bool asUnprivileged(RunOptions &options, const PortableDrive &drive,
                    bool ownsTheDrive) {
  // Already an ordinary user, who owns the drive the test made. Only the read-only case needs
  // work: without the write bits on the root, no new folder can be made there.
  if (::geteuid() != 0) {
    if (!ownsTheDrive)
      fs::permissions(drive.root(),
                      fs::perms::owner_write | fs::perms::group_write |
                          fs::perms::others_write,
                      fs::perm_options::remove);
    return true;
  }
  // setpriv gives up root's user, group and supplementary groups before the launcher runs.
  // Otherwise root's rights would override the permissions the tests rely on.
  options.wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                     "--clear-groups"};
  if (!fs::exists(options.wrapper.front()))
    return false;
  // The unprivileged user still has to write its temporary files and the records the tests read,
  // and both folders were made by root.
  fs::permissions(drive.userTemp(), fs::perms::all);
  fs::permissions(drive.records(), fs::perms::all);
  if (ownsTheDrive) {
    const auto own = [](const fs::path &path) {
      // lchown changes a link itself and leaves its target alone.
      return ::lchown(path.c_str(), 65534, 65534) == 0;
    };
    bool owned = own(drive.root());
    // own comes first in the expression, so it is called for every entry even after one has
    // failed.
    for (const auto &entry : fs::recursive_directory_iterator(drive.root()))
      owned = own(entry.path()) && owned;
    return owned;
  }
  // The drive stays root's, which is enough to make it read-only for the other user.
  return true;
}

TEST(SessionFolder, AStartAfterAHardKilledOneNeverMixesFolders) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive;
  auto env = drive.environment();
  // Keeps the first start waiting for its database, so the kill strikes while both are running.
  env["FAKE_DB_MODE"] = "never";
  TempDir out;
  // Declared outside the block because the process is still needed after the first run's object is
  // gone.
  std::optional<long> orphan;
  {
    LauncherRun first(drive.exe(), withEnv(env), out.path() / "first.txt");
    ASSERT_TRUE(first.awaitLine("[1/3]")) << first.output();
    orphan = awaitPid([&drive] { return drive.databasePid(); });
    ASSERT_TRUE(orphan);
    ::kill(static_cast<pid_t>(first.pid()), SIGKILL);
    // Death by a signal is reported the way a shell does it: 128 + 9 = 137.
    EXPECT_EQ(first.wait(), 128 + SIGKILL);
  }
  // The killed start's lock is gone with it; its database ends with it too
  // (or, where the system could not stop it, goes on in its folder: the
  // next start must cope either way).

  LauncherRun second(drive.exe(), withEnv(drive.environment()),
                     out.path() / "second.txt");
  // From here on the facts are only gathered. The second start is stopped and the orphan killed
  // before the first ASSERT, because a failed ASSERT leaves the test at once and would skip that
  // cleanup.
  const bool ready = second.awaitLine("To stop,");
  // Process id and folder contents are read while the second start still runs, since stopping it
  // may change them.
  const auto secondDb = drive.databasePid();
  const auto db = namesIn(drive.dbDir());
  const auto session = namesIn(drive.sessionDir());
  if (ready)
    requestShutdown(readyPort(second.output()));
  const int status = second.wait();
  killProcess(*orphan);
  EXPECT_TRUE(awaitProcessGone(*orphan));

  ASSERT_TRUE(ready) << second.output();
  EXPECT_EQ(status, 0) << second.output();
  // The second start must find the lock free and so never say that it waits for another window.
  EXPECT_EQ(second.output().find("another window"), std::string::npos);
  ASSERT_TRUE(secondDb);
  EXPECT_NE(*secondDb, *orphan);
  // A fresh folder holding only what the new database wrote, and nothing
  // moved aside left behind.
  EXPECT_EQ(db, std::vector<std::string>{"fake-db.lock"});
  // The lock file holds the writer's process id and a line feed, such as "4242\n", which shows
  // that the new database wrote it.
  EXPECT_EQ(readText(drive.dbDir() / "fake-db.lock"),
            std::to_string(*secondDb) + "\n");
  // Beside them, the running start's record of its port.
  EXPECT_EQ(session,
            (std::vector<std::string>{"db", "instance.port", "run.lock"}));
}

TEST(SessionFolder, AFailedStartWaitingForEnterLetsTheNextOneStart) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive;
  TempDir scratch;
  const fs::path input = scratch.path() / "input";
  ASSERT_EQ(::mkfifo(utf8(input).c_str(), 0600), 0);
  auto failing = withEnv(drive.environment());
  // The server gives up at once, which makes the first start fail and stop at its prompt.
  failing.env["FAKE_SERVER_MODE"] = "exit";
  // Handed over in the environment, so the path needs no quoting inside the shell command.
  failing.env["HELD_INPUT"] = utf8(input);
  // Open for reading and writing: the prompt waits, and never sees an end.
  failing.wrapper = {"/bin/sh", "-c", "exec \"$0\" 0<>\"$HELD_INPUT\""};
  // The shell takes the launcher's path, which follows the command text, as $0. Since exec
  // replaces the shell, first.pid() is the launcher itself, and the checks and the kill below
  // reach the right process.
  LauncherRun first(drive.exe(), failing, scratch.path() / "first.txt");
  ASSERT_TRUE(first.awaitLine("Press Enter")) << first.output();

  LauncherRun second(drive.exe(), withEnv(drive.environment()),
                     scratch.path() / "second.txt");
  const bool ready = second.awaitLine("To stop,");
  if (ready)
    requestShutdown(readyPort(second.output()));
  const int status = second.wait();
  // Noted before the kill. It shows that the first start sat at its prompt during the whole run of
  // the second, so the lock was not freed merely by its exit.
  const bool firstStillWaits = !processGone(first.pid());
  // No Enter will ever come through the pipe, so the first start can only be ended from outside.
  killProcess(first.pid());
  first.wait();

  ASSERT_TRUE(ready) << second.output();
  EXPECT_EQ(status, 0) << second.output();
  EXPECT_EQ(second.output().find("another window"), std::string::npos)
      << second.output();
  EXPECT_TRUE(firstStillWaits) << first.output();
}

TEST(SessionFolder, LinkedLogsAndSessionDataAreNeverUsed) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive;
  TempDir elsewhere;
  const fs::path data = elsewhere.path() / "data";
  const fs::path notes = elsewhere.path() / "notes";
  // These names match what a start handles in its own folder: a database folder, one that looks
  // moved aside, and a lock file. Following the link would therefore clear, delete or lock someone
  // else's data.
  fs::create_directories(data / "db" / "journal");
  writeText(data / "db" / "collection-0.wt", "someone's collection\n");
  writeText(data / "db" / "journal" / "log.1", "someone's journal\n");
  fs::create_directories(data / "db.old-1");
  writeText(data / "db.old-1" / "kept.txt", "looks moved aside\n");
  writeText(data / "run.lock", "not a lock of ours\n");
  fs::create_directories(notes);
  writeText(notes / "launcher.log", "someone's log\n");
  writeText(notes / "database.log", "another\n");
  fs::create_directory_symlink(data, drive.sessionDir());
  fs::create_directory_symlink(notes, drive.logs());
  // Taken once everything is in place and before the launcher runs, as the state to compare with
  // afterwards.
  const auto before = snapshot(elsewhere.path());

  TempDir out;
  LauncherRun run(drive.exe(), withEnv(drive.environment()),
                  out.path() / "console.txt");
  const bool ready = run.awaitLine("To stop,");
  if (ready)
    requestShutdown(readyPort(run.output()));
  EXPECT_EQ(run.wait(), 0) << run.output();
  ASSERT_TRUE(ready) << run.output();

  // Compares names and contents, so an added file, a deleted one or a line appended to a log would
  // each show.
  EXPECT_EQ(snapshot(elsewhere.path()), before);
  // The links must stay links, neither removed nor replaced by real folders.
  EXPECT_TRUE(fs::is_symlink(drive.sessionDir()));
  EXPECT_TRUE(fs::is_symlink(drive.logs()));
  // Both went to the private temporary folder instead, and the start says
  // why and where.
  const fs::path privateTemp =
      drive.userTemp() / ("torvanel-" + std::to_string(::geteuid()));
  const auto console = lines(run.output());
  // The next check builds a range that ends at the sixth line, so the console must have at least
  // six.
  ASSERT_GE(console.size(), 6u) << run.output();
  EXPECT_EQ(std::vector<std::string>(console.begin() + 3, console.begin() + 6),
            (std::vector<std::string>{
                "The drive's logs folder is a link, which is never followed; "
                "using a temporary folder for this session.",
                "The drive's session-data folder is a link, which is never "
                "followed; using a temporary folder for this session.",
                "Logs and session data of this run are kept in " +
                    utf8(privateTemp) + "."}));
  EXPECT_TRUE(
      fs::exists(privateTemp / "TorvanelPLM-session" / "db" / "fake-db.lock"));
  // The log in the temporary folder must hold the whole console output, including the lines
  // written before its place was settled.
  EXPECT_EQ(readText(privateTemp / "TorvanelPLM-logs" / "launcher.log"),
            run.output());
}

TEST(SessionFolder, ReadOnlyDriveAndNoTemporaryFolderFailsBeforeAnyStart) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive;
  auto options = withEnv(drive.environment());
  // A plain file named as the temporary folder: nothing can be created below it.
  writeText(drive.userTemp() / "blocked", "");
  // All three variables are pointed at the file, so none of them offers another folder.
  for (const char *name : {"TMPDIR", "TMP", "TEMP"})
    options.env[name] = utf8(drive.userTemp() / "blocked");
  if (!asUnprivileged(options, drive, false))
    GTEST_SKIP() << "setpriv is needed to run as an unprivileged user";
  const auto result = runLauncher(drive.exe(), options);
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(result.timedOut);
  const auto console = lines(result.output);
  // The exact count matters as much as the text: three opening lines, one notice for each folder,
  // a blank line, the error, the missing log and the prompt. A line about starting a database
  // would make it more than nine.
  ASSERT_EQ(console.size(), 9u) << result.output;
  EXPECT_EQ(console[3],
            "The drive's logs folder can't be written (mkdir " +
                utf8(drive.logs()) +
                ": Permission denied); the temporary folder can't take the "
                "logs either.");
  EXPECT_EQ(console[4],
            "The drive's session-data folder can't be written (mkdir " +
                utf8(drive.sessionDir()) +
                ": Permission denied); the temporary folder can't take this "
                "session's data either (no temporary folder is usable).");
  EXPECT_EQ(console[5], "");
  EXPECT_EQ(console[6], "ERROR: no folder can hold this session's data: "
                        "neither the drive nor the temporary folder can be "
                        "written");
  EXPECT_EQ(console[7], "No log of this run could be written.");
  EXPECT_EQ(console[8], "Press Enter to close this window.");
  // The start has to give up before it launches anything: neither process exists, and no session
  // folder was made.
  EXPECT_FALSE(drive.databasePid());
  EXPECT_FALSE(drive.serverPid());
  EXPECT_FALSE(fs::exists(drive.sessionDir()));
}

TEST(SessionFolder, LogsInTheTemporaryFolderAreNamedOnFailure) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive;
  writeText(drive.logs(), ""); // a file where the folder should be
  auto options = withEnv(drive.environment());
  // A failure is needed, because the line naming the log folder belongs to the closing lines of a
  // failed start.
  options.env["FAKE_SERVER_MODE"] = "exit";
  const auto result = runLauncher(drive.exe(), options);
  EXPECT_EQ(result.status, 1);
  const auto console = lines(result.output);
  ASSERT_GE(console.size(), 3u) << result.output;
  const fs::path tempLogs = drive.userTemp() /
                            ("torvanel-" + std::to_string(::geteuid())) /
                            "TorvanelPLM-logs";
  // Counted from the end, as the number of lines before it is not fixed here.
  EXPECT_EQ(console[console.size() - 2],
            "See " + utf8(tempLogs) + " for details.");
  EXPECT_TRUE(fs::exists(tempLogs / "server.log"));
}

TEST(SessionFolder, ReadOnlyFoldersLeftInTheDatabaseFolderAreRemoved) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive;
  fs::create_directories(drive.dbDir() / "kept" / "locked");
  fs::create_directories(drive.dbDir() / "open");
  writeText(drive.dbDir() / "kept" / "collection-0.wt", "old");
  writeText(drive.dbDir() / "kept" / "locked" / "journal.1", "old");
  writeText(drive.dbDir() / "open" / "index-1.wt", "old");
  auto options = withEnv(drive.environment());
  options.env["FAKE_SERVER_MODE"] = "exit";
  // Called once the old files exist, since it hands over only what it finds at that moment, and
  // before the modes are cut down.
  if (!asUnprivileged(options, drive, true))
    GTEST_SKIP() << "cannot run as an unprivileged user owning the drive";
  // Read-only to their owner: no entry can be removed from them as is.
  fs::permissions(drive.dbDir() / "kept" / "locked", fs::perms::none);
  // Read and search rights let the owner list the folder, but removing an entry needs write
  // permission on the folder holding it. The launcher has to give itself that right first; locked
  // can't even be listed until then.
  fs::permissions(drive.dbDir() / "kept",
                  fs::perms::owner_read | fs::perms::owner_exec);
  fs::permissions(drive.dbDir() / "open",
                  fs::perms::owner_read | fs::perms::owner_exec |
                      fs::perms::others_read | fs::perms::others_exec);

  const auto result = runLauncher(drive.exe(), options);
  // The status comes from the server's planned exit, not from the folders. That the old data was
  // cleared shows in the checks below.
  EXPECT_EQ(result.status, 1);
  ASSERT_NE(result.output.find("[1/3] Starting local database..."),
            std::string::npos)
      << result.output;
  // The old entries are gone at every depth, and only the new database's file is there.
  EXPECT_EQ(namesIn(drive.dbDir()), std::vector<std::string>{"fake-db.lock"});
  // No folder moved aside remains, and no instance.port either, as this start never became ready.
  EXPECT_EQ(namesIn(drive.sessionDir()),
            (std::vector<std::string>{"db", "run.lock"}));
}

} // namespace
} // namespace launcher::test
