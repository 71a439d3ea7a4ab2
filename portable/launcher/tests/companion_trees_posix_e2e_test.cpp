// What companions start ends with them, what the browser opener starts is
// never ended, and the launcher's own logic holds whatever signal handling
// it inherits and when it can't start a thread (POSIX).
#include "support/checks.hpp"
#include "support/runs.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace launcher::test {
namespace {

TEST(CompanionTrees, WhatACompanionStartedEndsWithIt) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  struct Case {
    const char *name;
    const char *variable; // the fake's knob
    const char *value;
    const char *pidFile; // the process that must not outlive the run
    bool byShutDown;     // else SIGTERM to the launcher
  };
  const Case cases[] = {
      {"server's worker, Shut Down", "FAKE_SERVER_WORKER", "1", "worker.pid",
       true},
      {"server's worker, termination", "FAKE_SERVER_WORKER", "1", "worker.pid",
       false},
      {"database as a daemon, Shut Down", "FAKE_DB_MODE", "daemon",
       "db-daemon.pid", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SKIP_UNLESS_APP_PORTS_QUIET();
    PortableDrive drive;
    Reaper reaper;
    auto env = drive.environment();
    env[c.variable] = c.value;
    TempDir out;
    LauncherRun run(drive.exe(), withEnv(env), out.path() / "console.txt");
    ASSERT_TRUE(run.awaitLine("To stop,")) << run.output();
    ASSERT_TRUE(awaitFile(drive.records() / c.pidFile));
    const auto leftOver = readPid(drive.records() / c.pidFile);
    ASSERT_TRUE(leftOver);
    reaper.pids.push_back(*leftOver);
    EXPECT_FALSE(processGone(*leftOver));
    if (c.byShutDown) {
      ASSERT_TRUE(requestShutdown(readyPort(run.output())));
    } else {
      ASSERT_EQ(::kill(static_cast<pid_t>(run.pid()), SIGTERM), 0);
    }
    EXPECT_EQ(run.wait(), 0);
    if (c.byShutDown) {
      EXPECT_EQ(lines(run.output()).back(), "Torvanel PLM stopped.");
    }
    EXPECT_TRUE(processGone(*leftOver)) << *leftOver << " outlived the run";

    // The next start is a start on the first ports, not a second start.
    fs::remove(drive.records() / "server-args.txt");
    auto next = drive.environment();
    next["FAKE_SERVER_MODE"] = "exit";
    const auto result = runLauncher(drive.exe(), withEnv(next));
    ASSERT_GE(lines(result.output).size(), 4u) << result.output;
    EXPECT_EQ(lines(result.output)[3], "[1/3] Starting local database...");
    const auto args = drive.serverArgs();
    ASSERT_EQ(args.size(), 5u);
    EXPECT_EQ(args[2], "8765");
    EXPECT_EQ(args[4], "27517");
  }
}

// What a companion starts that the launcher must not leave behind.
struct Left {
  const char *name;
  std::vector<std::pair<const char *, const char *>> env; // the fakes' knobs
  const char *pidFile; // the process that must not outlive the launcher
};
const Left kForkedWorker{
    "forked worker", {{"FAKE_SERVER_WORKER", "1"}}, "worker.pid"};
const Left kBareWorker{"forked worker with an empty environment",
                       {{"FAKE_SERVER_WORKER", "bare"}},
                       "worker.pid"};
const Left kDatabaseDaemon{"double-forked database daemon on its port",
                           {{"FAKE_DB_MODE", "daemon"}},
                           "db-daemon.pid"};
const Left kListenerDaemon{"setsid'd daemon holding the server's port",
                           {{"FAKE_SERVER_MODE", "handoff"}},
                           "server-daemon.pid"};
// The database daemonized and not yet listening: the launcher is still at
// "[1/3]", before it takes the console events over.
const Left kEarlyDaemon{
    "double-forked database daemon, at [1/3]",
    {{"FAKE_DB_MODE", "daemon"}, {"FAKE_DB_DAEMON_DELAY", "60000"}},
    "db-daemon.pid"};

// How the launcher ends.
struct Ending {
  const char *name;
  int signal;
  bool group;      // to the launcher's process group, as a terminal does
  bool afterReady; // else at "[1/3]"
  int status;      // the launcher's, as its parent sees it (128 + signal)
};
const Ending kKilled{"SIGKILL", SIGKILL, false, true, 128 + SIGKILL};
const Ending kKilledEarly{"SIGKILL at [1/3]", SIGKILL, false, false,
                          128 + SIGKILL};
const Ending kTerminatedEarly{"SIGTERM at [1/3]", SIGTERM, false, false,
                              128 + SIGTERM};
const Ending kInterruptedEarly{"Ctrl+C to the group at [1/3]", SIGINT, true,
                               false, 128 + SIGINT};
const Ending kHungUpEarly{"hang-up to the group at [1/3]", SIGHUP, true, false,
                          128 + SIGHUP};
const Ending kInterrupted{"Ctrl+C to the group after Ready", SIGINT, true, true,
                          0};
const Ending kHungUp{"hang-up after Ready", SIGHUP, false, true, 0};

// The drive given to user, and the wrapper that runs the launcher as that
// user (who may make no cgroup); empty when the drive could not be given.
std::vector<std::string> asUser(const PortableDrive &drive, uid_t user) {
  const fs::path top = drive.root().parent_path();
  if (::lchown(utf8(top).c_str(), user, user) != 0)
    return {};
  for (const auto &entry : fs::recursive_directory_iterator(top))
    if (::lchown(utf8(entry.path()).c_str(), user, user) != 0)
      return {};
  const std::string id = std::to_string(user);
  return {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
          "--clear-groups"};
}

// Ends a launcher (in a group of its own, as a terminal starts it) whose
// companion started left, then checks that nothing is left and that the
// next start starts its own companions on the first ports: nothing is left
// to answer in their place. With a user, the launcher runs as that user, on
// a drive of that user's.
void expectNothingLeft(const Ending &ending, const Left &left,
                       std::optional<uid_t> user = {}) {
  SCOPED_TRACE(std::string(ending.name) + ": " + left.name);
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive;
  Reaper reaper;
  std::vector<std::string> wrapper;
  if (user) {
    wrapper = asUser(drive, *user);
    ASSERT_FALSE(wrapper.empty());
  }
  RunOptions options = withEnv(drive.environment());
  for (const auto &[name, value] : left.env)
    options.env[name] = value;
  options.wrapper = wrapper;
  for (const auto &part : std::vector<std::string>{"/usr/bin/setsid", "/bin/sh",
                                                   "-c", "exec \"$0\""})
    options.wrapper.push_back(part);
  TempDir out;
  LauncherRun run(drive.exe(), options, out.path() / "console.txt");
  const auto launcher = static_cast<pid_t>(run.pid());
  if (ending.afterReady) {
    ASSERT_TRUE(run.awaitLine("To stop,")) << run.output();
  }
  ASSERT_TRUE(awaitFile(drive.records() / left.pidFile)) << run.output();
  const auto leftOver = readPid(drive.records() / left.pidFile);
  ASSERT_TRUE(leftOver);
  reaper.pids.push_back(*leftOver);
  ASSERT_FALSE(processGone(*leftOver));
  if (!ending.afterReady) {
    ASSERT_EQ(run.output().find("[2/3]"), std::string::npos) << run.output();
  }

  ASSERT_EQ(::kill(ending.group ? -launcher : launcher, ending.signal), 0);
  EXPECT_EQ(run.wait(), ending.status) << run.output();
  EXPECT_TRUE(awaitProcessGone(*leftOver))
      << *leftOver << " outlived the launcher";
  for (const auto companion : {drive.databasePid(), drive.serverPid()}) {
    if (companion) {
      EXPECT_TRUE(awaitProcessGone(*companion));
    }
  }

  fs::remove(drive.records() / "server-args.txt");
  auto next = withEnv(drive.environment());
  next.env["FAKE_SERVER_MODE"] = "exit";
  next.wrapper = wrapper;
  const auto result = runLauncher(drive.exe(), next);
  ASSERT_GE(lines(result.output).size(), 4u) << result.output;
  EXPECT_EQ(lines(result.output)[3], "[1/3] Starting local database...");
  const auto args = drive.serverArgs();
  ASSERT_EQ(args.size(), 5u) << result.output;
  EXPECT_EQ(args[2], "8765");
  EXPECT_EQ(args[4], "27517");
}

// Every ending, each with what a companion may leave behind then.
std::vector<std::pair<Ending, Left>> everyEnding() {
  return {
      {kKilled, kForkedWorker},          {kKilled, kBareWorker},
      {kKilled, kDatabaseDaemon},        {kKilled, kListenerDaemon},
      {kKilledEarly, kEarlyDaemon},      {kTerminatedEarly, kEarlyDaemon},
      {kInterruptedEarly, kEarlyDaemon}, {kHungUpEarly, kEarlyDaemon},
      {kInterrupted, kForkedWorker},     {kInterrupted, kListenerDaemon},
      {kHungUp, kDatabaseDaemon},        {kHungUp, kBareWorker},
  };
}

// However the launcher ends, killed outright or by a console event's
// default effect (before the run takes the events over), what the companions
// started is gone with it. Here the launcher runs as root, and its run gets
// a cgroup of its own.
TEST(CompanionTrees, NothingACompanionStartedOutlivesTheLauncher) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  if (!fs::exists("/usr/bin/setsid"))
    GTEST_SKIP() << "setsid is needed to give the launcher its own group";
  for (const auto &[ending, left] : everyEnding())
    expectNothingLeft(ending, left);
}

