// The console: standard output and input, and the console's control events
// (Ctrl+C, closing the console, logoff, shutdown).
#include "platform/win32/common.hpp"

#include <algorithm>

namespace launcher::platform {

using win32::lastError;
using win32::toWide;

namespace {

// Writes UTF-8 text to a console as UTF-16, whatever the console's code
// page. Pieces end on character boundaries, so `written` counts whole
// characters of data.
WriteOutcome writeConsole(HANDLE console, std::string_view data) {
  constexpr std::size_t kPiece = 8192;
  WriteOutcome outcome;
  while (outcome.written < data.size()) {
    std::size_t end = std::min(outcome.written + kPiece, data.size());
    std::size_t cut = end;
    while (cut < data.size() && cut > outcome.written &&
           (static_cast<unsigned char>(data[cut]) & 0xC0) == 0x80)
      --cut;
    if (cut > outcome.written)
      end = cut;
    const std::wstring text =
        toWide(data.substr(outcome.written, end - outcome.written));
    std::size_t done = 0;
    while (done < text.size()) {
      DWORD written = 0;
      if (!::WriteConsoleW(console, text.data() + done,
                           static_cast<DWORD>(text.size() - done), &written,
                           nullptr)) {
        outcome.error = lastError("WriteConsoleW");
        return outcome;
      }
      if (written == 0) {
        outcome.error = Error{"WriteConsoleW: no progress"};
        return outcome;
      }
      done += written;
    }
    outcome.written = end;
  }
  return outcome;
}

} // namespace

WriteOutcome writeStdout(std::string_view data) {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  // A program started without standard output (detached, or by a service)
  // writes to nowhere, as on the null device: the output succeeds, and the
  // launcher log, written after it, still gets every line.
  if (out == nullptr || out == INVALID_HANDLE_VALUE)
    return {data.size(), std::nullopt};
  DWORD mode = 0;
  if (::GetConsoleMode(out, &mode))
    return writeConsole(out, data);
  // A file or a pipe gets the bytes unchanged.
  return win32::writeHandle(out, data);
}

// A console in line mode returns the typed line through ReadFile, one byte
// per call here (the console keeps the rest), in the console's input code
// page; the launcher only looks at blanks and the line end.
std::optional<char> readStdinByte() {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (in == INVALID_HANDLE_VALUE || in == nullptr)
    return std::nullopt;
  char c = 0;
  DWORD read = 0;
  if (!::ReadFile(in, &c, 1, &read, nullptr) || read != 1)
    return std::nullopt;
  return c;
}

namespace {

// The queue between the control handler and waitConsoleEvent(): a semaphore
// that counts at most one pending event (more are the same request).
HANDLE consoleEventQueue() {
  static const HANDLE queue = ::CreateSemaphoreW(nullptr, 0, 1, nullptr);
  return queue;
}

BOOL WINAPI onConsoleEvent(DWORD type) {
  ::ReleaseSemaphore(consoleEventQueue(), 1, nullptr);
  switch (type) {
  case CTRL_C_EVENT:
  case CTRL_BREAK_EVENT:
    return TRUE;
  default:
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
