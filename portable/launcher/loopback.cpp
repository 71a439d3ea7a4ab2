#include "loopback.hpp"

#include "endpoints.hpp"
#include "http_probe.hpp"

#include <memory>

namespace launcher {

std::uint16_t freePort(std::uint16_t start) {
  for (int offset = 0; offset < kPortsTried; ++offset) {
    const int port = start + offset;
    if (port > 65535)
      break;
    if (platform::tryListen(static_cast<std::uint16_t>(port)))
      return static_cast<std::uint16_t>(port);
  }
  return start;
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

std::optional<std::uint16_t>
findRunningInstance(std::uint16_t first, int count,
                    std::chrono::milliseconds requestLimit) {
  for (int i = 0; i < count; ++i) {
    const auto port = static_cast<std::uint16_t>(first + i);
    const auto status = httpGetStatus(baseURL(port) + std::string(kInfoPath),
                                      platform::Clock::now() + requestLimit);
    // Another user's instance (loopback ports are shared by every session
    // of the machine) is not this user's: it would show that user's data.
    // Where the system can't tell whose the listener is, a 200 counts.
    if (status && *status == 200 &&
        platform::userOwnsListener(port).value_or(true))
      return port;
  }
  return std::nullopt;
}

platform::Command browserCommand(const std::string &url) {
  const auto browser = platform::nativeLayout().browser;
  platform::Command command{.program = browser.front(),
                            .args = {browser.begin() + 1, browser.end()},
                            .workDir = {},
                            .env = platform::environment(),
                            .searchPath = true,
                            .role = platform::Role::Opener};
  command.args.push_back(url);
  return command;
}

void openBrowser(const std::string &url) {
  auto child = platform::spawn(browserCommand(url), nullptr);
  if (!child)
    return;
  // Reaped on its own task so that no finished process lingers; the
  // launcher never waits for the browser. Without a task it is left to the
  // system, which reaps it when the launcher ends.
  auto browser = std::make_shared<platform::Child>(std::move(*child));
  if (auto reaper = platform::startTask([browser] { (void)browser->wait(); }))
    reaper->detach();
}

} // namespace launcher
