// A task at the lowest priority: the same on every layer, above the
// layer's startTask() and lowerThreadPriority().
#include "platform/tasks.hpp"
#include "platform.hpp"

namespace launcher::platform {

Result<std::thread> startBackgroundTask(std::function<void()> task) {
  return startTask([task = std::move(task)] {
    // Refused, the task still runs, at the priority it has.
    (void)lowerThreadPriority();
    task();
  });
}

} // namespace launcher::platform
