// Free ports, readiness probes, the running-instance check and the browser.
// Everything here talks to 127.0.0.1 only and prints nothing.
#pragma once

#include "platform.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace launcher {

using namespace std::chrono_literals;

// The first of 40 ports from start on which a listener can be opened, or
// start itself, unverified, when none can.
std::uint16_t freePort(std::uint16_t start);

struct TCPTiming {
  std::chrono::milliseconds connectLimit = 1000ms;
  std::chrono::milliseconds pause = 300ms;
};

// Whether 127.0.0.1:port accepts a connection before limit has passed. The
// deadline is looked at before each attempt only.
bool waitTCP(std::uint16_t port, std::chrono::milliseconds limit,
             TCPTiming timing = {});

struct HTTPTiming {
  // A loopback server that answers at all answers in milliseconds; the
  // bound only keeps one that accepts and never answers from holding the
  // wait past its deadline.
  std::chrono::milliseconds requestLimit = 3000ms;
  std::chrono::milliseconds pause = 400ms;
};

// Whether GET url answers 200 before limit has passed, asking again after a
// pause while alive() says yes. Each request is also cut at the deadline.
bool waitHTTP(const std::string &url, std::chrono::milliseconds limit,
              const std::function<bool()> &alive, HTTPTiming timing = {});

// Ports asked for a running instance: 8765 to 8774.
inline constexpr std::uint16_t kFirstAppPort = 8765;
inline constexpr int kInstancePorts = 10;

// Each request of the running-instance check is bounded so that a service
// that accepts and never answers delays a start by two seconds at most.
inline constexpr std::chrono::milliseconds kInstanceRequestLimit = 2000ms;

// The first port from first on (count ports) whose info endpoint answers
// 200, or nothing.
std::optional<std::uint16_t> findRunningInstance(
    std::uint16_t first = kFirstAppPort, int count = kInstancePorts,
    std::chrono::milliseconds requestLimit = kInstanceRequestLimit);

// The program and arguments that hand url to the default browser.
platform::Command browserCommand(const std::string &url);

// Hands url to the default browser; does not wait, ignores failures.
void openBrowser(const std::string &url);

} // namespace launcher
