// A library planted beside a program under a system library's name
// (iphlpapi.dll): loaded from there, it leaves "<its path>.loaded" beside
// itself. It exports GetExtendedTcpTable, so that a program that imports it
// at load time would start with it and not fail to load instead.
#include <windows.h>

#include <string>

extern "C" __declspec(dllexport) DWORD WINAPI
    GetExtendedTcpTable(PVOID, PDWORD, BOOL, ULONG, int, ULONG) {
  return ERROR_NOT_SUPPORTED;
}

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH)
    return TRUE;
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(module, path.data(),
                                   static_cast<DWORD>(path.size())));
  path += L".loaded";
  HANDLE mark = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (mark != INVALID_HANDLE_VALUE)
    ::CloseHandle(mark);
  return TRUE;
}
