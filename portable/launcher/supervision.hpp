// The two child processes: starting them, watching the server, stopping.
#pragma once

#include "platform.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace launcher {

// A signal without a value that is raised once and stays raised.
class OneShot {
public:
  void raise() {
    raised_.store(true);
    raised_.notify_all();
  }
  bool raised() const { return raised_.load(); }
  void wait() const { raised_.wait(false); }

private:
  std::atomic<bool> raised_{false};
};

// Counts the ends of companions, for a flow that waits until any one of
// them ends.
class EndCount {
public:
  void add() {
    count_.fetch_add(1);
    count_.notify_all();
  }
  int value() const { return count_.load(); }
  // Blocks while the count is still seen.
  void waitPast(int seen) const { count_.wait(seen); }

private:
  std::atomic<int> count_{0};
};

// A child shared by the main flow and the tasks that stop or watch it. Not
// started until spawn() succeeds; killing it is then always harmless.
using SharedChild = std::shared_ptr<platform::Child>;

// The companions a run has started, in start order. Every way a run ends
// stops them through this one list: the failure paths, the normal return
// and the console-event task.
class Companions {
public:
  // Starts command with its output on log and adds it to the list. A
  // companion started after stopAll() is stopped at once.
  platform::Result<SharedChild> start(const platform::Command &command,
                                      const platform::File &log);
  // Forced termination of every companion, the last started first, and of
  // what they started. Returns once they have ended (within
  // kCompanionEndLimit). Harmless when called again, or from two threads at
  // once.
  void stopAll();

private:
  void stopEvery(); // with mutex_ held

  std::mutex mutex_;
  std::vector<SharedChild> children_;
  bool stopped_ = false;
};

// Waits for child's end on a task of its own (reaping it: its
// exitStatus() is known then), then raises ended and adds to ends (when
// given).
platform::Result<std::thread> watchEnd(SharedChild child,
                                       std::shared_ptr<OneShot> ended,
                                       std::shared_ptr<EndCount> ends = {});

// From now on the first interrupt or termination event raises the returned
// signal, stops every companion and then calls end (which ends the
// process). When the task can't be started the events keep their default
// effect.
platform::Result<std::shared_ptr<const OneShot>>
stopOnSignal(std::shared_ptr<Companions> companions, std::function<void()> end);

// Whether the companion's own process tree holds the listener
// that a connection to 127.0.0.1:port reaches. When the system can't tell,
// yes: the answer is then taken as it comes, as it always was.
bool answeredByOwnTree(const platform::Child &child, std::uint16_t port);

// Blocks for good once event has been raised: the event's task is ending
// the process, and the server's end that the caller has seen is its doing,
// to be neither reported nor acted on.
void leaveToConsoleEvent(const OneShot &event);

} // namespace launcher
