/*
 * Detects Wine by a function that its ntdll exports, asks its kernel32 for a path's host name, and
 * starts host programs through CreateProcessW. The functions share no state. To make a link, the
 * callers check underWine first, then convert both paths with hostPath and pass them to runHost.
 */
#ifdef _WIN32

#include "support/wine.hpp"

#include "platform/win32/internals.hpp"

#include <windows.h>

#include <algorithm>

namespace launcher::test {

using platform::win32::toWide;

bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr &&
         ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::optional<std::string> hostPath(const std::string &path) {
  using Convert = char *(CDECL *)(const wchar_t *);
  HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  auto convert = reinterpret_cast<Convert>(reinterpret_cast<void (*)()>(
      ::GetProcAddress(kernel32, "wine_get_unix_file_name")));
  if (convert == nullptr)
    return std::nullopt;
  char *converted = convert(toWide(path).c_str());
  if (converted == nullptr)
    return std::nullopt;
  // Copied first, because the block Wine returned is freed next.
  std::string result(converted);
  ::HeapFree(::GetProcessHeap(), 0, converted);
  return result;
}

bool runHost(const std::string &program, const std::vector<std::string> &args,
             const std::function<bool()> &done) {
  auto line = platform::win32::commandLine(program, args);
  if (!line)
    return false;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // Wine's drive Z: is by default the host's root, so /bin/ln becomes Z:\bin\ln.
  std::wstring application = L"Z:" + toWide(program);
  std::replace(application.begin(), application.end(), L'/', L'\\');
  if (!::CreateProcessW(application.c_str(), line->data(), nullptr, nullptr,
                        FALSE, 0, nullptr, nullptr, &startup, &info))
    return false;
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  for (int i = 0; i < 100 && !done(); ++i)
    ::Sleep(100);
  return done();
}

} // namespace launcher::test

#endif
