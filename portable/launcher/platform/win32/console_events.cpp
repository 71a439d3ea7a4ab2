// Console control events: Ctrl+C and Ctrl+Break, closing the console,
// logoff, shutdown. They arrive on a thread the system creates for them.
#include "platform/win32/internals.hpp"

#include <atomic>

namespace launcher::platform {

namespace {

// What the control handler does with an event: until watchConsoleEvents()
// the system's default effect, then the queue; once a status is set, the
// end of the process with that status.
std::atomic<bool> watching{false};
std::atomic<int> endStatus{-1};

// The queue between the control handler and waitConsoleEvent(): a semaphore
// that counts at most one pending event (more are the same request).
HANDLE consoleEventQueue() {
  static const HANDLE queue = ::CreateSemaphoreW(nullptr, 0, 1, nullptr);
  return queue;
}

BOOL WINAPI onConsoleEvent(DWORD type) {
  using Action = win32::ConsoleEventAction;
  const int status = endStatus.load();
  switch (win32::consoleEventAction(type, watching.load(), status >= 0)) {
  case Action::PassOn:
    return FALSE;
  case Action::EndWithStatus:
    restoreConsole();
    exitNow(status);
  case Action::Default:
    // The default handler ends the process (ExitProcess with
    // STATUS_CONTROL_C_EXIT): the console that a shell shares with the
    // launcher gets its mode back first.
    restoreConsole();
    return FALSE;
  case Action::Queue:
    // The event ends the run (the waiting task ends the process), so the
    // console gets its input mode back: before the task learns of the
    // event when the console goes on (Ctrl+C and Ctrl+Break in a console
    // shared with a shell).
    restoreConsole();
    ::ReleaseSemaphore(consoleEventQueue(), 1, nullptr);
    return TRUE;
  case Action::QueueAndHold:
    // After the task learns of it when the console goes away, where no
    // console call may hold up the stop.
    ::ReleaseSemaphore(consoleEventQueue(), 1, nullptr);
    restoreConsole();
    // Closing the console and shutdown end the process as soon as the
    // handler returns (and at the latest about 5 seconds after the
    // event). Hold this thread instead: the waiting task stops the
    // children and the main flow ends the run; the system's own end about
    // 5 seconds after the event is the backstop when that takes longer.
    ::Sleep(INFINITE);
    return TRUE;
  }
  return FALSE;
}

// Registered once, by whichever call comes first. A handler function
// changes nothing for the children: only SetConsoleCtrlHandler(nullptr,
// TRUE) would be inherited (as ignored Ctrl+C), and the launcher never
// makes that call.
} // namespace

win32::ConsoleEventAction
win32::consoleEventAction(unsigned long type, bool watching, bool ending) {
  // "This signal does not indicate which user is logging off, so no
  // assumptions can be made" (HandlerRoutine, CTRL_LOGOFF_EVENT): a run
  // in session 0 would stop its run whenever anyone logs off. The handlers
  // after this one decide, as if the launcher had none (the system's
  // default handler ends the process).
  if (type == CTRL_LOGOFF_EVENT)
    return ConsoleEventAction::PassOn;
  if (ending)
    return ConsoleEventAction::EndWithStatus;
  if (!watching)
    return ConsoleEventAction::Default;
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT)
    return ConsoleEventAction::Queue;
  return ConsoleEventAction::QueueAndHold;
}

void win32::installConsoleHandler() {
  (void)consoleEventQueue();
  static const bool installed =
      ::SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
  (void)installed;
}

void endConsoleEventsWith(int status) {
  endStatus.store(status);
  win32::installConsoleHandler();
}

void watchConsoleEvents() {
  win32::installConsoleHandler();
  watching.store(true);
}

ConsoleWake waitConsoleEvent() {
  ::WaitForSingleObject(consoleEventQueue(), INFINITE);
  if (const int status = endStatus.load(); status >= 0) {
    restoreConsole();
    exitNow(status);
  }
  return ConsoleWake::Event;
}

} // namespace launcher::platform
