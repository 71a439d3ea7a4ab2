// Free ports, readiness probes, the running-instance check and the browser.
// Everything here talks to 127.0.0.1 only and prints nothing.
#pragma once

#include "limits.hpp"
#include "platform.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace launcher {

using namespace std::chrono_literals;

// The first of kPortsTried ports from start on which a listener can be opened,
// or start itself, unverified, when none can.
std::uint16_t freePort(std::uint16_t start);

// The first port from `from` to `last` on which a listener can be opened.
std::optional<std::uint16_t> freePortBetween(std::uint16_t from,
                                             std::uint16_t last);

// Called while a readiness wait goes on without an answer: every
// stillWaitingEvery, with the time waited so far.
using StillWaiting = std::function<void(std::chrono::seconds waited)>;

struct TCPTiming {
  std::chrono::milliseconds connectLimit = kConnectLimit;
  std::chrono::milliseconds pause = kDatabasePause;
  StillWaiting stillWaiting = {};
  std::chrono::milliseconds stillWaitingEvery = kStillWaitingEvery;
};

// How a readiness wait ended.
struct Readiness {
  enum class Outcome {
    Ready,    // answered, and by the right process
    Ended,    // the process ended first
    TimedOut, // the limit passed
  };
  Outcome outcome = Outcome::TimedOut;
  // The last HTTP status answered by the right process (waitHTTP).
  std::optional<int> lastStatus;
  // An answer came from another process (ours() said no).
  bool foreign = false;
  explicit operator bool() const { return outcome == Outcome::Ready; }
};

// Waits until 127.0.0.1:port accepts a connection that ours() says reaches
// the right process, until limit has passed, or until alive() says no
// (after one last attempt, in which ours() still decides: a process that
// went on as a daemon). The deadline is looked at before each attempt
// only. A listener that is not ours is no answer.
Readiness waitTCP(std::uint16_t port, std::chrono::milliseconds limit,
                  const std::function<bool()> &alive,
                  const std::function<bool()> &ours, TCPTiming timing = {});

struct HTTPTiming {
  std::chrono::milliseconds requestLimit = kReadinessRequestLimit;
  std::chrono::milliseconds pause = kServerPause;
  StillWaiting stillWaiting = {};
  std::chrono::milliseconds stillWaitingEvery = kStillWaitingEvery;
};

// Waits until GET url answers 200, asking again after a pause while alive()
// says yes, until limit has passed. Each request is also cut at the
// deadline. A 200 counts only when ours() then says that it came from the
// right service; ours() is asked once per 200.
Readiness waitHTTP(const std::string &url, std::chrono::milliseconds limit,
                   const std::function<bool()> &alive,
                   const std::function<bool()> &ours, HTTPTiming timing = {});

// The first port from first on (count ports) whose info endpoint answers
// 200 from a listener of the user's own (platform::userOwnsListener; any
// listener where the system can't tell), or nothing.
std::optional<std::uint16_t> findRunningInstance(
    std::uint16_t first = kFirstAppPort, int count = kInstancePorts,
    std::chrono::milliseconds requestLimit = kInstanceRequestLimit);

// The program and arguments that hand url to the default browser.
platform::Command browserCommand(const std::string &url);

// Hands url to the default browser; does not wait, ignores failures.
void openBrowser(const std::string &url);

} // namespace launcher
