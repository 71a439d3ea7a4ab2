// Folder entries: links, listings and moves.
#include "platform/win32/internals.hpp"

namespace launcher::platform {

using win32::attributesOf;
using win32::dropTrailingSeparators;
using win32::entriesOf;
using win32::fullPath;
using win32::lastErrorW;
using win32::nativePath;
using win32::shown;
using win32::systemError;
using win32::toUtf8;
using win32::toWide;

namespace {

// The first file below dir (never through a link) that another process
// holds open without delete sharing, which keeps Windows from moving the
// folder; nothing when there is none.
std::optional<std::wstring> fileInUse(const std::wstring &dir) {
  const auto entries = entriesOf(dir);
  if (!entries)
    return std::nullopt;
  for (const auto &entry : *entries) {
    const std::wstring path = dir + L"\\" + entry.name;
    if ((entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
      continue;
    if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      if (auto inUse = fileInUse(path))
        return inUse;
      continue;
    }
    win32::Handle probe(::CreateFileW(
        path.c_str(), DELETE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!probe.valid() && ::GetLastError() == ERROR_SHARING_VIOLATION)
      return path;
  }
  return std::nullopt;
}

// The verbatim full form of path: trees may hold paths longer than
// MAX_PATH even when their own path is short.
Result<std::wstring> verbatimFull(const std::string &path) {
  auto full = fullPath(toWide(path));
  if (!full)
    return std::unexpected(full.error());
  std::wstring native = win32::verbatimPath(*full);
  dropTrailingSeparators(native);
  return native;
}

} // namespace

bool isLink(const std::string &path) {
  const DWORD attributes = attributesOf(nativePath(path));
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

Result<std::vector<std::string>> listFolder(const std::string &dir) {
  const auto native = verbatimFull(dir);
  if (!native)
    return std::unexpected(native.error());
  if (!win32::isDirectoryW(*native))
    return std::unexpected(Error{"FindFirstFileExW " + dir + ": not a folder"});
  const auto entries = entriesOf(*native);
  if (!entries)
    return std::unexpected(entries.error());
  std::vector<std::string> names;
  for (const auto &entry : *entries)
    names.push_back(toUtf8(entry.name));
  return names;
}

Result<void> moveEntry(const std::string &from, const std::string &to) {
  const auto source = verbatimFull(from);
  if (!source)
    return std::unexpected(source.error());
  const auto target = verbatimFull(to);
  if (!target)
    return std::unexpected(target.error());
  // Windows itself refuses to move a folder with such a file in it; the
  // check makes that certain on every file system and under Wine too.
  const DWORD attributes = attributesOf(*source);
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    if (const auto inUse = fileInUse(*source))
      return std::unexpected(
          systemError("MoveFileExW " + from + ": " + shown(*inUse),
                      ERROR_SHARING_VIOLATION));
  }
  // No MOVEFILE_REPLACE_EXISTING: an entry at `to` makes the move fail.
  if (!::MoveFileExW(source->c_str(), target->c_str(), 0))
    return std::unexpected(lastErrorW("MoveFileExW", *source));
  return {};
}

} // namespace launcher::platform

namespace launcher::platform::win32 {

// The entries of dir (in a form the system takes), "." and ".." left out.
Result<std::vector<Entry>> entriesOf(const std::wstring &dir) {
  std::vector<Entry> entries;
  WIN32_FIND_DATAW found{};
  const std::wstring pattern = dir + L"\\*";
  HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND)
      return entries;
    return std::unexpected(systemError("FindFirstFileExW " + shown(dir), code));
  }
  DWORD code = ERROR_SUCCESS;
  while (code == ERROR_SUCCESS) {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..")
      entries.push_back({std::wstring(name), found.dwFileAttributes});
    if (!::FindNextFileW(search, &found))
      code = ::GetLastError();
  }
  ::FindClose(search);
  if (code != ERROR_NO_MORE_FILES)
    return std::unexpected(systemError("FindNextFileW " + shown(dir), code));
  return entries;
}

} // namespace launcher::platform::win32
