// Removing files and whole folder trees.
#include "platform/win32/internals.hpp"

namespace launcher::platform {

using win32::attributesOf;
using win32::dropTrailingSeparators;
using win32::fullPath;
using win32::isMissing;
using win32::lastErrorW;
using win32::nativePath;
using win32::shown;
using win32::systemError;
using win32::toWide;

namespace {

// Removes one directory entry that is not (or is no longer) a folder to
// descend into: a file, an empty folder, or a link of either kind.
Result<void> removeEntry(const std::wstring &path, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      !::SetFileAttributesW(path.c_str(),
                            attributes & ~DWORD{FILE_ATTRIBUTE_READONLY}))
    return std::unexpected(lastErrorW("SetFileAttributesW", path));
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    if (!::RemoveDirectoryW(path.c_str()))
      return std::unexpected(lastErrorW("RemoveDirectoryW", path));
  } else if (!::DeleteFileW(path.c_str())) {
    return std::unexpected(lastErrorW("DeleteFileW", path));
  }
  return {};
}

Result<void> removeBelow(const std::wstring &dir);

// A folder that is a link (junction, symbolic link, mount point) is removed
// as the link it is; only real folders, a cloud placeholder among them, are
// descended into.
Result<void> removeAny(const std::wstring &path, DWORD attributes, bool link) {
  std::optional<Error> firstError;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !link) {
    if (auto emptied = removeBelow(path); !emptied)
      firstError = emptied.error();
  }
  auto removed = removeEntry(path, attributes);
  if (firstError)
    return std::unexpected(*firstError);
  return removed;
}

// Removes everything inside dir (given in verbatim form), going on past
// failures and reporting the first.
Result<void> removeBelow(const std::wstring &dir) {
  auto listed = win32::entriesOf(dir);
  if (!listed)
    return std::unexpected(listed.error());
  const auto &entries = *listed;
  std::optional<Error> firstError;
  for (const auto &entry : entries) {
    auto removed = removeAny(dir + L"\\" + entry.name, entry.attributes,
                             win32::isLinkEntry(entry.attributes, entry.tag));
    if (!removed && !firstError)
      firstError = removed.error();
  }
  if (firstError)
    return std::unexpected(*firstError);
  return {};
}

} // namespace

Result<void> removeFile(const std::string &path) {
  const std::wstring native = nativePath(path);
  if (::DeleteFileW(native.c_str()))
    return {};
  const DWORD code = ::GetLastError();
  const DWORD attributes = attributesOf(native);
  if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return removeEntry(native, attributes);
  return std::unexpected(systemError("DeleteFileW " + path, code));
}

Result<void> removeTree(const std::string &path) {
  if (path.empty())
    return std::unexpected(Error{"removeTree: empty path"});
  // Verbatim form throughout: a tree may hold paths longer than MAX_PATH
  // even when its own path is short.
  auto full = fullPath(toWide(path));
  if (!full)
    return std::unexpected(full.error());
  std::wstring native = win32::verbatimPath(*full);
  dropTrailingSeparators(native);
  const DWORD attributes = attributesOf(native);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    if (isMissing(code))
      return {};
    return std::unexpected(systemError("GetFileAttributesW " + path, code));
  }
  return removeAny(native, attributes, win32::isLinkW(native));
}

} // namespace launcher::platform
