// The launcher's error texts for failed system calls.
#include "platform/win32/internals.hpp"

namespace launcher::platform::win32 {

ErrorKind errorKindOf(unsigned long code) {
  if (code == ERROR_WRITE_PROTECT)
    return ErrorKind::ReadOnly;
  if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL)
    return ErrorKind::Full;
  // "System Error Codes (0-499)": 32, "The process cannot access the file
  // because it is being used by another process."; 33, "...another process
  // has locked a portion of the file." Access denied (5) is not in use: a
  // rename the caller may not make, which no wait changes.
  if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION)
    return ErrorKind::InUse;
  return ErrorKind::Other;
}

Error systemError(std::string_view what, DWORD code) {
  return Error{std::string(what) + ": " + systemMessage(code),
               errorKindOf(code)};
}

Error lastError(std::string_view call, std::string_view subject) {
  const DWORD code = ::GetLastError();
  std::string what(call);
  if (!subject.empty())
    what.append(" ").append(subject);
  return systemError(what, code);
}

std::string shown(const std::wstring &path) {
  return toUtf8(stripVerbatimPrefix(path));
}

Error lastErrorW(std::string_view call, const std::wstring &path) {
  const DWORD code = ::GetLastError();
  return systemError(std::string(call) + " " + shown(path), code);
}

} // namespace launcher::platform::win32
