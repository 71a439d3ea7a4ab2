// Helpers for end-to-end runs of the launcher with the fake companions.
#pragma once

#include "support/fixture.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::test {

// Skips the calling test when something on this machine already answers on
// the application ports, which would turn every start into a second start.
#define SKIP_UNLESS_APP_PORTS_QUIET()                                          \
  do {                                                                         \
    if (const auto busy = ::launcher::test::runningInstancePort())             \
      GTEST_SKIP() << "an application already answers on port " << *busy;      \
  } while (0)

std::optional<std::uint16_t> runningInstancePort();

// The application port named by the "[3/3] Ready" line, or 0.
std::uint16_t readyPort(const std::string &output);

// The console lines of a start that reached the "Ready" block on port.
std::vector<std::string> readyLines(const PortableDrive &drive,
                                    std::uint16_t port);

// Whether line is the separator a start without the run lock writes before
// its lines in another start's launcher log ("--- Another start, <local
// date and time> ---").
bool isAnotherStartLine(std::string_view line);

// log without the lines that another start appended to it (its separator
// line and then exactly its console output), or nothing when they are not
// in log as one block.
std::optional<std::string> withoutAppendedStart(const std::string &log,
                                                const std::string &output);

// A launcher started on a portable drive with the fakes (their environment
// with env added) and awaited until its Ready block shows the stop hint:
// the opening that most runs share.
using Env = std::map<std::string, std::string>;
struct ReadyRun {
  explicit ReadyRun(const std::map<std::string, std::string> &env = {},
                    const std::string &folder = "Portable Drive");
  PortableDrive drive;
  TempDir out;
  LauncherRun run;
  bool ready; // the stop hint showed
  // The application's port, as the Ready line names it.
  std::uint16_t port() const { return readyPort(run.output()); }
};

// Options for a start that fails at once: the fake server ends during its
// readiness wait, after recording how it was started.
RunOptions quickFailure(const PortableDrive &drive);

// Checks that a run's console output shows the failure block of a database
// that stopped while the application ran (its reason, the database's log
// lines, no "stopped.") and that the server (process id server) was
// stopped with it.
void expectDatabaseStoppedBlock(const std::string &output, long server);

// Asks the fake server to end, as the page's Shut Down does.
bool requestShutdown(std::uint16_t port);

// Why this system can't tell whose a listener is (Child::ownsListener), or
// nothing when it can. Wine's TCP tables name no owners.
std::optional<std::string> listenerOwnersUnknown();

} // namespace launcher::test
