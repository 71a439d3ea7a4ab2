// Tests of the POSIX platform layer (POSIX builds only).
#include "platform.hpp"
#include "platform/posix/internals.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Every kill() of this program passes here on its way to the system, so that
// a test can watch one process id: a signal to it after it was reaped would
// reach whichever process has the id by then.
std::atomic<pid_t> watchedPid{0};
std::atomic<int> signalsAfterReaping{0};

} // namespace

extern "C" int kill(pid_t pid, int signal) noexcept {
  if (pid > 0 && pid == watchedPid.load()) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info,
                 WEXITED | WNOHANG | WNOWAIT) != 0 &&
        errno == ECHILD)
      ++signalsAfterReaping;
  }
  return static_cast<int>(::syscall(SYS_kill, pid, signal));
}

namespace launcher::test {
namespace {

platform::Command command(std::string program, std::vector<std::string> args) {
  return platform::Command{std::move(program), std::move(args), "",
                           platform::environment(), false};
}

// ---------------------------------------------------------------------------
// Processes

platform::Command companion(std::string program,
                            std::vector<std::string> args) {
  auto c = command(std::move(program), std::move(args));
  c.role = platform::Role::Companion;
  return c;
}

// Companions are started with fork and exec, every other child with
// posix_spawn: both give the same start.
const platform::Role kRoles[] = {platform::Role::Plain,
                                 platform::Role::Companion};

const char *roleName(platform::Role role) {
  return role == platform::Role::Companion ? "companion" : "plain";
}

TEST(Errors, KindsOfTheNumbersThatChooseTheFallbackWords) {
  EXPECT_EQ(platform::posix::errorKindOf(EROFS), platform::ErrorKind::ReadOnly);
  EXPECT_EQ(platform::posix::errorKindOf(ENOSPC), platform::ErrorKind::Full);
  EXPECT_EQ(platform::posix::errorKindOf(EDQUOT), platform::ErrorKind::Full);
  EXPECT_EQ(platform::posix::errorKindOf(EACCES), platform::ErrorKind::Other);
  EXPECT_EQ(platform::posix::errorKindOf(EPERM), platform::ErrorKind::Other);
  EXPECT_EQ(platform::posix::systemError("mkdir /d/logs", EROFS).kind,
            platform::ErrorKind::ReadOnly);
}

TEST(Spawn, TheChildInheritsNoOtherDescriptor) {
  for (const auto role : kRoles) {
    SCOPED_TRACE(roleName(role));
    TempDir temp;
    // Descriptors without close-on-exec, as a launcher started by a careless
    // parent holds them: one at the next free number and one far above.
    const int low = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(low, 0);
    const int high = ::fcntl(low, F_DUPFD, 200);
    ASSERT_GE(high, 200);
    const fs::path listing = temp.path() / "fds.txt";
    auto output = platform::createTruncate(utf8(listing), 0600);
    ASSERT_TRUE(output) << output.error().text;

    auto lister = command("/bin/ls", {"/proc/self/fd"});
    lister.role = role;
    auto child = platform::spawn(lister, &*output);
    ::close(low);
    ::close(high);
    ASSERT_TRUE(child) << child.error().text;
    EXPECT_EQ(child->wait(), 0);

    // Standard input, output and error, and the folder that ls reads.
    const auto fds = lines(readText(listing));
    ASSERT_EQ(fds.size(), 4u) << readText(listing);
    EXPECT_EQ(fds[0], "0");
    EXPECT_EQ(fds[1], "1");
    EXPECT_EQ(fds[2], "2");
  }
}

// A signal set of /proc/self/status as the child saw it ("SigIgn" and so
// on), bit n - 1 standing for signal n.
unsigned long long signalSet(const std::string &text, const std::string &name) {
  for (const auto &line : lines(text))
    if (line.rfind(name + ":", 0) == 0)
      return std::stoull(line.substr(name.size() + 1), nullptr, 16);
  return ~0ULL;
}

constexpr unsigned long long bit(int signal) { return 1ULL << (signal - 1); }

TEST(Spawn, EveryChildStartsTheSameWay) {
  // The launcher's own signal handling as it is while companions start:
  // SIGPIPE ignored by the layer, a console signal blocked and one ignored.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigset_t previous;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &before), 0);
  for (const auto role : kRoles) {
    SCOPED_TRACE(roleName(role));
    TempDir temp;
    const fs::path report = temp.path() / "report.txt";
    auto output = platform::createTruncate(utf8(report), 0600);
    ASSERT_TRUE(output);
    auto shell =
        command("/bin/sh", {"-c", "pwd; cat; echo \"[$ONLY]\"; env | wc -l; "
                                  "grep -E '^(SigBlk|SigIgn):' "
                                  "/proc/self/status; echo err >&2"});
    shell.workDir = utf8(temp.path());
    shell.env = {"ONLY=this one"};
    shell.role = role;
    auto child = platform::spawn(shell, &*output);
    ASSERT_TRUE(child) << child.error().text;
    EXPECT_EQ(child->wait(), 0);
    const std::string text = readText(report);
    const auto got = lines(text);
    ASSERT_GE(got.size(), 6u) << text;
    EXPECT_EQ(got[0], utf8(temp.path()));
    // Nothing from standard input (the null device), the one variable (and
    // those sh sets itself).
    EXPECT_EQ(got[1], "[this one]");
    EXPECT_LE(std::stoi(got[2]), 4) << text;
    // The C library's own signals (32, 33) are left out: posix_spawn may
    // leave them ignored, which changes nothing for a program.
    const auto standard = bit(32) - 1;
    EXPECT_EQ(signalSet(text, "SigBlk") & standard, 0u) << text;
    EXPECT_EQ(signalSet(text, "SigIgn") & standard, 0u) << text;
    EXPECT_EQ(got.back(), "err");
  }
  ASSERT_EQ(::sigaction(SIGHUP, &before, nullptr), 0);
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &previous, nullptr), 0);
}

