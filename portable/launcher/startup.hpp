// A companion brought up: started, watched, waited for until it answers,
// and started again on another port when another program took its own.
#pragma once

#include "failure.hpp"
#include "loopback.hpp"
#include "platform.hpp"
#include "supervision.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace launcher {

// A companion that answered: its process, the port it answers on, and the
// signal its watcher raises when it ends.
struct Running {
  SharedChild child;
  std::uint16_t port = 0;
  std::shared_ptr<OneShot> ended;
  std::thread watcher;
};

struct CompanionStart {
  std::string name; // as failures name it: "database", "server"
  // The reason of its failure when it did not answer.
  std::string failedReason;
  // The command that starts it on port.
  std::function<platform::Command(std::uint16_t port)> command;
  const platform::File *log = nullptr;
  std::string logFile; // log's path, for the failure
  std::uint16_t port = 0;
  std::chrono::milliseconds limit{0};
  // Waits until child answers on port (alive: it has not ended).
  std::function<Readiness(const platform::Child &child, std::uint16_t port,
                          const std::function<bool()> &alive)>
      wait;
  // Whether port is held by a listener of some other process now.
  std::function<bool(std::uint16_t port)> taken;
  // The port of the next try, looked for from the given one on.
  std::function<std::optional<std::uint16_t>(std::uint16_t from)> nextPort;
  // Told once before every try after the first, with the new port.
  std::function<void(std::uint16_t port)> retrying = {};
  int tries = kCompanionTries;
  // Counts its end, with the other companions'.
  std::shared_ptr<EndCount> ends = {};
};

// Starts the companion through companions and waits for it. When it ends
// during the wait while another process holds its port (it lost the race
// for that port), it is started again on nextPort, up to tries times in
// all. The failure carries the cause: not started, ended (with its status),
// timed out (with the last HTTP status), or lost ports.
std::expected<Running, Failure> bringUp(Companions &companions,
                                        const CompanionStart &start);

} // namespace launcher
