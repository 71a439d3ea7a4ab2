// One companion brought up: started into the run's set, waited for until
// it answers, and started again on another port when another program took
// its own.
#pragma once

#include "companion_set.hpp"
#include "companion_table.hpp"
#include "ending.hpp"
#include "loopback.hpp"
#include "platform.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace launcher {

// Waits until child answers on port; alive() says no once it has ended or
// something else ended the run.
using ReadinessWait = std::function<Readiness(
    const Companion &row, const platform::Child &child, std::uint16_t port,
    const std::function<bool()> &alive)>;

// The row's own probe (Probe::TCP or Probe::HTTP) within its limit, where
// only an answer from the companion's own tree counts; stillWaiting is told
// while no answer comes.
ReadinessWait probeReadiness(StillWaiting stillWaiting = {});

struct BringUp {
  const platform::File *log = nullptr; // its output
  std::string logFile;                 // log's path, for the failure block
  bool logWritten = true;              // false: log could not be opened
  std::uint16_t port = 0;              // of the first try
  std::vector<std::uint16_t> earlier;  // the earlier rows' ports
  ReadinessWait wait = probeReadiness();
  // Whether port is held by a listener of some other process now.
  std::function<bool(std::uint16_t port)> taken;
  // The port of the next try, looked for from the given one on.
  std::function<std::optional<std::uint16_t>(std::uint16_t from)> nextPort;
  // Told once before every try after the first, with the new port.
  std::function<void(std::uint16_t port)> retrying = {};
  int tries = kCompanionTries;
};

// A companion that answered: its id in the set, its port and its program.
struct Started {
  CompanionSet::Id id = 0;
  std::uint16_t port = 0;
  std::string program;
};

// Starts row through the set and waits for it; when it ends during the wait
// while another process holds its port (it lost the race for that port), it
// is started again on nextPort, up to tries times in all. Anything else is
// the run's ending: a console event, another companion gone (the failure
// names that one), or this one's failure with its cause (not started,
// ended with its status, timed out with the last HTTP status, lost ports).
std::expected<Started, Ending> bringUp(CompanionSet &set, const Companion &row,
                                       const BringUp &how);

// The failure of a run whose member gone ended it: reason and cause, with
// that member's name, log and exit status.
Failure goneFailure(const CompanionSet &set, CompanionSet::Id gone,
                    std::string reason, Failure::Cause cause);

} // namespace launcher
