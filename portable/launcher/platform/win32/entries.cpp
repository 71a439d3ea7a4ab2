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
    if (win32::isLinkEntry(entry.attributes, entry.tag))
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
  return win32::isLinkW(nativePath(path));
}

bool entryExists(const std::string &path) {
  return exists(path) || isLink(path);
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
      !win32::isLinkW(*source)) {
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

// IsReparseTagNameSurrogate (winnt.h): bit 29 of the tag. Among the tags
// Microsoft documents, IO_REPARSE_TAG_MOUNT_POINT (junctions and mount
// points), IO_REPARSE_TAG_SYMLINK and the WSL and container links carry it;
// IO_REPARSE_TAG_CLOUD_* (cloud placeholders), IO_REPARSE_TAG_ONEDRIVE,
// IO_REPARSE_TAG_DEDUP, IO_REPARSE_TAG_WOF and IO_REPARSE_TAG_APPEXECLINK
// do not.
bool isLinkTag(unsigned long tag) {
  constexpr unsigned long kNameSurrogate = 0x20000000;
  return tag == 0 || (tag & kNameSurrogate) != 0;
}

bool isLinkW(const std::wstring &path) {
  const DWORD attributes = attributesOf(path);
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    return false;
  // The entry itself, folder or file, with no right beyond its attributes.
  Handle entry(::CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
      nullptr));
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!entry.valid() ||
      !::GetFileInformationByHandleEx(entry.get(), FileAttributeTagInfo, &info,
                                      sizeof info))
    return true;
  // The attributes already say it is a reparse point; a tag that the
  // system does not give with them (Wine) counts as no tag told.
  return isLinkTag((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
                       ? info.ReparseTag
                       : 0);
}

namespace {

// An open FindFirstFileExW search, closed with FindClose.
class Search {
public:
  explicit Search(HANDLE handle) : handle_(handle) {}
  Search(const Search &) = delete;
  Search &operator=(const Search &) = delete;
  ~Search() {
    if (valid())
      ::FindClose(handle_);
  }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

private:
  HANDLE handle_;
};

} // namespace

// The entries of dir (in a form the system takes), "." and ".." left out.
Result<std::vector<Entry>> entriesOf(const std::wstring &dir) {
  std::vector<Entry> entries;
  WIN32_FIND_DATAW found{};
  const std::wstring pattern = dir + L"\\*";
  const Search search(::FindFirstFileExW(pattern.c_str(), FindExInfoBasic,
                                         &found, FindExSearchNameMatch, nullptr,
                                         0));
  if (!search.valid()) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND)
      return entries;
    return std::unexpected(systemError("FindFirstFileExW " + shown(dir), code));
  }
  DWORD code = ERROR_SUCCESS;
  while (code == ERROR_SUCCESS) {
    const std::wstring_view name = found.cFileName;
    // dwReserved0 holds the reparse tag of a reparse point only.
    if (name != L"." && name != L"..")
      entries.push_back(
          {.name = std::wstring(name),
           .attributes = found.dwFileAttributes,
           .tag = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
                      ? found.dwReserved0
                      : 0});
    if (!::FindNextFileW(search.get(), &found))
      code = ::GetLastError();
  }
  if (code != ERROR_NO_MORE_FILES)
    return std::unexpected(systemError("FindNextFileW " + shown(dir), code));
  return entries;
}

} // namespace launcher::platform::win32
