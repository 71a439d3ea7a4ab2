// Free ports, readiness probes and the running-instance check.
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
#include <vector>

namespace launcher {

using namespace std::chrono_literals;

// The first of kPortsTried ports from start on which a listener can be opened,
// or nothing when none can.
std::optional<std::uint16_t> freePort(std::uint16_t start);

// The last port that freePort(start) tries.
std::uint16_t lastPortTried(std::uint16_t start);

// Why a companion can't start when freePort(start) found nothing: the range
// and, where the system reserves ports, where to look.
std::string noFreePortReason(std::string_view companion, std::uint16_t start);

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

// Whether an instance of the application answers on port: its info
// endpoint answers 200 before deadline.
bool probeInstance(std::uint16_t port, platform::Clock::time_point deadline);

// The ports asked for a running instance, in the order in which an answer
// wins: kFirstAppPort and the kInstancePorts - 1 after it, then recorded
// (the port that the start holding the session's run lock recorded) unless
// it is one of them.
std::vector<std::uint16_t>
instancePorts(std::optional<std::uint16_t> recorded = std::nullopt);

// The first of ports whose probe answers yes, or nothing. The ports are
// probed at once, each on a task of its own, so the whole check takes one
// requestLimit at most, however many of them stay silent (a port whose task
// can't be started is probed in turn on the calling thread).
std::optional<std::uint16_t> findRunningInstance(
    const std::vector<std::uint16_t> &ports = instancePorts(),
    std::chrono::milliseconds requestLimit = kInstanceRequestLimit);

} // namespace launcher
