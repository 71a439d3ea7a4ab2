// The user's temporary folder.
#include "platform/win32/internals.hpp"

namespace launcher::platform {

std::optional<std::string> tempDir() {
  // GetTempPath2W (Windows 11, and 10 with recent updates) gives processes
  // running as SYSTEM a folder of their own instead of the shared
  // C:\Windows\Temp; elsewhere both agree.
  using GetTempPath2W = DWORD(WINAPI *)(DWORD, LPWSTR);
  GetTempPath2W getTempPath2 = nullptr;
  if (HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll"))
    getTempPath2 = reinterpret_cast<GetTempPath2W>(reinterpret_cast<void (*)()>(
        ::GetProcAddress(kernel32, "GetTempPath2W")));
  wchar_t buffer[MAX_PATH + 2];
  const DWORD size = MAX_PATH + 2;
  const DWORD length = getTempPath2 != nullptr ? getTempPath2(size, buffer)
                                               : ::GetTempPathW(size, buffer);
  if (length == 0 || length >= size)
    return std::nullopt;
  std::wstring dir(buffer, length);
  win32::dropTrailingSeparators(dir);
  // A TMP or TEMP that names a folder not there yet (a profile cleaned up,
  // a variable set by hand) is made with its missing parents. This runs
  // only when a choice falls back to the temporary folder.
  const std::string folder = win32::toUtf8(dir);
  if (!makeDirs(folder))
    return std::nullopt;
  return folder;
}

} // namespace launcher::platform