// The same as a user that may make no cgroup: the keeper is the companions'
// parent and their subreaper, and ends the whole tree below it, a process
// started with an empty environment included. (Sanitized builds start the
// keeper with fork(): it can't parent the companions, and ends what carries
// the run's companion marks only.)
TEST(CompanionTrees, WithoutACgroupTheKeeperEndsTheWholeTree) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  if (::geteuid() != 0)
    GTEST_SKIP() << "running as another user needs root";
  if (!fs::exists("/usr/bin/setsid") || !fs::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "setsid and setpriv are needed";
  const auto user = static_cast<uid_t>(64000 + ::getpid() % 1000);
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr bool kMarksOnly = true;
#else
  constexpr bool kMarksOnly = false;
#endif
  for (const auto &[ending, left] : everyEnding()) {
    if (kMarksOnly && left.name == kBareWorker.name)
      continue;
    expectNothingLeft(ending, left, user);
  }
}

// The launcher's child that keeps the run's tree (by its name), or 0.
pid_t keeperOf(pid_t launcher) {
  for (const auto &entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos ||
        readText(entry.path() / "comm") != "torvanel-keeper\n")
      continue;
    const long pid = std::stol(name);
    if (parentOf(pid) == launcher && !processGone(pid))
      return static_cast<pid_t>(pid);
  }
  return 0;
}