void onSignal(int) {}

// A child puts back what its maker handles, and only that: the bits of the
// signals that are ignored or caught, none of those left to the default.
TEST(Spawn, TheSignalsAChildPutsBackAreThoseItsMakerHandles) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction caught {};
  caught.sa_handler = onSignal;
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  struct sigaction before[3]{};
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &before[0]), 0);
  ASSERT_EQ(::sigaction(SIGURG, &caught, &before[1]), 0);
  ASSERT_EQ(::sigaction(SIGWINCH, &byDefault, &before[2]), 0);
  const auto handled = platform::posix::signalsNotDefault();
  ASSERT_EQ(::sigaction(SIGUSR2, &before[0], nullptr), 0);
  ASSERT_EQ(::sigaction(SIGURG, &before[1], nullptr), 0);
  ASSERT_EQ(::sigaction(SIGWINCH, &before[2], nullptr), 0);
  EXPECT_NE(handled, platform::posix::kEverySignal);
  EXPECT_NE(handled & bit(SIGUSR2), 0u);
  EXPECT_NE(handled & bit(SIGURG), 0u);
  EXPECT_EQ(handled & bit(SIGWINCH), 0u);
}

// What the child below read of its own /proc/self/cgroup: it shares the
// test's memory until it ends.
char childCgroups[4096];

int readOwnCgroups(void *) {
  const int fd = ::open("/proc/self/cgroup", O_RDONLY | O_CLOEXEC);
  const ssize_t got =
      fd < 0 ? -1 : ::read(fd, childCgroups, sizeof childCgroups - 1);
  ::_exit(got > 0 ? 0 : 1);
}

// A companion started into the run's cgroup is in it from its first
// instruction, before anything of its own runs. Where this test may make a
// cgroup below its own (root, the unified hierarchy mounted where systems
// put it).
TEST(Spawn, AChildStartedInACgroupIsThereFromItsStart) {
  std::string mount;
  for (const char *candidate : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    struct statfs info {};
    if (::statfs(candidate, &info) == 0 &&
        info.f_type == static_cast<decltype(info.f_type)>(0x63677270))
      mount = candidate;
  }
  std::string own;
  {
    std::ifstream in("/proc/self/cgroup");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("0::"))
        own = line.substr(3);
  }
  if (mount.empty() || own.empty())
    GTEST_SKIP() << "no unified cgroup hierarchy here";
  const std::string name = "launcher-test-" + std::to_string(::getpid());
  const std::string folder = mount + (own == "/" ? "" : own) + "/" + name;
  if (::mkdir(folder.c_str(), 0755) != 0)
    GTEST_SKIP() << "may make no cgroup here: " << std::strerror(errno);
  const int group = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(group, 0) << std::strerror(errno);
  const pid_t pid =
      platform::posix::startSharingMemoryIn(group, readOwnCgroups, nullptr);
  const int startError = errno;
  ::close(group);
  if (pid < 0) {
    ::rmdir(folder.c_str());
    if (startError == ENOSYS || startError == EINVAL || startError == E2BIG)
      GTEST_SKIP() << "this system starts no child into a cgroup";
    FAIL() << std::strerror(startError);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string expected =
      "0::" + (own == "/" ? "" : own) + "/" + name + "\n";
  EXPECT_NE(std::string(childCgroups).find(expected), std::string::npos)
      << childCgroups;
  EXPECT_EQ(::rmdir(folder.c_str()), 0) << std::strerror(errno);
}

