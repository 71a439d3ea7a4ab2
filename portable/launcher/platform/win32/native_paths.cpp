// The forms of a path handed to the system: roots, full and verbatim paths.
#include "platform/win32/internals.hpp"

#include "paths.hpp"

#include <cwctype>

namespace launcher::platform {

namespace win32 {

namespace {

bool startsWithNoCase(std::wstring_view text, std::wstring_view prefix) {
  if (text.size() < prefix.size())
    return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::towupper(text[i]) != std::towupper(prefix[i]))
      return false;
  return true;
}

// What follows the "\\?\" of a verbatim path.
constexpr std::size_t kVerbatimPrefix = 4;

} // namespace

// Turns "\\?\UNC\host\share" into "\\host\share" (4 + 4 characters go, two backslashes come back)
// and "\\?\C:\x" into "C:\x"; any other path comes back unchanged.
std::wstring stripVerbatimPrefix(std::wstring_view path) {
  switch (parsePathRoot(path).kind) {
  case RootKind::VerbatimUnc:
    // Only as the system writes it: "UNC\" right after the prefix.
    if (startsWithNoCase(path.substr(kVerbatimPrefix), L"UNC\\"))
      return L"\\\\" + std::wstring(path.substr(kVerbatimPrefix + 4));
    break;
  case RootKind::Verbatim: {
    // "\\?\C:..." has a drive-letter form; "\\?\Volume{...}" has none.
    const std::wstring_view rest = path.substr(kVerbatimPrefix);
    const RootKind inner = parsePathRoot(rest).kind;
    if (inner == RootKind::Drive || inner == RootKind::DriveRelative)
      return std::wstring(rest);
    break;
  }
  default:
    break;
  }
  return std::wstring(path);
}

// Needs a full path, since the system takes a verbatim path literally: "..", "." and "/" would no
// longer be resolved. "\\host\share" becomes "\\?\UNC\host\share".
std::wstring verbatimPath(std::wstring_view fullPath) {
  switch (parsePathRoot(fullPath).kind) {
  case RootKind::Drive:
    return L"\\\\?\\" + std::wstring(fullPath);
  case RootKind::Unc:
    // A bare "\\" names no server.
    if (fullPath.size() > 2)
      return L"\\\\?\\UNC\\" + std::wstring(fullPath.substr(2));
    break;
  default:
    break;
  }
  return std::wstring(fullPath);
}

void dropTrailingSeparators(std::wstring &path) {
  // The root keeps its separator: "C:\" cut to "C:" would mean the current folder of that drive.
  const std::size_t root = parsePathRoot(path).length;
  while (path.size() > root && isPathSeparator(path.back()))
    path.pop_back();
}

Result<std::wstring> fullPath(const std::wstring &path) {
  DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  for (;;) {
    if (size == 0)
      return std::unexpected(lastErrorW("GetFullPathNameW", path));
    std::wstring full(size, L'\0');
    const DWORD length =
        ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (length == 0)
      return std::unexpected(lastErrorW("GetFullPathNameW", path));
    // On success the length leaves out the terminating NUL, so it is below size; a buffer too
    // small gives the size needed, NUL included. That can happen even after the first call, as
    // another thread may change the current folder, hence the loop.
    if (length < size) {
      full.resize(length);
      return full;
    }
    size = length;
  }
}

std::wstring nativePath(const std::string &path) {
  std::wstring wide = toWide(path);
  if (wide.size() < 248)
    return wide;
  auto full = fullPath(wide);
  // The path goes on as given, so the caller's own system call meets it and reports the error.
  if (!full)
    return wide;
  return win32::verbatimPath(*full);
}

DWORD attributesOf(const std::wstring &path) {
  return ::GetFileAttributesW(path.c_str());
}

bool isDirectoryW(const std::wstring &path) {
  const DWORD attributes = attributesOf(path);
  // INVALID_FILE_ATTRIBUTES has all bits set, so without this test a missing path would pass as a
  // folder.
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The second code means that a parent folder is missing, so the entry is absent too.
bool isMissing(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

} // namespace win32

} // namespace launcher::platform
