// The console the launcher is given: a real terminal, whose Enter ends the
// failure prompt, standard handles that are closed altogether or broken, and
// standard error for the drive check's notice.
#include "support/checks.hpp"
#include "support/runs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>
#include <unistd.h>

namespace launcher::test {
namespace {

const char *const kFailureTail[] = {
    "", "ERROR: Torvanel PLM did not start",
    "See the logs folder on the drive for details.",
    "Press Enter to close this window."};

std::vector<std::string> failedStartLines(const PortableDrive &drive) {
  std::vector<std::string> expected = {
      "Torvanel PLM Portable",
      "=====================", "Drive folder: " + utf8(drive.root()),
      "[1/3] Starting local database...",
      "[2/3] Loading demo data and starting Torvanel PLM..."};
  expected.insert(expected.end(), std::begin(kFailureTail),
                  std::end(kFailureTail));
  return expected;
}

std::string shellQuoted(const std::string &text) {
  std::string quoted = "'";
  for (const char c : text)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// A tmux server of the test's own, stopped at the end.
class Tmux {
public:
  Tmux()
      : socket_(
            "launcher-test-" + std::to_string(::getpid()) + "-" +
            std::to_string(
                std::chrono::steady_clock::now().time_since_epoch().count())) {}
  ~Tmux() { (void)run({"kill-server"}); }
  Tmux(const Tmux &) = delete;
  Tmux &operator=(const Tmux &) = delete;

  // Runs a tmux command; its exit status and standard output.
  std::pair<int, std::string> run(std::vector<std::string> args) {
    args.insert(args.begin(), {"-L", socket_});
    auto output = platform::createTruncate(utf8(out_.path() / "out.txt"), 0600);
    if (!output)
      return {-1, ""};
    auto child = platform::spawn({.program = "tmux",
                                  .args = args,
                                  .workDir = {},
                                  .env = platform::environment(),
                                  .searchPath = true},
                                 &*output);
    if (!child)
      return {-1, ""};
    const int status = child->wait();
    return {status, readText(out_.path() / "out.txt")};
  }

  std::string screen() { return run({"capture-pane", "-p", "-t", "0"}).second; }

private:
  std::string socket_;
  TempDir out_;
};

// Whether a process running the program exe waits in a read of its
// standard input (system call 0 on descriptor 0).
bool readsItsInput(const fs::path &exe) {
  std::error_code error;
  for (const auto &entry : fs::directory_iterator("/proc", error)) {
    std::error_code ignored;
    if (!fs::equivalent(entry.path() / "exe", exe, ignored))
      continue;
    if (readText(entry.path() / "syscall").starts_with("0 0x0 "))
      return true;
  }
  return false;
}

// A script that exports the drive's environment for a failing start and
// runs the launcher, its status going to statusFile.
std::string failingStartScript(const PortableDrive &drive,
                               const fs::path &statusFile) {
  std::string script;
  auto env = drive.environment();
  env["FAKE_SERVER_MODE"] = "exit";
  for (const auto &[name, value] : env)
    script += "export " + name + "=" + shellQuoted(value) + "\n";
  script += shellQuoted(utf8(drive.exe())) + "\n";
  script += "echo $? > " + shellQuoted(utf8(statusFile)) + "\n";
  return script;
}

TEST(Terminal, TheFailurePromptWaitsForEnter) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  if (std::system("tmux -V >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "tmux is needed to give the launcher a terminal";
  PortableDrive drive;
  TempDir scratch;
  const fs::path status = scratch.path() / "status.txt";
  writeText(scratch.path() / "run.sh", failingStartScript(drive, status));

  Tmux tmux;
  ASSERT_EQ(tmux.run({"new-session", "-d", "-x", "120", "-y", "40", "sh",
                      utf8(scratch.path() / "run.sh")})
                .first,
            0);
  ASSERT_TRUE(awaitCondition(
      [&] { return tmux.screen().find(kFailureTail[3]) != std::string::npos; },
      std::chrono::seconds(30)))
      << tmux.screen();
  const std::string screen = tmux.screen();
  for (const auto &line : failedStartLines(drive))
    EXPECT_NE(screen.find(line), std::string::npos) << line << "\n" << screen;

  // Still waiting a while later: the terminal gave no Enter yet.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(fs::exists(status)) << readText(status);
  const auto db = drive.databasePid();
  ASSERT_TRUE(db);
  EXPECT_TRUE(processGone(*db)) << "the database outlived the failed start";

  ASSERT_EQ(tmux.run({"send-keys", "-t", "0", "Enter"}).first, 0);
  ASSERT_TRUE(awaitCondition([&] { return !readText(status).empty(); },
                             std::chrono::seconds(10)))
      << "the launcher did not end on Enter\n"
      << tmux.screen();
  EXPECT_EQ(readText(status), "1\n");
}

TEST(StandardHandles, ClosedOnesChangeNeitherTheLogNorTheEnding) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  struct Case {
    const char *name;
    const char *redirection;
    bool consoleShown; // standard output still reaches the test
  };
  const Case cases[] = {
      {"input closed", "<&-", true},
      {"output closed", ">&-", false},
      {"error output closed", "2>&-", true},
      {"all three closed", "<&- >&- 2>&-", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SKIP_UNLESS_APP_PORTS_QUIET();
    PortableDrive drive;
    RunOptions options = withEnv(drive.environment());
    options.env["FAKE_SERVER_MODE"] = "exit";
    options.wrapper = {"/bin/sh", "-c",
                       std::string("exec \"$0\" ") + c.redirection};
    options.timeout = std::chrono::seconds(30);
    const auto result = runLauncher(drive.exe(), options);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 1);
    const auto expected = failedStartLines(drive);
    EXPECT_EQ(withoutCauseLines(lines(readText(drive.logs() / "launcher.log"))),
              expected);
    if (c.consoleShown)
      EXPECT_EQ(withoutCauseLines(lines(result.output)), expected);
    else
      EXPECT_EQ(result.output, "");
    const auto db = drive.databasePid();
    ASSERT_TRUE(db);
    EXPECT_TRUE(awaitProcessGone(*db));
  }
}

// Started from an interactive shell, the launcher reads the whole line
// typed at its prompt: nothing of it is left for the shell to run.
TEST(Terminal, ALineTypedAtThePromptIsReadToItsEnd) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  if (std::system("tmux -V >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "tmux is needed to give the launcher a terminal";
  PortableDrive drive;
  TempDir scratch;
  const fs::path status = scratch.path() / "status.txt";
  const fs::path typedFile = scratch.path() / "typed";
  const fs::path control = scratch.path() / "control";
  writeText(scratch.path() / "run.sh", failingStartScript(drive, status));

  Tmux tmux;
  ASSERT_EQ(
      tmux.run({"new-session", "-d", "-x", "160", "-y", "40", "sh"}).first, 0);
  ASSERT_EQ(tmux.run({"send-keys", "-t", "0", "-l",
                      "sh " + shellQuoted(utf8(scratch.path() / "run.sh"))})
                .first,
            0);
  ASSERT_EQ(tmux.run({"send-keys", "-t", "0", "Enter"}).first, 0);
  ASSERT_TRUE(awaitCondition(
      [&] { return tmux.screen().find(kFailureTail[3]) != std::string::npos; },
      std::chrono::seconds(30)))
      << tmux.screen();
  // Typed once the launcher reads (what comes before is dropped).
  ASSERT_TRUE(awaitCondition([&] { return readsItsInput(drive.exe()); },
                             std::chrono::seconds(30)))
      << "the launcher never read its input";
  ASSERT_EQ(tmux.run({"send-keys", "-t", "0", "-l",
                      "xtouch " + shellQuoted(utf8(typedFile))})
                .first,
            0);
  ASSERT_EQ(tmux.run({"send-keys", "-t", "0", "Enter"}).first, 0);
  ASSERT_TRUE(awaitCondition([&] { return !readText(status).empty(); },
                             std::chrono::seconds(10)))
      << "the launcher did not end on the typed line\n"
      << tmux.screen();
  EXPECT_EQ(readText(status), "1\n");

  // The shell is back at its prompt and runs what is typed there now; the
  // line typed at the launcher's prompt never reached it.
  ASSERT_EQ(tmux.run({"send-keys", "-t", "0", "-l",
                      "touch " + shellQuoted(utf8(control))})
                .first,
            0);
  ASSERT_EQ(tmux.run({"send-keys", "-t", "0", "Enter"}).first, 0);
  ASSERT_TRUE(awaitCondition([&] { return fs::exists(control); },
                             std::chrono::seconds(10)))
      << tmux.screen();
  EXPECT_FALSE(fs::exists(typedFile)) << tmux.screen();
}

TEST(StandardHandles, ABrokenConsoleCostsTheLogNoLine) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  struct Case {
    const char *name;
    std::vector<std::string> wrapper;
  };
  const Case cases[] = {
      {"output on a full device", {"/bin/sh", "-c", "exec \"$0\" >/dev/full"}},
      // The reader ends at once; every later write meets a closed pipe.
      // pipefail: the launcher's own status, not the reader's.
      {"output piped to a reader that quits",
       {"/bin/bash", "-c", "set -o pipefail; \"$0\" | true"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SKIP_UNLESS_APP_PORTS_QUIET();
    PortableDrive drive;
    RunOptions options = withEnv(drive.environment());
    options.env["FAKE_SERVER_MODE"] = "exit";
    options.wrapper = c.wrapper;
    options.timeout = std::chrono::seconds(30);
    const auto result = runLauncher(drive.exe(), options);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 1) << "141: ended by SIGPIPE";
    EXPECT_EQ(withoutCauseLines(lines(readText(drive.logs() / "launcher.log"))),
              failedStartLines(drive));
    const auto db = drive.databasePid();
    ASSERT_TRUE(db);
    EXPECT_TRUE(awaitProcessGone(*db));
  }
}

TEST(DriveChecks, AMissingRuntimeIsToldOnStandardError) {
  PortableDrive drive;
  drive.removeRuntime();
  TempDir scratch;
  const fs::path errors = scratch.path() / "stderr.txt";
  RunOptions options = withEnv(drive.environment());
  options.wrapper = {"/bin/sh", "-c",
                     "exec \"$0\" 2>" + shellQuoted(utf8(errors))};
  const auto result = runLauncher(drive.exe(), options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(readText(errors),
            "Torvanel PLM cannot find its runtime folder next to the app:\n" +
                utf8(drive.runtimeDir()) +
                "\n\nKeep 'TorvanelPLM' inside the TorvanelPLM_Portable "
                "folder together with the app and runtime folders.\n");
  EXPECT_FALSE(fs::exists(drive.logs()));
  EXPECT_FALSE(fs::exists(drive.sessionDir()));
  EXPECT_TRUE(fs::is_empty(drive.userTemp()));
}

// A folder deeper than the system resolves a path: the launcher can't tell
// its own folder, says so with the path and its length, and touches nothing
// (before, it took the current folder for its root and started there).
TEST(DriveChecks, AFolderDeeperThanPathMaxIsNamedWithItsLength) {
  TempDir base;
  TempDir scratch;
  const fs::path errors = scratch.path() / "stderr.txt";
  const std::string name(99, 'd');
  constexpr int kDepth = 45;
  std::string deep = utf8(base.path());
  for (int i = 0; i < kDepth; ++i)
    deep += "/" + name;
  ASSERT_GT(deep.size(), 4096u);
  const std::string exe = deep + "/TorvanelPLM";
  // Only relative steps reach that deep; the launcher starts from there,
  // what it left in its folder is listed after it ends, and the tree goes
  // whatever happened (rm walks it by relative steps too).
  const std::string quotedBase = shellQuoted(utf8(base.path()));
  const std::string script =
      "(cd " + quotedBase + " && i=0 && while [ $i -lt " +
      std::to_string(kDepth) + " ]; do mkdir " + name + " && cd -P " + name +
      " || exit 9; i=$((i+1)); done && cp \"$0\" TorvanelPLM || exit 9; "
      "./TorvanelPLM 2>" +
      shellQuoted(utf8(errors)) + "; s=$?; ls -A; exit $s); s=$?; cd " +
      quotedBase + " && rm -rf " + name + "; exit $s";
  RunOptions options;
  options.wrapper = {"/bin/sh", "-c", script};
  const auto result = runLauncher(fs::path(LAUNCHER_EXE), options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "TorvanelPLM\n");
  // A sanitizer's own remark about the deep path is not the launcher's.
  std::string told;
  for (const auto &line : lines(readText(errors)))
    if (!line.starts_with("=="))
      told += line + "\n";
  EXPECT_EQ(told, "Torvanel PLM cannot start from this folder: its path is too "
                  "long.\n" +
                      exe + "\nis " + std::to_string(exe.size()) +
                      " characters long, longer than the 4095 that this system "
                      "accepts.\n\nMove the TorvanelPLM_Portable folder to a "
                      "shorter path (closer to the root of the drive).\n");
  EXPECT_TRUE(fs::is_empty(base.path())); // removed by the script
}

} // namespace
} // namespace launcher::test