TEST(Spawn, AFailedStartNamesTheProgramAndTheReason) {
  TempDir temp;
  struct Case {
    const char *name;
    platform::Command command;
    std::string expected;
  };
  auto inMissingFolder = companion("/bin/true", {});
  inMissingFolder.workDir = utf8(temp.path() / "missing");
  const Case cases[] = {
      {"no such program", companion(utf8(temp.path() / "nothing"), {}),
       utf8(temp.path() / "nothing") + ": No such file or directory"},
      {"not executable", companion(utf8(temp.path()), {}),
       utf8(temp.path()) + ": Permission denied"},
      {"no such working folder", inMissingFolder,
       "/bin/true: chdir " + utf8(temp.path() / "missing") +
           ": No such file or directory"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto child = platform::spawn(c.command, nullptr);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().text, c.expected);
  }
  // Each failed child was reaped: none is left for a wait.
  siginfo_t info{};
  EXPECT_NE(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG), 0);
}

TEST(Child, KillAndWaitOnTwoThreads) {
  struct Case {
    const char *name;
    platform::Command command;
    std::vector<int> statuses; // the ones that may come back
  };
  const Case cases[] = {
      {"ended by kill", command("/bin/sleep", {"30"}), {128 + SIGKILL}},
      // Ends by itself, often before the first kill: kill goes on being
      // called after the reaping.
      {"ending by itself", command("/bin/true", {}), {0, 128 + SIGKILL}},
  };
  for (const auto &c : cases) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      auto child = platform::spawn(c.command, nullptr);
      ASSERT_TRUE(child) << child.error().text;
      watchedPid = static_cast<pid_t>(child->id());
      signalsAfterReaping = 0;
      const int status = test::waitWhileKilled(*child);
      watchedPid = 0;
      EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), status),
                c.statuses.end())
          << "status " << status;
      EXPECT_EQ(signalsAfterReaping, 0);
    }
  }
}

// The checks of a companion started by the keeper, in a process whose first
// act was prepareCompanions (as a user that may make no cgroup, its keeper
// is the companions' parent): 0 when all hold, else the number of the first
// that failed; 77 when the keeper is no parent here.
int checkKeptCompanions() {
  platform::prepareCompanions();
  const pid_t keeper = platform::posix::companionKeeper();
  if (keeper <= 0)
    return 77;
  using platform::ExitStatus;
  const auto soon = [](int ms) {
    return platform::Clock::now() + std::chrono::milliseconds(ms);
  };
  // An end of its own, with a status.
  auto exits = platform::spawn(companion("/bin/sh", {"-c", "exit 3"}), nullptr);
  if (!exits)
    return 1;
  if (exits->wait() != 3 ||
      exits->exitStatus().kind != ExitStatus::Kind::Exited ||
      exits->exitStatus().code != 3 || exits->exitStatus().killed ||
      !exits->ended())
    return 2;
  // Killed: through its pidfd, seen ended before it is reaped.
  auto sleeps = platform::spawn(companion("/bin/sleep", {"30"}), nullptr);
  if (!sleeps || parentOf(sleeps->id()) != keeper || sleeps->ended() ||
      sleeps->awaitEnd(soon(50)))
    return 3;
  sleeps->kill();
  if (!sleeps->awaitEnd(soon(5000)) || !sleeps->ended())
    return 4;
  if (sleeps->wait() != 128 + SIGKILL || sleeps->wait() != 128 + SIGKILL ||
      sleeps->exitStatus().kind != ExitStatus::Kind::Signal ||
      sleeps->exitStatus().code != SIGKILL || !sleeps->exitStatus().killed)
    return 5;
  sleeps->kill(); // reaped: nothing
  // A start that fails says why, as a direct one does.
  auto missing =
      platform::spawn(companion("/nonexistent/program", {}), nullptr);
  if (missing ||
      missing.error().text != "/nonexistent/program: No such file or directory")
    return 6;
  // The keeper killed: the companion, tied to it, ends too and comes to this
  // process (its subreaper), which reaps it.
  auto orphan = platform::spawn(companion("/bin/sleep", {"30"}), nullptr);
  if (!orphan || ::kill(keeper, SIGKILL) != 0 || !orphan->awaitEnd(soon(5000)))
    return 7;
  if (orphan->wait() != 128 + SIGKILL || orphan->exitStatus().killed)
    return 8;
  // Later companions start as the process's own children.
  auto direct = platform::spawn(companion("/bin/true", {}), nullptr);
  if (!direct || direct->wait() != 0)
    return 9;
  return 0;
}

