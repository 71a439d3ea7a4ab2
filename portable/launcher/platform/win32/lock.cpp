// The run lock: an exclusive lock on an open file.
#include "platform/win32/internals.hpp"

namespace launcher::platform {

using win32::lastError;
using win32::nativePath;

Result<std::optional<File>> tryLockFile(const std::string &path) {
  const std::wstring native = nativePath(path);
  // LockFileEx belongs to this handle: the system releases it when the
  // handle closes, which it does at any end of the process. No
  // SECURITY_ATTRIBUTES: the handle is not inheritable. Others may open
  // the file (a byte lock, not the share mode, says who holds it), but not
  // delete it while it is open. A link at path is opened as itself and
  // refused.
  File file(reinterpret_cast<std::intptr_t>(::CreateFileW(
      native.c_str(), GENERIC_READ | GENERIC_WRITE,
      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)));
  if (!file.valid())
    return std::unexpected(lastError("CreateFileW", path));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(win32::asHandle(file.native()), &info))
    return std::unexpected(lastError("GetFileInformationByHandle", path));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return std::unexpected(
        Error{"CreateFileW " + path + ": a link stands there"});
  OVERLAPPED whole{};
  if (!::LockFileEx(win32::asHandle(file.native()),
                    LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                    MAXDWORD, MAXDWORD, &whole)) {
    if (::GetLastError() == ERROR_LOCK_VIOLATION)
      return std::optional<File>{};
    return std::unexpected(lastError("LockFileEx", path));
  }
  return std::optional<File>{std::move(file)};
}

} // namespace launcher::platform
