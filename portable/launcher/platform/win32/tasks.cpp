// Task threads. Console events come on a thread the system makes for them,
// never on a task's.
#include "platform/win32/internals.hpp"

#include <system_error>

namespace launcher::platform {

Result<std::thread> startTask(std::function<void()> task) {
  try {
    return std::thread(std::move(task));
  } catch (const std::system_error &error) {
    return std::unexpected(Error{"CreateThread: " + error.code().message()});
  }
}

} // namespace launcher::platform