// A cgroup's keeper that is killed while the application runs is replaced,
// and the new one ends the tree when the launcher is killed outright.
TEST(CompanionTrees, AKeeperThatEndsIsReplaced) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive;
  Reaper reaper;
  auto options = withEnv(drive.environment());
  options.env["FAKE_DB_MODE"] = "daemon";
  TempDir out;
  LauncherRun run(drive.exe(), options, out.path() / "console.txt");
  const auto launcher = static_cast<pid_t>(run.pid());
  ASSERT_TRUE(run.awaitLine("To stop,")) << run.output();
  const pid_t first = keeperOf(launcher);
  ASSERT_NE(first, 0) << "no keeper";
  const auto server = drive.serverPid();
  ASSERT_TRUE(server);
  if (parentOf(static_cast<pid_t>(*server)) == first)
    GTEST_SKIP() << "no cgroup here: the keeper is the companions' parent "
                    "(see WithoutACgroupAKilledKeeperEndsTheRun)";
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  pid_t second = 0;
  ASSERT_TRUE(awaitCondition(
      [&] {
        second = keeperOf(launcher);
        return second != 0 && second != first;
      },
      std::chrono::seconds(5)))
      << "the keeper was not replaced";
  const auto daemon = readPid(drive.records() / "db-daemon.pid");
  ASSERT_TRUE(daemon);
  reaper.pids.push_back(*daemon);
  ASSERT_EQ(::kill(launcher, SIGKILL), 0);
  EXPECT_EQ(run.wait(), 128 + SIGKILL);
  EXPECT_TRUE(awaitProcessGone(*daemon)) << "the daemon outlived the launcher";
  EXPECT_TRUE(awaitProcessGone(second));
}