// A companion that the keeper starts, where there is no cgroup, waits,
// ends, is killed and tells its end as a child of the launcher's own does.
TEST(Child, AKeptCompanionIsWaitedKilledAndToldAsADirectOne) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0) {
      const auto user = static_cast<uid_t>(64000 + ::getppid() % 1000);
      if (::setresgid(user, user, user) != 0 ||
          ::setresuid(user, user, user) != 0)
        ::_exit(70);
    }
    ::_exit(checkKeptCompanions());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "the run has a cgroup here: its keeper is no parent";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "check " << WEXITSTATUS(status);
}

// ---------------------------------------------------------------------------
// The priority a thread runs at: its I/O priority (class and level, as
// ioprio_get(2) gives it) and its nice value.
struct ThreadPriority {
  long io = -1;
  int nice = 0;
};
ThreadPriority ownThreadPriority() {
  constexpr int kWhoProcess = 1;
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  return {::syscall(SYS_ioprio_get, kWhoProcess, 0), nice};
}

TEST(BackgroundTask, RunsAtIdlePriorityAndLeavesTheOtherThreadsAsTheyAre) {
  constexpr long kIdleClass = 3L << 13;
  const ThreadPriority before = ownThreadPriority();
  ThreadPriority inTask;
  auto task = platform::startBackgroundTask(
      [&inTask] { inTask = ownThreadPriority(); });
  ASSERT_TRUE(task) << task.error().text;
  task->join();
  EXPECT_EQ(inTask.io, kIdleClass);
  EXPECT_EQ(inTask.nice, 19);

  const ThreadPriority after = ownThreadPriority();
  EXPECT_EQ(after.io, before.io);
  EXPECT_EQ(after.nice, before.nice);
  ThreadPriority inPlainTask;
  auto plain = platform::startTask(
      [&inPlainTask] { inPlainTask = ownThreadPriority(); });
  ASSERT_TRUE(plain) << plain.error().text;
  plain->join();
  EXPECT_EQ(inPlainTask.nice, before.nice);
  EXPECT_NE(inPlainTask.io, kIdleClass);
}

TEST(FreeSpace, AnswersForAFolderAndFailsForNothing) {
  TempDir temp;
  const auto free = platform::freeSpace(utf8(temp.path()));
  ASSERT_TRUE(free) << free.error().text;
  EXPECT_GT(*free, 0u);
  EXPECT_LE(*free, fs::space(temp.path()).capacity);
  EXPECT_FALSE(platform::freeSpace(utf8(temp.path() / "missing")));
}

