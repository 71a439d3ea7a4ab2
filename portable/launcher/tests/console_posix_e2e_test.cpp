// The console the launcher is given: a real terminal, whose Enter ends the
// failure prompt, and standard handles that are closed altogether.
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

bool awaitCondition(const std::function<bool()> &done,
                    std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST(Terminal, TheFailurePromptWaitsForEnter) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  if (std::system("tmux -V >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "tmux is needed to give the launcher a terminal";
  PortableDrive drive;
  TempDir scratch;
  const fs::path status = scratch.path() / "status.txt";
  std::string script;
  auto env = drive.environment();
  env["FAKE_SERVER_MODE"] = "exit";
  for (const auto &[name, value] : env)
    script += "export " + name + "=" + shellQuoted(value) + "\n";
  script += shellQuoted(utf8(drive.exe())) + "\n";
  script += "echo $? > " + shellQuoted(utf8(status)) + "\n";
  writeText(scratch.path() / "run.sh", script);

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
    EXPECT_EQ(lines(readText(drive.logs() / "launcher.log")), expected);
    if (c.consoleShown)
      EXPECT_EQ(lines(result.output), expected);
    else
      EXPECT_EQ(result.output, "");
    const auto db = drive.databasePid();
    ASSERT_TRUE(db);
    EXPECT_TRUE(awaitProcessGone(*db));
  }
}

} // namespace
} // namespace launcher::test
