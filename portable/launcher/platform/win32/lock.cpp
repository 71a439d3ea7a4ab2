// The run lock: an exclusive lock on an open file.
#include "platform/win32/internals.hpp"

namespace launcher::platform {

using win32::lastError;
using win32::nativePath;

namespace win32 {

std::optional<FileLock::State> lockRefusal(unsigned long code) {
  switch (code) {
  case ERROR_LOCK_VIOLATION:
    return FileLock::State::Busy;
  // What a file system without byte-range locks answers (some network
  // redirectors and third-party file systems).
  case ERROR_NOT_SUPPORTED:
  case ERROR_INVALID_FUNCTION:
    return FileLock::State::Unsupported;
  default:
    return std::nullopt;
  }
}

} // namespace win32

Result<FileLock> tryLockFile(const std::string &path) {
  const std::wstring native = nativePath(path);
  // LockFileEx belongs to this handle: the system releases it when the
  // handle closes, which it does at any end of the process. No
  // SECURITY_ATTRIBUTES: the handle is not inheritable. Others may open
  // the file (a byte lock, not the share mode, says who holds it), but not
  // delete it while it is open. A link at path is opened as itself and
  // refused.
  const auto open = [&native](DWORD access, DWORD disposition) {
    return File(reinterpret_cast<std::intptr_t>(::CreateFileW(
        native.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
        nullptr)));
  };
  File file = open(GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (!file.valid() && ::GetLastError() == ERROR_ACCESS_DENIED) {
    // LockFileEx takes a handle with GENERIC_READ or GENERIC_WRITE access
    // (its documentation): a read-only run.lock still locks. A missing
    // file keeps the first error.
    file = open(GENERIC_READ, OPEN_EXISTING);
    if (!file.valid())
      ::SetLastError(ERROR_ACCESS_DENIED);
  }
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
    const DWORD code = ::GetLastError();
    if (const auto refusal = win32::lockRefusal(code))
      return FileLock{.state = *refusal, .file = {}};
    return std::unexpected(win32::systemError("LockFileEx " + path, code));
  }
  return FileLock{.state = FileLock::State::Held, .file = std::move(file)};
}

} // namespace launcher::platform
