/*
 * Starts the launcher with the fake companions and judges what it prints. ReadyRun waits for a
 * run's stop hint, while quickFailure makes the fake server exit. The port that readyPort reads
 * from the output is the one readyLines and requestShutdown take, and withoutAppendedStart leaves
 * it to isAnotherStartLine to tell a real separator from similar text.
 */
#include "support/runs.hpp"

#include "http_probe.hpp"
#include "loopback.hpp"
#include "support/checks.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <cctype>

namespace launcher::test {

std::optional<std::uint16_t> runningInstancePort() {
  return findRunningInstance(instancePorts(), std::chrono::milliseconds(500));
}

namespace {
std::map<std::string, std::string>
withAdded(std::map<std::string, std::string> env,
          const std::map<std::string, std::string> &added) {
  for (const auto &[name, value] : added)
    env[name] = value;
  return env;
}
} // namespace

// Members are built in the order of their declaration, and later ones need earlier ones: run takes
// its program from drive and its console file from out, and ready waits on run.
ReadyRun::ReadyRun(const std::map<std::string, std::string> &env,
                   const std::string &folder)
    : drive(folder), out(),
      run(drive.exe(), withEnv(withAdded(drive.environment(), env)),
          out.path() / "console.txt"),
      ready(run.awaitLine("To stop,")) {}

RunOptions quickFailure(const PortableDrive &drive) {
  RunOptions options = withEnv(drive.environment());
  options.env["FAKE_SERVER_MODE"] = "exit";
  return options;
}

void expectDatabaseStoppedBlock(const std::string &output, long server) {
  std::vector<std::string> causes;
  // Cause lines go to causes and the rest to console, so each expected line is looked for in its
  // own part.
  const auto console = withoutCauseLines(lines(output), &causes);
  EXPECT_TRUE(hasLine(
      console, "ERROR: the database stopped while Torvanel PLM was running"))
      << output;
  EXPECT_TRUE(hasLine(causes, "    fake mongod stderr check")) << output;
  EXPECT_EQ(output.find("Torvanel PLM stopped."), std::string::npos);
  EXPECT_TRUE(awaitProcessGone(server)) << "the server outlived its database";
}

std::uint16_t readyPort(const std::string &output) {
  const std::string marker = "[3/3] Ready: http://127.0.0.1:";
  const auto at = output.find(marker);
  if (at == std::string::npos)
    return 0;
  // Five characters hold the longest port number, and stoi stops at the first non-digit: "8765/"
  // gives 8765, "27517" gives 27517.
  return static_cast<std::uint16_t>(
      std::stoi(output.substr(at + marker.size(), 5)));
}

std::vector<std::string> readyLines(const PortableDrive &drive,
                                    std::uint16_t port) {
  return {"Torvanel PLM Portable",
          "=====================",
          "Drive folder: " + utf8(drive.root()),
          "[1/3] Starting local database...",
          "[2/3] Loading demo data and starting Torvanel PLM...",
          "[3/3] Ready: http://127.0.0.1:" + std::to_string(port) + "/portable",
          "",
          "Keep this window open while you use Torvanel PLM.",
          "To stop, click Shut Down in the browser page or close this window."};
}

bool isAnotherStartLine(std::string_view line) {
  // "--- Another start, YYYY-MM-DD hh:mm:ss UTC ---": 9 marks a digit.
  constexpr std::string_view shape = "--- Another start, 9999-99-99 "
                                     "99:99:99 UTC ---";
  if (line.size() != shape.size())
    return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    // Only the form counts, not the range: month 13 passes, a letter there doesn't.
    if (shape[i] == '9' ? !digit : line[i] != shape[i])
      return false;
  }
  return true;
}

// A log of "A", separator, "B", "C" with the output "B" leaves "A", "C". A mark inside a line, or
// one not followed directly by exactly output, is passed over and the search goes on behind it.
std::optional<std::string> withoutAppendedStart(const std::string &log,
                                                const std::string &output) {
  const std::string mark = "--- Another start, ";
  for (std::size_t at = log.find(mark); at != std::string::npos;
       at = log.find(mark, at + 1)) {
    if (at != 0 && log[at - 1] != '\n')
      continue;
    const std::size_t end = log.find('\n', at);
    if (end == std::string::npos)
      break;
    if (isAnotherStartLine(std::string_view(log).substr(at, end - at)) &&
        log.compare(end + 1, output.size(), output) == 0)
      return log.substr(0, at) + log.substr(end + 1 + output.size());
  }
  return std::nullopt;
}

bool requestShutdown(std::uint16_t port) {
  const auto status =
      httpGetStatus("http://127.0.0.1:" + std::to_string(port) + "/shutdown",
                    platform::Clock::now() + std::chrono::seconds(5));
  return status && *status == 200;
}

std::optional<std::string> listenerOwnersUnknown() {
  std::uint16_t port = 0;
  // The probe only finds a free port: it is destroyed at the end of this if, which releases the
  // port before the fake program is given it.
  if (auto probe = TestServer::start(always(silent())))
    port = (*probe)->port();
  auto server = platform::spawn(
      {.program = FAKE_PYTHON_EXE,
       .args = {"script", "--port", std::to_string(port), "--mongo-port", "1"},
       .workDir = {},
       .env = platform::environment(),
       .searchPath = false},
      nullptr);
  if (!server)
    return server.error().text;
  std::optional<std::string> reason;
  (void)awaitListening(port);
  // Only an error counts as unknown: an answer of false still shows that the system can tell.
  if (const auto owned = server->ownsListener(port); !owned)
    reason = owned.error().text;
  server->kill();
  (void)server->wait();
  return reason;
}

} // namespace launcher::test
