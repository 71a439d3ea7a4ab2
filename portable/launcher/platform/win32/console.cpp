// The console: standard output and input, its QuickEdit mode during a run,
// and its title.
#include "platform/win32/internals.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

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

namespace win32 {

WriteOutcome writeStdoutThrough(const StdoutCalls &calls,
                                std::string_view data) {
  if (calls.isConsole())
    return calls.writeConsole(data);
  if (!calls.isCharacterDevice())
    return calls.writeFile(data);
  WriteOutcome outcome = calls.writeConsole(data);
  if (!outcome.error || outcome.written > 0)
    return outcome;
  return calls.writeFile(data);
}

InputByte stdinReadOutcome(bool ok, unsigned long read, unsigned long error,
                           char byte) {
  if (ok && read == 1)
    return {.kind = InputByte::Kind::Byte, .value = byte};
  if (read == 0 && error == ERROR_OPERATION_ABORTED)
    return {.kind = InputByte::Kind::Interrupted, .value = 0};
  return {.kind = InputByte::Kind::End, .value = 0};
}

void discardTypeAhead(const ConsoleInputCalls &calls) {
  unsigned long mode = 0;
  if (calls.getMode(mode))
    (void)calls.flush();
}

} // namespace win32

WriteOutcome writeStdout(std::string_view data) {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  // A program started without standard output (detached, or by a service)
  // writes to nowhere, as on the null device: the output succeeds, and the
  // launcher log, written after it, still gets every line.
  if (out == nullptr || out == INVALID_HANDLE_VALUE)
    return {data.size(), std::nullopt};
  return win32::writeStdoutThrough(
      {.isConsole =
           [out] {
             DWORD mode = 0;
             return ::GetConsoleMode(out, &mode) != 0;
           },
       .isCharacterDevice =
           [out] { return ::GetFileType(out) == FILE_TYPE_CHAR; },
       .writeConsole =
           [out](std::string_view text) { return writeConsole(out, text); },
       .writeFile =
           [out](std::string_view bytes) {
             return win32::writeHandle(out, bytes);
           }},
      data);
}

// A console in line mode returns the typed line through ReadFile, one byte
// per call here (the console keeps the rest), in the console's input code
// page; the launcher only looks for the line end.
InputByte readStdinByte() {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (in == INVALID_HANDLE_VALUE || in == nullptr)
    return {.kind = InputByte::Kind::End, .value = 0};
  char c = 0;
  DWORD read = 0;
  ::SetLastError(ERROR_SUCCESS);
  const BOOL ok = ::ReadFile(in, &c, 1, &read, nullptr);
  const InputByte input =
      win32::stdinReadOutcome(ok != 0, read, ::GetLastError(), c);
  // The interrupt's handling is about to end the process; a console that
  // kept cutting reads short must not turn the wait into a busy loop.
  if (input.kind == InputByte::Kind::Interrupted)
    ::Sleep(50);
  return input;
}

namespace {

win32::ConsoleInputCalls stdinConsole() {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  return {.getMode =
              [in](unsigned long &mode) {
                DWORD value = 0;
                if (in == nullptr || in == INVALID_HANDLE_VALUE ||
                    !::GetConsoleMode(in, &value))
                  return false;
                mode = value;
                return true;
              },
          .setMode =
              [in](unsigned long mode) {
                return ::SetConsoleMode(in, static_cast<DWORD>(mode)) != 0;
              },
          .flush = [in] { return ::FlushConsoleInputBuffer(in) != 0; }};
}

} // namespace

void discardTypeAhead() { win32::discardTypeAhead(stdinConsole()); }

namespace win32 {

std::optional<unsigned long> turnOffQuickEdit(const ConsoleInputCalls &calls) {
  unsigned long mode = 0;
  if (!calls.getMode(mode) || (mode & kQuickEditMode) == 0)
    return std::nullopt;
  if (!calls.setMode((mode | kExtendedFlags) & ~kQuickEditMode))
    return std::nullopt;
  return mode;
}

void putBackMode(const ConsoleInputCalls &calls, unsigned long original) {
  // With the extended flags: the QuickEdit and insert bits of original are
  // then taken as they are, not left as the launcher set them.
  (void)calls.setMode(original | kExtendedFlags);
}

} // namespace win32

namespace {

// The input mode found by setUpConsole() while it is to be put back; the
// first restoreConsole() takes it.
struct SavedMode {
  std::atomic<bool> held{false};
  std::atomic<unsigned long> mode{0};
};
SavedMode &savedMode() {
  static SavedMode saved;
  return saved;
}

} // namespace

// Only while standard input is a console: one the launcher shares with a
// program that started it, or has of its own. Its mode is the console's,
// so every way the launcher ends puts it back, a console event before the
// run's own handling among them: the handler is in place from here on.
void setUpConsole() {
  if (const auto original = win32::turnOffQuickEdit(stdinConsole())) {
    savedMode().mode.store(*original);
    savedMode().held.store(true);
  }
  win32::installConsoleHandler();
}

namespace {

// The console's title before setConsoleTitle() changed it, while it is to
// be put back.
struct SavedTitle {
  std::mutex lock;
  std::optional<std::wstring> title;
};
SavedTitle &savedTitle() {
  static SavedTitle saved;
  return saved;
}

// The console's title; nothing when the process has no console. A title
// holds at most 64 KiB (GetConsoleTitleW).
std::optional<std::wstring> consoleTitle() {
  std::wstring title(32768, L'\0');
  ::SetLastError(ERROR_SUCCESS);
  const DWORD length =
      ::GetConsoleTitleW(title.data(), static_cast<DWORD>(title.size()));
  if (length == 0 && ::GetLastError() != ERROR_SUCCESS)
    return std::nullopt;
  title.resize(std::min<std::size_t>(length, title.size() - 1));
  return title;
}

} // namespace

void setConsoleTitle(const std::string &title) {
  const std::lock_guard guard(savedTitle().lock);
  if (!savedTitle().title) {
    savedTitle().title = consoleTitle();
    if (!savedTitle().title)
      return;
  }
  (void)::SetConsoleTitleW(toWide(title).c_str());
}

void restoreConsole() {
  if (savedMode().held.exchange(false))
    win32::putBackMode(stdinConsole(), savedMode().mode.load());
  const std::lock_guard guard(savedTitle().lock);
  if (auto original = std::exchange(savedTitle().title, std::nullopt))
    (void)::SetConsoleTitleW(original->c_str());
}

} // namespace launcher::platform