TEST(Folders, MakeDirsMakesWhatIsMissingAndRefusesAFileInTheWay) {
  TempDir temp;
  {
    std::FILE *file = std::fopen((temp / "file").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
  }
  const std::string made[] = {temp / "one", temp / "a/b/c", temp / "a/b/d",
                              temp / "trailing/slash/"};
  for (const auto &dir : made) {
    const auto result = platform::makeDirs(dir);
    EXPECT_TRUE(result) << dir << ": " << result.error().text;
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
    EXPECT_TRUE(platform::makeDirs(dir)) << dir << ": there already";
  }
  for (const auto &dir : {temp / "file", temp / "file/below"}) {
    const auto result = platform::makeDirs(dir);
    ASSERT_FALSE(result) << dir;
    EXPECT_NE(result.error().text.find("mkdir"), std::string::npos)
        << result.error().text;
  }
}

TEST(DatabaseFolder, ResetNeverReachesThroughLinks) {
  TempDir temp;
  const fs::path outside = temp.path() / "outside";
  fs::create_directories(outside / "deep");
  writeText(outside / "precious.txt", "keep me");
  writeText(outside / "deep" / "more.txt", "and me");

  // A link inside the folder, to a folder and to a file.
  const fs::path db = temp.path() / "session" / "db";
  fs::create_directories(db / "sub");
  fs::create_directory_symlink(outside, db / "sub" / "link");
  fs::create_symlink(outside / "precious.txt", db / "file-link");
  ASSERT_TRUE(platform::removeTree(utf8(db)));
  EXPECT_FALSE(fs::exists(db));

  // The folder itself a link.
  fs::create_directories(db.parent_path());
  fs::create_directory_symlink(outside, db);
  ASSERT_TRUE(platform::removeTree(utf8(db)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(db)));

  EXPECT_EQ(readText(outside / "precious.txt"), "keep me");
  EXPECT_EQ(readText(outside / "deep" / "more.txt"), "and me");
}

TEST(DatabaseFolder, RemovalLeavesAMountPointAndSaysSo) {
  // A mount namespace of this test's own: the mount is seen by no one else,
  // and goes with the process.
  if (::geteuid() != 0)
    GTEST_SKIP() << "mounting needs root";
  if (::unshare(CLONE_NEWNS) != 0)
    GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
      << std::strerror(errno);
  TempDir temp;
  const fs::path outside = temp.path() / "outside";
  fs::create_directories(outside / "deep");
  writeText(outside / "precious.txt", "keep me");
  writeText(outside / "deep" / "more.txt", "and me");
  const fs::path tree = temp.path() / "db.old-1";
  const fs::path mountPoint = tree / "journal" / "mounted";
  fs::create_directories(mountPoint);
  writeText(tree / "journal" / "old.wt", "leftover");
  writeText(tree / "top.wt", "leftover");
  ASSERT_EQ(::mount(utf8(outside).c_str(), utf8(mountPoint).c_str(), nullptr,
                    MS_BIND, nullptr),
            0)
      << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { (void)::umount2(utf8(at).c_str(), MNT_DETACH); }
  } unmount{mountPoint};

  const auto removed = platform::removeTree(utf8(tree));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text,
            utf8(mountPoint) +
                " is a mount point: it is left as it is, and nothing in it is "
                "deleted");
  EXPECT_EQ(readText(mountPoint / "precious.txt"), "keep me");
  EXPECT_EQ(readText(outside / "deep" / "more.txt"), "and me");
  // Everything else of the tree is gone.
  EXPECT_FALSE(fs::exists(tree / "top.wt"));
  EXPECT_FALSE(fs::exists(tree / "journal" / "old.wt"));

  // Given as the tree itself, a mount point is left whole as well.
  const auto whole = platform::removeTree(utf8(mountPoint));
  ASSERT_FALSE(whole);
  EXPECT_EQ(readText(outside / "precious.txt"), "keep me");
}

// ---------------------------------------------------------------------------
// The private temporary folder

// TMPDIR set to a fresh folder for as long as this lives.
class TemporaryBase {
public:
  // Where tempDir() keeps the user's folder.
  fs::path privateFolder() const {
    return temp_.path() / ("torvanel-" + std::to_string(::getuid()));
  }
  const fs::path &path() const { return temp_.path(); }

private:
  TempDir temp_;
  ScopedEnv tmpdir_{"TMPDIR", utf8(temp_.path())};
};

TEST(TempDir, MadeForTheUserAlone) {
  TemporaryBase base;
  EXPECT_EQ(platform::tempDir(), utf8(base.privateFolder()));
  EXPECT_EQ(fs::status(base.privateFolder()).permissions(),
            fs::perms::owner_all);
  // Found again on the next call.
  EXPECT_EQ(platform::tempDir(), utf8(base.privateFolder()));
}

