// Notices for a user who may have no console to read: a message box.
#include "platform/win32/internals.hpp"

namespace launcher::platform {

using win32::toWide;

namespace win32 {

Result<void> showMessageBox(const std::string &caption, const std::string &text,
                            const MessageBoxCall &call) {
  // Loaded here only: see internals.hpp on user32 and the console's events.
  HMODULE user32 =
      ::LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (user32 == nullptr)
    return std::unexpected(lastError("LoadLibraryExW", "user32.dll"));
  const auto proc = reinterpret_cast<MessageBoxProc>(
      reinterpret_cast<void (*)()>(::GetProcAddress(user32, "MessageBoxW")));
  if (proc == nullptr)
    return std::unexpected(lastError("GetProcAddress", "MessageBoxW"));
  const std::wstring wideText = toWide(text);
  const std::wstring wideCaption = toWide(caption);
  if (call(proc, wideText.c_str(), wideCaption.c_str(),
           MB_OK | MB_ICONERROR | MB_SETFOREGROUND) == 0)
    return std::unexpected(lastError("MessageBoxW"));
  return {};
}

} // namespace win32

void showNotice(const std::string &text) {
  const auto shown =
      win32::showMessageBox("Torvanel PLM", text,
                            [](win32::MessageBoxProc proc, const wchar_t *body,
                               const wchar_t *caption, unsigned type) {
                              return proc(nullptr, body, caption, type);
                            });
  if (shown)
    return;
  // No desktop to show it on (a service, a session without one): standard
  // error, where a caller that started the launcher may look.
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err != nullptr && err != INVALID_HANDLE_VALUE)
    (void)win32::writeHandle(err, text + "\r\n");
}

} // namespace launcher::platform
