// Console control events: Ctrl+C and Ctrl+Break, closing the console,
// logoff, shutdown. They arrive on a thread the system creates for them.
#include "platform/win32/internals.hpp"

namespace launcher::platform {

namespace {

// The queue between the control handler and waitConsoleEvent(): a semaphore
// that counts at most one pending event (more are the same request).
HANDLE consoleEventQueue() {
  static const HANDLE queue = ::CreateSemaphoreW(nullptr, 0, 1, nullptr);
  return queue;
}

BOOL WINAPI onConsoleEvent(DWORD type) {
  // The event ends the run (the waiting task ends the process), so the
  // console gets its input mode back: before the task learns of the event
  // when the console goes on (Ctrl+C and Ctrl+Break in a console shared
  // with a shell), after it when the console goes away, where no console
  // call may hold up the stop.
  switch (type) {
  case CTRL_C_EVENT:
  case CTRL_BREAK_EVENT:
    restoreConsole();
    ::ReleaseSemaphore(consoleEventQueue(), 1, nullptr);
    return TRUE;
  default:
    ::ReleaseSemaphore(consoleEventQueue(), 1, nullptr);
    restoreConsole();
    // Closing the console, logoff and shutdown end the process as soon as
    // the handler returns (and at the latest about 5 seconds after the
    // event). Hold this thread instead: the waiting task stops the
    // children and ends the process with exitNow().
    ::Sleep(INFINITE);
    return TRUE;
  }
}

} // namespace

void watchConsoleEvents() {
  (void)consoleEventQueue();
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void waitConsoleEvent() {
  ::WaitForSingleObject(consoleEventQueue(), INFINITE);
}

} // namespace launcher::platform
