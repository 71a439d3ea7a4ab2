// Every way a run ends, in every state it can end in, with the exit status
// and no child process left behind.
//
// States: unprotected (before the server starts: the console events still
// have their default effect), starting (the readiness wait), running, and
// stopping (the failure prompt, children already stopped). The launcher runs
// in a process group of its own, so that a signal can reach the whole group
// as a terminal's Ctrl+C or hang-up does, and with its input held open when
// the failure prompt is to wait.
//
// Combinations that other tests cover are not repeated here: drive checks
// (DriveChecks.*), a second start (SecondStart.*), a failed database or
// server start with input at its end (FailureExit.*, Run.StartFailures*),
// and the server shut down or killed while running (Run.*).
#include "support/checks.hpp"
#include "support/runs.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace launcher::test {
namespace {

enum class State { Unprotected, Starting, Running, Stopping };

const char *stateName(State state) {
  switch (state) {
  case State::Unprotected:
    return "unprotected";
  case State::Starting:
    return "starting";
  case State::Running:
    return "running";
  case State::Stopping:
    return "stopping";
  }
  return "?";
}

enum class Act {
  Signal,      // to the launcher alone, as kill(1) does
  GroupSignal, // to its whole process group, as a terminal does
  // The same, as it is when the launcher's thread for the event runs late:
  // the companions have the signal, and have ended by it, first.
  GroupSignalLate,
  Shutdown,   // the page's Shut Down, answered by the server
  KillServer, // the server killed from outside
  Enter,      // Enter at the failure prompt
};

struct Case {
  const char *ending;
  State state;
  // The drive and the fakes.
  bool removeDatabase = false;
  bool removeInterpreter = false;
  const char *dbMode = "";
  const char *serverMode = "";
  const char *statuses = "";
  bool holdInput = false; // the failure prompt waits for Enter
  // When to act: once the console shows this line (and the server runs,
  // for the readiness wait).
  const char *awaitLine = "";
  Act act = Act::Signal;
  int signal = 0;
  int expectedStatus = 0;
  // A quiet end: no error, no "stopped.", and the console's last line is
  // this one. Also for a signal to the whole group, which reaches the
  // companions as well: one that it ended first is not taken for a failure
  // or the server's end.
  const char *lastLine = nullptr;
};

constexpr int killedBy(int signal) { return 128 + signal; }

std::vector<Case> matrix() {
  const char *kPrompt = "Press Enter";
  const char *kDatabase = "[1/3]";
  const char *kServer = "[2/3]";
  const char *kReady = "To stop,";
  const char *kServerLine =
      "[2/3] Loading demo data and starting Torvanel PLM...";
  // A console event ends a ready run without a line of its own: the last
  // line is the Ready block's.
  const char *kReadyLast =
      "To stop, click Shut Down in the browser page or close this window.";
  std::vector<Case> cases;
  // Unprotected: the database is starting and never listens; or the
  // prompt of a failed database or server start waits.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP})
    cases.push_back({.ending = "console event before the handling (group)",
                     .state = State::Unprotected,
                     .dbMode = "never",
                     .awaitLine = kDatabase,
                     .act = Act::GroupSignal,
                     .signal = signal,
                     .expectedStatus = killedBy(signal)});
  cases.push_back({.ending = "termination before the handling",
                   .state = State::Unprotected,
                   .dbMode = "never",
                   .awaitLine = kDatabase,
                   .act = Act::Signal,
                   .signal = SIGTERM,
                   // The database, which the event did not reach, ends
                   // with the launcher all the same.
                   .expectedStatus = killedBy(SIGTERM)});
  // A failure's prompt ends with the failure's status whatever ends it.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP})
    cases.push_back({.ending = "console event before the handling (database "
                               "missing, at the prompt)",
                     .state = State::Unprotected,
                     .removeDatabase = true,
                     .holdInput = true,
                     .awaitLine = kPrompt,
                     .act = Act::Signal,
                     .signal = signal,
                     .expectedStatus = 1});
  cases.push_back({.ending = "failed database start, Enter at the prompt",
                   .state = State::Unprotected,
                   .removeDatabase = true,
                   .holdInput = true,
                   .awaitLine = kPrompt,
                   .act = Act::Enter,
                   .expectedStatus = 1});
  cases.push_back({.ending = "termination before the handling (interpreter "
                             "missing, at the prompt)",
                   .state = State::Unprotected,
                   .removeInterpreter = true,
                   .holdInput = true,
                   .awaitLine = kPrompt,
                   .act = Act::Signal,
                   .signal = SIGTERM,
                   .expectedStatus = 1});
  cases.push_back({.ending = "failed server start (interpreter missing), "
                             "Enter at the prompt",
                   .state = State::Unprotected,
                   .removeInterpreter = true,
                   .holdInput = true,
                   .awaitLine = kPrompt,
                   .act = Act::Enter,
                   .expectedStatus = 1});
  // Starting: the server answers 503 until something happens.
  cases.push_back({.ending = "server shut down during the readiness wait",
                   .state = State::Starting,
                   .statuses = "503",
                   .awaitLine = kServer,
                   .act = Act::Shutdown,
                   .expectedStatus = 1});
  cases.push_back({.ending = "server killed during the readiness wait",
                   .state = State::Starting,
                   .statuses = "503",
                   .awaitLine = kServer,
                   .act = Act::KillServer,
                   .expectedStatus = 1});
  for (const Act act : {Act::Signal, Act::GroupSignal})
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
      cases.push_back({.ending = act == Act::Signal
                                     ? "console event during the readiness "
                                       "wait"
                                     : "console event during the readiness "
                                       "wait (group)",
                       .state = State::Starting,
                       .statuses = "503",
                       .awaitLine = kServer,
                       .act = act,
                       .signal = signal,
                       .expectedStatus = 0,
                       .lastLine = kServerLine});
  // Running.
  for (const Act act : {Act::Signal, Act::GroupSignal})
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
      cases.push_back({.ending = act == Act::Signal
                                     ? "console event while running"
                                     : "console event while running (group)",
                       .state = State::Running,
                       .awaitLine = kReady,
                       .act = act,
                       .signal = signal,
                       .expectedStatus = 0,
                       .lastLine = kReadyLast});
  for (const int signal : {SIGINT, SIGHUP})
    cases.push_back({.ending = "console event while running (group, the "
                               "launcher last)",
                     .state = State::Running,
                     .awaitLine = kReady,
                     .act = Act::GroupSignalLate,
                     .signal = signal,
                     .expectedStatus = 0,
                     .lastLine = kReadyLast});
  // Stopping: the server ended during start-up; the prompt waits with the
  // handling installed, and an event there ends with the failure's status.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    cases.push_back({.ending = "console event at the prompt after the "
                               "server ended",
                     .state = State::Stopping,
                     .serverMode = "exit",
                     .holdInput = true,
                     .awaitLine = kPrompt,
                     .act = Act::Signal,
                     .signal = signal,
                     // A failed run stays failed.
                     .expectedStatus = 1});
  }
  cases.push_back({.ending = "console event at the prompt after the "
                             "server ended (group)",
                   .state = State::Stopping,
                   .serverMode = "exit",
                   .holdInput = true,
                   .awaitLine = kPrompt,
                   .act = Act::GroupSignal,
                   .signal = SIGINT,
                   .expectedStatus = 1});
  cases.push_back({.ending = "server ended during start-up, Enter at the "
                             "prompt",
                   .state = State::Stopping,
                   .serverMode = "exit",
                   .holdInput = true,
                   .awaitLine = kPrompt,
                   .act = Act::Enter,
                   .expectedStatus = 1});
  return cases;
}