TEST(TempDir, RefusesWhatOthersCouldHavePlanted) {
  struct Case {
    const char *name;
    std::function<void(const fs::path &folder, const fs::path &base)> plant;
  };
  const auto folderWith = [](fs::perms perms) {
    return [perms](const fs::path &folder, const fs::path &) {
      fs::create_directory(folder);
      fs::permissions(folder, perms);
    };
  };
  const Case cases[] = {
      {"group may write",
       folderWith(fs::perms::owner_all | fs::perms::group_write |
                  fs::perms::group_exec)},
      {"others may write",
       folderWith(fs::perms::owner_all | fs::perms::others_write |
                  fs::perms::others_exec)},
      {"a link to a private folder",
       [](const fs::path &folder, const fs::path &base) {
         fs::create_directory(base / "elsewhere");
         fs::permissions(base / "elsewhere", fs::perms::owner_all);
         fs::create_directory_symlink(base / "elsewhere", folder);
       }},
      {"a file",
       [](const fs::path &folder, const fs::path &) { writeText(folder, ""); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryBase base;
    c.plant(base.privateFolder(), base.path());
    EXPECT_EQ(platform::tempDir(), std::nullopt);
  }
}

TEST(TempDir, RefusesAFolderOfAnotherUser) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "giving a folder to another user needs root";
  TemporaryBase base;
  const fs::path folder = base.privateFolder();
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all);
  const uid_t nobody = 65534;
  ASSERT_EQ(::chown(utf8(folder).c_str(), nobody, nobody), 0);
  EXPECT_EQ(platform::tempDir(), std::nullopt);

  // Given back, the same folder is taken.
  ASSERT_EQ(::chown(utf8(folder).c_str(), ::getuid(), ::getgid()), 0);
  EXPECT_EQ(platform::tempDir(), utf8(folder));
}

// Whether a line typed at a terminal reached its reading end within a few
// seconds (the terminal layer passes it on asynchronously).
bool awaitReadable(int fd) {
  pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&ready, 1, 5000) == 1;
}

// What a descriptor has ready to read now, without waiting.
std::string pending(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string text;
  char buffer[64];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  ::fcntl(fd, F_SETFL, flags);
  return text;
}

TEST(TypeAhead, DroppedFromATerminalKeptInAPipe) {
  // A terminal in canonical mode with a typed line waiting in it.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::write(master, "typed ahead\n", 12), 12);
  ASSERT_TRUE(awaitReadable(terminal));
  EXPECT_TRUE(platform::posix::discardTerminalInput(terminal));
  EXPECT_EQ(pending(terminal), "");
  // Input typed after the drop still arrives.
  ASSERT_EQ(::write(master, "y\n", 2), 2);
  ASSERT_TRUE(awaitReadable(terminal));
  EXPECT_EQ(pending(terminal), "y\n");
  ::close(terminal);
  ::close(master);

  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ASSERT_EQ(::write(pipeFds[1], "kept\n", 5), 5);
  EXPECT_TRUE(platform::posix::discardTerminalInput(pipeFds[0]));
  EXPECT_EQ(pending(pipeFds[0]), "kept\n");
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

} // namespace
} // namespace launcher::test

namespace launcher::test {
namespace {

// How a child's end is told, and which ends are crashes.
TEST(ExitStatusText, SignalsAreNamedAndOnlyFaultsNotSentByTheLauncherCrash) {
  using Kind = platform::ExitStatus::Kind;
  struct Case {
    platform::ExitStatus status;
    const char *text;
    bool crashed;
  };
  const Case cases[] = {
      {{Kind::Exited, 0, false}, "exit status 0", false},
      {{Kind::Exited, 2, false}, "exit status 2", false},
      {{Kind::Signal, SIGSEGV, false}, "signal 11 (SIGSEGV)", true},
      {{Kind::Signal, SIGABRT, false}, "signal 6 (SIGABRT)", true},
      {{Kind::Signal, SIGSEGV, true}, "signal 11 (SIGSEGV)", false},
      {{Kind::Signal, SIGKILL, false}, "signal 9 (SIGKILL)", false},
      {{Kind::Signal, SIGTERM, false}, "signal 15 (SIGTERM)", false},
      {{Kind::Unknown, 0, false}, "an unknown status", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(platform::describeExit(c.status), c.text);
    EXPECT_EQ(platform::crashed(c.status), c.crashed);
  }
}

} // namespace
} // namespace launcher::test