// Without a cgroup the keeper is the companions' parent, and they are tied
// to it: a keeper killed while the application runs takes the companions
// with it, and the launcher ends the run as for any companion that ended,
// and what they started with it (it came to the launcher, their next
// subreaper). Nothing is left.
TEST(CompanionTrees, WithoutACgroupAKilledKeeperEndsTheRun) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  if (::geteuid() != 0)
    GTEST_SKIP() << "running as another user needs root";
  if (!fs::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "setpriv is needed";
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitized build's keeper is no parent";
#endif
  PortableDrive drive;
  Reaper reaper;
  const auto user = static_cast<uid_t>(64000 + ::getpid() % 1000);
  auto options = withEnv(drive.environment());
  options.env["FAKE_SERVER_WORKER"] = "1";
  options.wrapper = asUser(drive, user);
  ASSERT_FALSE(options.wrapper.empty());
  TempDir out;
  LauncherRun run(drive.exe(), options, out.path() / "console.txt");
  const auto launcher = static_cast<pid_t>(run.pid());
  ASSERT_TRUE(run.awaitLine("To stop,")) << run.output();
  ASSERT_TRUE(awaitFile(drive.records() / "worker.pid"));
  const auto worker = readPid(drive.records() / "worker.pid");
  ASSERT_TRUE(worker);
  reaper.pids.push_back(*worker);
  const pid_t keeper = keeperOf(launcher);
  ASSERT_NE(keeper, 0) << "no keeper";
  const auto server = drive.serverPid();
  ASSERT_TRUE(server);
  EXPECT_EQ(parentOf(static_cast<pid_t>(*server)), keeper);
  ASSERT_EQ(::kill(keeper, SIGKILL), 0);
  EXPECT_NE(run.wait(), 128 + SIGKILL) << run.output();
  EXPECT_FALSE(run.timedOut());
  for (const auto pid : {drive.databasePid(), drive.serverPid(), worker}) {
    ASSERT_TRUE(pid);
    EXPECT_TRUE(awaitProcessGone(*pid)) << *pid << " outlived the run";
  }
}

// A companion's process that dresses up as the opener's, with what it can
// derive from its own environment (the run's stamp in the companion mark)
// and in a session of its own, is no browser: it ends at the stop. As a
// user that may make no cgroup, so that the marks alone decide.
TEST(CompanionTrees, ACompanionsProcessCantPassForTheOpeners) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  if (::geteuid() != 0)
    GTEST_SKIP() << "running as another user needs root";
  if (!fs::exists("/usr/bin/setsid") || !fs::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "setsid and setpriv are needed";
  PortableDrive drive;
  Reaper reaper;
  // The interpreter starts the disguised process, then is the server.
  const fs::path real = drive.interpreter().string() + ".real";
  fs::rename(drive.interpreter(), real);
  writeText(drive.interpreter(),
            "#!/bin/sh\n"
            "stamp=${TORVANEL_PLM_COMPANION%.*}\n"
            "env -u TORVANEL_PLM_COMPANION TORVANEL_PLM_OPENED_BY=\"$stamp\" "
            "setsid sh -c 'echo $$ > \"$FAKE_PID_DIR/disguised.pid.tmp\" && "
            "mv \"$FAKE_PID_DIR/disguised.pid.tmp\" "
            "\"$FAKE_PID_DIR/disguised.pid\" && exec sleep 300' "
            "</dev/null >/dev/null 2>&1 &\n"
            "exec \"$0.real\" \"$@\"\n");
  ASSERT_EQ(::chmod(utf8(drive.interpreter()).c_str(), 0755), 0);
  const auto user = static_cast<uid_t>(64000 + ::getpid() % 1000);
  const fs::path top = drive.root().parent_path();
  ASSERT_EQ(::lchown(utf8(top).c_str(), user, user), 0);
  for (const auto &entry : fs::recursive_directory_iterator(top))
    ASSERT_EQ(::lchown(utf8(entry.path()).c_str(), user, user), 0);
  auto options = withEnv(drive.environment());
  const std::string id = std::to_string(user);
  options.wrapper = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
                     "--clear-groups"};
  TempDir out;
  LauncherRun run(drive.exe(), options, out.path() / "console.txt");
  ASSERT_TRUE(run.awaitLine("To stop,")) << run.output();
  ASSERT_TRUE(awaitFile(drive.records() / "disguised.pid"));
  const auto disguised = readPid(drive.records() / "disguised.pid");
  ASSERT_TRUE(disguised);
  reaper.pids.push_back(*disguised);
  ASSERT_TRUE(requestShutdown(readyPort(run.output())));
  EXPECT_EQ(run.wait(), 0) << run.output();
  EXPECT_TRUE(awaitProcessGone(*disguised)) << "it passed for the opener's";
}