TEST(Endings, EveryEndingInEveryStateLeavesNoChild) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  if (!fs::exists("/usr/bin/setsid"))
    GTEST_SKIP() << "setsid is needed to give the launcher its own group";
  int checked = 0;
  int left = 0;
  int count = 0;
  for (const auto &c : matrix()) {
    const std::string name =
        std::string(stateName(c.state)) + ": " + c.ending +
        (c.signal ? " " + std::string(sigabbrev_np(c.signal)) : "");
    SCOPED_TRACE(name);
    // Another start on this machine would turn this one into a second.
    SKIP_UNLESS_APP_PORTS_QUIET();
    ++count;
    PortableDrive drive;
    if (c.removeDatabase)
      drive.removeDatabase();
    if (c.removeInterpreter)
      drive.removeInterpreter();
    RunOptions options = withEnv(drive.environment());
    options.env["FAKE_DB_MODE"] = c.dbMode;
    options.env["FAKE_SERVER_MODE"] = c.serverMode;
    options.env["FAKE_STATUSES"] = c.statuses;
    TempDir scratch;
    const fs::path input = scratch.path() / "input";
    std::string script = "exec \"$0\"";
    if (c.holdInput) {
      ASSERT_EQ(::mkfifo(utf8(input).c_str(), 0600), 0);
      options.env["HELD_INPUT"] = utf8(input);
      // Open for reading and writing: reads wait, and never see an end.
      script += " 0<>\"$HELD_INPUT\"";
    }
    options.wrapper = {"/usr/bin/setsid", "/bin/sh", "-c", script};
    options.timeout = std::chrono::seconds(60);
    LauncherRun run(drive.exe(), options, scratch.path() / "console.txt");
    const auto pid = static_cast<pid_t>(run.pid());

    ASSERT_TRUE(run.awaitLine(c.awaitLine)) << run.output();
    ASSERT_EQ(::getpgid(pid), pid) << "not in a group of its own";
    if (c.state == State::Starting) {
      ASSERT_TRUE(awaitFile(drive.records() / "server.pid"));
      // Let the readiness wait ask at least once.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    } else if (c.state == State::Unprotected && c.dbMode[0] != '\0') {
      ASSERT_TRUE(awaitFile(drive.records() / "db.pid"));
    }

    switch (c.act) {
    case Act::Signal:
      ASSERT_EQ(::kill(pid, c.signal), 0);
      break;
    case Act::GroupSignal:
      ASSERT_EQ(::kill(-pid, c.signal), 0);
      break;
    case Act::GroupSignalLate: {
      const auto server = drive.serverPid();
      const auto database = drive.databasePid();
      ASSERT_TRUE(server && database);
      ASSERT_EQ(::kill(static_cast<pid_t>(*server), c.signal), 0);
      // The launcher may have stopped the database already, seeing the
      // server end.
      ASSERT_TRUE(::kill(static_cast<pid_t>(*database), c.signal) == 0 ||
                  errno == ESRCH);
      ASSERT_TRUE(awaitProcessGone(*server));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_EQ(::kill(pid, c.signal), 0);
      break;
    }
    case Act::Shutdown: {
      const auto args = drive.serverArgs();
      ASSERT_EQ(args.size(), 5u);
      ASSERT_TRUE(
          requestShutdown(static_cast<std::uint16_t>(std::stoi(args[2]))));
      break;
    }
    case Act::KillServer: {
      const auto server = drive.serverPid();
      ASSERT_TRUE(server);
      killProcess(*server);
      break;
    }
    case Act::Enter: {
      // Still waiting: nothing has been typed yet.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ASSERT_FALSE(processGone(pid)) << "the prompt did not wait";
      const int fd = ::open(utf8(input).c_str(), O_WRONLY | O_NONBLOCK);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ASSERT_EQ(::write(fd, "\n", 1), 1);
      ::close(fd);
      break;
    }
    }

    EXPECT_EQ(run.wait(), c.expectedStatus) << run.output();
    EXPECT_FALSE(run.timedOut());
    if (c.expectedStatus == 1) {
      EXPECT_NE(run.output().find("\nERROR: "), std::string::npos)
          << run.output();
    }
    if (c.lastLine) {
      EXPECT_EQ(run.output().find("ERROR"), std::string::npos) << run.output();
      EXPECT_EQ(run.output().find("stopped."), std::string::npos)
          << run.output();
      EXPECT_EQ(lines(run.output()).back(), c.lastLine);
    }
    if (c.state == State::Starting || c.state == State::Running) {
      EXPECT_TRUE(drive.databasePid()) << "the database never started";
      EXPECT_TRUE(drive.serverPid()) << "the server never started";
    }
    for (const auto child : {drive.databasePid(), drive.serverPid()}) {
      if (!child)
        continue;
      ++checked;
      if (!awaitProcessGone(*child)) {
        ++left;
        ADD_FAILURE() << "child " << *child << " left running";
        killProcess(*child);
      }
    }
  }
  std::printf("matrix: %d cases (endings x states), %d children checked, "
              "%d left\n",
              count, checked, left);
  EXPECT_EQ(left, 0);
}

} // namespace
} // namespace launcher::test
