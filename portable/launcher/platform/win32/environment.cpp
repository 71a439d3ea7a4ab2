// The environment, whose names are compared without regard to case ("Path"
// and "PATH" are one variable), and the immediate end of the process.
#include "platform/win32/internals.hpp"

namespace launcher::platform {

const NameCase kEnvironmentNameCase = NameCase::Insensitive;

std::vector<std::string> environment() {
  std::vector<std::string> env;
  wchar_t *block = ::GetEnvironmentStringsW();
  if (block == nullptr)
    return env;
  for (const wchar_t *entry = block; *entry != L'\0';) {
    const std::wstring_view text(entry);
    env.push_back(win32::toUtf8(text));
    entry += text.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return env;
}

// TerminateProcess rather than ExitProcess: ExitProcess sends every loaded
// library its detach notification, and the C runtime's runs the atexit list
// (our static destructors among them) while other threads may have been
// stopped holding the locks those need. TerminateProcess on the current
// process runs none of that and does not return; the status becomes the
// exit code. Nothing is lost: the launcher writes without buffering.
void exitNow(int status) {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  ::ExitProcess(static_cast<UINT>(status));
}

} // namespace launcher::platform