TEST(CompanionTrees, TheBrowserTheOpenerStartedIsNeverEnded) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  struct Case {
    const char *name;
    const char *prefix; // how the opener starts the "browser"
    bool onlyInACgroup; // spared only where the run has a cgroup
  };
  const Case cases[] = {
      // Stays in the opener's session.
      {"in the opener's session", "", false},
      // Leaves it: only the mark in its environment tells.
      {"in a session of its own", "setsid ", false},
      // Leaves it without the mark (or seen while it execs, when its
      // environment can look empty): only the run's cgroup, which it is not
      // in, tells; without one it is ended like a companion's process.
      {"in a session of its own, with an empty environment", "setsid env -i ",
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SKIP_UNLESS_APP_PORTS_QUIET();
    PortableDrive drive;
    Reaper reaper;
    // The opener starts a long-lived browser and ends at once, as xdg-open
    // does: the browser is handed to the launcher.
    const fs::path browserPid = drive.records() / "browser.pid";
    const fs::path opener = drive.root().parent_path() / "bin" / "xdg-open";
    const std::string file = utf8(browserPid);
    writeText(opener,
              "#!/bin/sh\n" + std::string(c.prefix) + "sh -c 'echo $$ > \"" +
                  file + ".tmp\" && mv \"" + file + ".tmp\" \"" + file +
                  "\" && exec sleep 300' </dev/null >/dev/null 2>&1 &\n");
    ASSERT_EQ(::chmod(utf8(opener).c_str(), 0755), 0);
    TempDir out;
    LauncherRun run(drive.exe(), withEnv(drive.environment()),
                    out.path() / "console.txt");
    ASSERT_TRUE(run.awaitLine("To stop,")) << run.output();
    ASSERT_TRUE(awaitFile(browserPid));
    const auto browser = readPid(browserPid);
    ASSERT_TRUE(browser);
    reaper.pids.push_back(*browser);
    const auto database = drive.databasePid();
    ASSERT_TRUE(database);
    const bool inACgroup =
        readText(fs::path("/proc") / std::to_string(*database) / "cgroup")
            .find("/torvanel-plm-") != std::string::npos;
    ASSERT_TRUE(requestShutdown(readyPort(run.output())));
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(lines(run.output()).back(), "Torvanel PLM stopped.");
    if (c.onlyInACgroup && !inACgroup)
      EXPECT_TRUE(awaitProcessGone(*browser)) << "no cgroup, and no sign";
    else
      EXPECT_FALSE(processGone(*browser)) << "the browser was ended";
    for (const auto pid : {drive.databasePid(), drive.serverPid()}) {
      ASSERT_TRUE(pid);
      EXPECT_TRUE(awaitProcessGone(*pid));
    }
  }
}

// perl (perl-base, always there on Debian) starts the launcher with
// signal handling set as a careless parent leaves it.
std::vector<std::string> inherited(const std::string &setup) {
  // exec with the program named apart: never through a shell.
  return {"/usr/bin/perl", "-MPOSIX", "-e",
          setup + "; exec { $ARGV[0] } @ARGV or exit 127"};
}

