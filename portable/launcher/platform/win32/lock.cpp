// The run lock: an exclusive lock on an open file.
#include "platform/win32/internals.hpp"

namespace launcher::platform {

using win32::lastError;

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
  // LockFileEx belongs to this handle: the system releases it when the
  // handle closes, which it does at any end of the process. No
  // SECURITY_ATTRIBUTES: the handle is not inheritable. Others may open
  // the file (a byte lock, not the share mode, says who holds it), but not
  // delete it while it is open. A link at path is opened as itself and
  // refused.
  const auto open = [&path](DWORD access, DWORD disposition) {
    return win32::openAsItself(path,
                               {.access = access,
                                .share = FILE_SHARE_READ | FILE_SHARE_WRITE,
                                .disposition = disposition});
  };
  auto opened = open(GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (!opened && ::GetLastError() == ERROR_ACCESS_DENIED) {
    // LockFileEx takes a handle with GENERIC_READ or GENERIC_WRITE access
    // (its documentation): a read-only run.lock still locks. A missing
    // file keeps the first error.
    if (auto readOnly = open(GENERIC_READ, OPEN_EXISTING))
      opened = std::move(readOnly);
  }
  if (!opened)
    return std::unexpected(opened.error());
  File file(reinterpret_cast<std::intptr_t>(opened->release()));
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
