// The running executable's own path.
#include "platform/win32/common.hpp"

namespace launcher::platform {

using win32::Handle;
using win32::stripVerbatimPrefix;
using win32::toUtf8;

// GetModuleFileNameW truncates silently at the buffer size, so grow the
// buffer until the name fits.
std::string executablePath() {
  std::wstring module(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(
        nullptr, module.data(), static_cast<DWORD>(module.size()));
    if (length == 0)
      return {};
    if (length < module.size()) {
      module.resize(length);
      break;
    }
    if (module.size() >= 65536)
      return {};
    module.resize(module.size() * 2);
  }
  // The loader's name keeps the case and the short (8.3) elements it was
  // started with, and any links on the way; the open file's final path has
  // every element as stored.
  Handle file(::CreateFileW(
      module.c_str(), FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (file.valid()) {
    const DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
    DWORD size = ::GetFinalPathNameByHandleW(file.get(), nullptr, 0, flags);
    while (size > 0) {
      std::wstring final(size, L'\0');
      const DWORD length =
          ::GetFinalPathNameByHandleW(file.get(), final.data(), size, flags);
      if (length == 0)
        break;
      if (length < size) {
        final.resize(length);
        return toUtf8(stripVerbatimPrefix(final));
      }
      size = length;
    }
  }
  // Some file system drivers can't name an open file; the loader's name is
  // a full path all the same.
  return toUtf8(stripVerbatimPrefix(module));
}

} // namespace launcher::platform
