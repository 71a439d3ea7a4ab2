// A thread of background work: the lowest priority Windows gives a thread.
#include "platform/tasks.hpp"
#include "platform/win32/internals.hpp"

namespace launcher::platform {

namespace win32 {

bool enterBackgroundMode(const std::function<bool(int)> &setPriority) {
  return setPriority(kThreadModeBackgroundBegin) ||
         setPriority(kThreadPriorityIdle);
}

} // namespace win32

bool lowerThreadPriority() {
  return win32::enterBackgroundMode([](int priority) {
    return ::SetThreadPriority(::GetCurrentThread(), priority) != 0;
  });
}

} // namespace launcher::platform
