#include "loopback.hpp"

#include "endpoints.hpp"
#include "http_probe.hpp"

#include <algorithm>
#include <memory>

namespace launcher {

std::optional<std::uint16_t> freePort(std::uint16_t start) {
  for (int port = start; port <= lastPortTried(start); ++port)
    if (platform::tryListen(static_cast<std::uint16_t>(port)))
      return static_cast<std::uint16_t>(port);
  return std::nullopt;
}

std::uint16_t lastPortTried(std::uint16_t start) {
  return static_cast<std::uint16_t>(std::min(start + kPortsTried - 1, 65535));
}

std::string noFreePortReason(std::string_view companion, std::uint16_t start) {
  std::string reason = "no free port for the " + std::string(companion) +
                       " in " + std::to_string(start) + "\u2013" +
                       std::to_string(lastPortTried(start));
  if (const std::string hint = platform::noFreePortHint(); !hint.empty())
    reason += "; " + hint;
  return reason;
}

std::optional<std::uint16_t> freePortBetween(std::uint16_t from,
                                             std::uint16_t last) {
  for (int port = from; port <= last; ++port)
    if (platform::tryListen(static_cast<std::uint16_t>(port)))
      return static_cast<std::uint16_t>(port);
  return std::nullopt;
}

namespace {

// Calls stillWaiting once each time another `every` has passed since begin.
class StillWaitingClock {
public:
  StillWaitingClock(const StillWaiting &stillWaiting,
                    std::chrono::milliseconds every)
      : stillWaiting_(stillWaiting), every_(every),
        begin_(platform::Clock::now()), next_(begin_ + every) {}

  void tick() {
    if (!stillWaiting_ || every_ <= std::chrono::milliseconds::zero())
      return;
    const auto now = platform::Clock::now();
    if (now < next_)
      return;
    while (next_ <= now)
      next_ += every_;
    stillWaiting_(std::chrono::duration_cast<std::chrono::seconds>(
        (next_ - every_) - begin_));
  }

private:
  const StillWaiting &stillWaiting_;
  std::chrono::milliseconds every_;
  platform::Clock::time_point begin_;
  platform::Clock::time_point next_;
};

} // namespace

Readiness waitTCP(std::uint16_t port, std::chrono::milliseconds limit,
                  const std::function<bool()> &alive,
                  const std::function<bool()> &ours, TCPTiming timing) {
  const auto deadline = platform::Clock::now() + limit;
  StillWaitingClock clock(timing.stillWaiting, timing.stillWaitingEvery);
  Readiness result;
  while (platform::Clock::now() < deadline) {
    // Asked before the attempt: a listener that the process's own tree
    // opened before it ended (a database that went on as a daemon) still
    // counts.
    const bool ended = !alive();
    if (platform::connectLoopback(port, platform::Clock::now() +
                                            timing.connectLimit)) {
      if (ours()) {
        result.outcome = Readiness::Outcome::Ready;
        return result;
      }
      result.foreign = true;
    }
    if (ended) {
      result.outcome = Readiness::Outcome::Ended;
      return result;
    }
    clock.tick();
    std::this_thread::sleep_for(timing.pause);
  }
  return result;
}

Readiness waitHTTP(const std::string &url, std::chrono::milliseconds limit,
                   const std::function<bool()> &alive,
                   const std::function<bool()> &ours, HTTPTiming timing) {
  const auto deadline = platform::Clock::now() + limit;
  StillWaitingClock clock(timing.stillWaiting, timing.stillWaitingEvery);
  Readiness result;
  while (platform::Clock::now() < deadline) {
    if (!alive()) {
      result.outcome = Readiness::Outcome::Ended;
      return result;
    }
    const auto requestDeadline =
        std::min(platform::Clock::now() + timing.requestLimit, deadline);
    const auto status = httpGetStatus(url, requestDeadline);
    if (status && *status == 200) {
      if (ours()) {
        result.outcome = Readiness::Outcome::Ready;
        result.lastStatus = 200;
        return result;
      }
      result.foreign = true;
    } else if (status) {
      result.lastStatus = *status;
    }
    clock.tick();
    std::this_thread::sleep_for(timing.pause);
  }
  return result;
}

bool probeInstance(std::uint16_t port, platform::Clock::time_point deadline) {
  const auto status =
      httpGetStatus(baseURL(port) + std::string(kInfoPath), deadline);
  // Another user's instance (loopback ports are shared by every session of
  // the machine) is not this user's: it would show that user's data. Where
  // the system can't tell whose the listener is, a 200 counts.
  return status && *status == 200 &&
         platform::userOwnsListener(port).value_or(true);
}

std::vector<std::uint16_t>
instancePorts(std::optional<std::uint16_t> recorded) {
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < kInstancePorts; ++i)
    ports.push_back(static_cast<std::uint16_t>(kFirstAppPort + i));
  if (recorded && std::ranges::find(ports, *recorded) == ports.end())
    ports.push_back(*recorded);
  return ports;
}

std::optional<std::uint16_t>
findRunningInstance(const std::vector<std::uint16_t> &ports,
                    std::chrono::milliseconds requestLimit) {
  const auto deadline = platform::Clock::now() + requestLimit;
  // One slot per port, each written by its own task only and read after
  // that task has been joined.
  std::vector<char> answered(ports.size(), 0);
  std::vector<std::thread> probes;
  // Where the system's tables of listeners tell, a port that no listener
  // takes is asked no further (one question for all the ports instead of a
  // connection to each); else each is tried.
  const auto listened = platform::loopbackListened(ports);
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (listened && !(*listened)[i])
      continue;
    // A loopback port where nothing listens refuses at once: no request,
    // and no task, for it (the common case costs no thread at all).
    if (!platform::connectLoopback(ports[i], deadline))
      continue;
    auto probe = platform::startTask([&answered, &ports, i, deadline] {
      answered[i] = probeInstance(ports[i], deadline);
    });
    if (probe)
      probes.push_back(std::move(*probe));
    else
      answered[i] =
          probeInstance(ports[i], platform::Clock::now() + requestLimit);
  }
  for (auto &probe : probes)
    probe.join();
  for (std::size_t i = 0; i < ports.size(); ++i)
    if (answered[i])
      return ports[i];
  return std::nullopt;
}

} // namespace launcher