TEST(InheritedSignals, TheLaunchersOwnHandlingHoldsWhateverItInherits) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  if (!fs::exists("/usr/bin/perl"))
    GTEST_SKIP() << "perl is needed to start the launcher this way";
  enum class End { ShutDown, TermWhileRunning, TermBeforeTheHandling };
  struct Case {
    const char *name;
    const char *setup;
    End end;
    int expectedStatus;
  };
  const Case cases[] = {
      // The server's end would be seen only once every child has ended.
      {"SIGCHLD ignored", "$SIG{CHLD} = 'IGNORE'", End::ShutDown, 0},
      {"SIGTERM, SIGINT and SIGHUP ignored",
       "$SIG{TERM} = $SIG{INT} = $SIG{HUP} = 'IGNORE'", End::TermWhileRunning,
       0},
      {"SIGTERM ignored, before the handling", "$SIG{TERM} = 'IGNORE'",
       End::TermBeforeTheHandling, 128 + SIGTERM},
      {"SIGTERM, SIGINT and SIGHUP blocked, before the handling",
       "sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGTERM, SIGINT, SIGHUP))",
       End::TermBeforeTheHandling, 128 + SIGTERM},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SKIP_UNLESS_APP_PORTS_QUIET();
    PortableDrive drive;
    auto options = withEnv(drive.environment());
    options.wrapper = inherited(c.setup);
    if (c.end == End::TermBeforeTheHandling)
      options.env["FAKE_DB_MODE"] = "never";
    TempDir out;
    LauncherRun run(drive.exe(), options, out.path() / "console.txt");
    if (c.end == End::TermBeforeTheHandling) {
      ASSERT_TRUE(run.awaitLine("[1/3]")) << run.output();
      ASSERT_TRUE(awaitFile(drive.records() / "db.pid"));
    } else {
      ASSERT_TRUE(run.awaitLine("To stop,")) << run.output();
    }
    if (c.end == End::ShutDown) {
      ASSERT_TRUE(requestShutdown(readyPort(run.output())));
    } else {
      ASSERT_EQ(::kill(static_cast<pid_t>(run.pid()), SIGTERM), 0);
    }
    EXPECT_EQ(run.wait(), c.expectedStatus) << run.output();
    EXPECT_FALSE(run.timedOut());
    if (c.end == End::ShutDown) {
      EXPECT_EQ(lines(run.output()).back(), "Torvanel PLM stopped.");
    }
    for (const auto pid : {drive.databasePid(), drive.serverPid()}) {
      if (pid) {
        EXPECT_TRUE(awaitProcessGone(*pid)) << *pid << " left running";
      }
    }
  }
}

TEST(TaskThreads, ARefusedThreadEndsTheStartWithAReason) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  if (::geteuid() != 0)
    GTEST_SKIP() << "running as another user needs root";
  if (!fs::exists("/usr/bin/setpriv") || !fs::exists("/usr/bin/prlimit"))
    GTEST_SKIP() << "setpriv and prlimit are needed";
  PortableDrive drive;
  // A user of its own, with no process on the machine: the launcher, its
  // keeper and its database reach the limit, and the first task thread (the
  // database's watcher) is refused.
  const std::string uid = std::to_string(61000 + ::getpid() % 3000);
  int limit = 3;
#if defined(__SANITIZE_THREAD__)
  ++limit; // the sanitizer's own thread
#endif
  auto options = withEnv(drive.environment());
#if defined(__SANITIZE_ADDRESS__)
  // The leak check at the end of a run needs a thread of its own, which the
  // limit refuses as well: the sanitizer would fail instead of checking.
  const char *asan = std::getenv("ASAN_OPTIONS");
  options.env["ASAN_OPTIONS"] =
      std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
#endif
  options.wrapper = {"/usr/bin/prlimit", "--nproc=" + std::to_string(limit),
                     "/usr/bin/setpriv", "--reuid=" + uid,
                     "--regid=" + uid,   "--clear-groups"};
  for (const auto &dir : {drive.userTemp(), drive.records()})
    fs::permissions(dir, fs::perms::all);
  const auto result = runLauncher(drive.exe(), options);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.status, 1) << result.output;
  const auto console = lines(result.output);
  ASSERT_GE(console.size(), 4u) << result.output;
  EXPECT_EQ(console[console.size() - 3].rfind(
                "ERROR: could not start a task: pthread_create: ", 0),
            0u)
      << result.output;
  EXPECT_EQ(console.back(), "Press Enter to close this window.");
  // The database may be stopped before it writes its pid file; the server
  // never starts.
  if (const auto db = drive.databasePid()) {
    EXPECT_TRUE(awaitProcessGone(*db)) << *db << " left running";
  }
  EXPECT_FALSE(drive.serverPid());
}

} // namespace
} // namespace launcher::test
