// The two child processes: starting them, watching the server, stopping.
#pragma once

#include "platform.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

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

// A child shared by the main flow and the tasks that stop or watch it. Not
// started until spawn() succeeds; killing it is then always harmless.
using SharedChild = std::shared_ptr<platform::Child>;

// Creates or empties logDir/name for a child's output. An invalid file (the
// child then writes to the null device) when that fails.
platform::File openChildLog(const std::string &logDir, std::string_view name);

// Starts command with its output on log; on failure stops `started` (when
// given) and ends the run through fail() with failurePrefix and the error.
SharedChild startOrFail(const platform::Command &command,
                        const platform::File &log,
                        const std::string &failurePrefix,
                        const SharedChild &started = nullptr);

// Waits for server's end on a task of its own and then raises done.
std::thread watchServer(SharedChild server, std::shared_ptr<OneShot> done);

// From now on the first interrupt or termination event kills both children
// and ends the process with status 0, printing nothing. The returned signal
// is raised before the children are killed.
std::shared_ptr<const OneShot> stopOnSignal(SharedChild server,
                                            SharedChild database);

// Blocks for good once event has been raised: the event's task is ending
// the process, and the server's end that the caller has seen is its doing,
// to be neither reported nor acted on.
void leaveToConsoleEvent(const OneShot &event);

} // namespace launcher
