// Files: opening, creating, reading and writing, and folders made with their
// parents.
#include "platform/win32/internals.hpp"

#include "paths.hpp"

#include <algorithm>

namespace launcher::platform {

using win32::asHandle;
using win32::attributesOf;
using win32::dropTrailingSeparators;
using win32::Handle;
using win32::isDirectoryW;
using win32::lastError;
using win32::nativePath;
using win32::shown;
using win32::systemError;

File &File::operator=(File &&other) noexcept {
  if (this != &other) {
    if (valid())
      ::CloseHandle(asHandle(native_));
    native_ = other.release();
  }
  return *this;
}

File::~File() {
  if (valid())
    ::CloseHandle(asHandle(native_));
}

Result<std::uint64_t> freeSpace(const std::string &path) {
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(nativePath(path).c_str(), &available, nullptr,
                             nullptr))
    return std::unexpected(lastError("GetDiskFreeSpaceExW", path));
  return available.QuadPart;
}

bool exists(const std::string &path) {
  return attributesOf(nativePath(path)) != INVALID_FILE_ATTRIBUTES;
}

bool isDirectory(const std::string &path) {
  return isDirectoryW(nativePath(path));
}

namespace {

Result<void> createDirectories(std::wstring dir) {
  dropTrailingSeparators(dir);
  if (isDirectoryW(dir))
    return {};
  const std::size_t root = parsePathRoot(dir).length;
  if (dir.size() <= root)
    return std::unexpected(
        Error{"CreateDirectoryW " + shown(dir) + ": no such drive or share"});
  // Parents first, down to the root; a missing root (drive or share) makes
  // CreateDirectoryW fail below with the system's reason.
  const std::size_t last = dir.find_last_of(L"\\/");
  if (last != dir.npos && last + 1 > root) {
    if (auto made = createDirectories(dir.substr(0, last)); !made)
      return made;
  }
  if (::CreateDirectoryW(dir.c_str(), nullptr))
    return {};
  const DWORD code = ::GetLastError();
  if (code == ERROR_ALREADY_EXISTS && isDirectoryW(dir))
    return {};
  if (code == ERROR_ALREADY_EXISTS)
    return std::unexpected(
        Error{"CreateDirectoryW " + shown(dir) + ": not a directory"});
  return std::unexpected(systemError("CreateDirectoryW " + shown(dir), code));
}

} // namespace

Result<void> makeDirs(const std::string &dir) {
  if (dir.empty())
    return std::unexpected(Error{"CreateDirectoryW: empty path"});
  return createDirectories(nativePath(dir));
}

namespace {

// The identity of an open file: its volume and its number there.
struct FileIdentity {
  DWORD volume = 0;
  DWORD high = 0;
  DWORD low = 0;
  friend bool operator==(const FileIdentity &, const FileIdentity &) = default;
};

Result<FileIdentity> identityOf(HANDLE file, const std::string &path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info))
    return std::unexpected(lastError("GetFileInformationByHandle", path));
  return FileIdentity{.volume = info.dwVolumeSerialNumber,
                      .high = info.nFileIndexHigh,
                      .low = info.nFileIndexLow};
}

} // namespace

Result<Handle> win32::openAsItself(const std::string &path,
                                   const OpenRequest &how) {
  const std::wstring native = nativePath(path);
  const DWORD access = how.access | FILE_READ_ATTRIBUTES;
  // FILE_FLAG_OPEN_REPARSE_POINT opens a reparse point planted at path as
  // itself, so its tag can be read before anything is done to it.
  Handle file(::CreateFileW(native.c_str(), access, how.share, nullptr,
                            how.disposition,
                            how.flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) {
    const DWORD code = ::GetLastError();
    Error error = systemError("CreateFileW " + path, code);
    ::SetLastError(code);
    return std::unexpected(std::move(error));
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag,
                                      sizeof tag))
    return std::unexpected(lastError("GetFileInformationByHandleEx", path));
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    return file;
  if (isLinkTag(tag.ReparseTag))
    return std::unexpected(
        Error{"CreateFileW " + path + ": a link stands there"});
  // A file that a filter serves in place (a cloud placeholder): opened as
  // the reparse point, "normal reparse point processing will not occur"
  // (CreateFileW, FILE_FLAG_OPEN_REPARSE_POINT), so its content may not be
  // there. It is opened again as the system serves it, and taken only if
  // that is the very file just checked.
  const auto checked = identityOf(file.get(), path);
  if (!checked)
    return std::unexpected(checked.error());
  Handle served(::CreateFileW(native.c_str(), access, how.share, nullptr,
                              OPEN_EXISTING, how.flags, nullptr));
  if (!served.valid())
    return std::unexpected(lastError("CreateFileW", path));
  const auto reopened = identityOf(served.get(), path);
  if (!reopened)
    return std::unexpected(reopened.error());
  if (*reopened != *checked)
    return std::unexpected(
        Error{"CreateFileW " + path + ": replaced while it was opened"});
  return served;
}

// Windows has no permission bits to give a new file: it takes the folder's
// inherited access rules, so mode is not used.
Result<File> createTruncate(const std::string &path, unsigned /*mode*/) {
  constexpr DWORD kShareAll =
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // Never through a link, so that someone else's file is never emptied or
  // written. (A junction there is a folder, which CreateFileW refuses
  // anyway.) spawn() hands a child a duplicate of the handle for the call
  // only.
  auto file = win32::openAsItself(path, {.access = GENERIC_READ | GENERIC_WRITE,
                                         .share = kShareAll,
                                         .disposition = OPEN_ALWAYS});
  if (!file)
    return std::unexpected(file.error());
  if (!::SetEndOfFile(file->get()))
    return std::unexpected(lastError("SetEndOfFile", path));
  // The handle kept may only append (FILE_APPEND_DATA without
  // FILE_WRITE_DATA), and so may the children's duplicates: when a second
  // start empties a log that a running launcher still writes, the writes go
  // on at the new end instead of leaving a hole of zero bytes. ReOpenFile
  // opens the very file already checked, not whatever the path names now.
  HANDLE append =
      ::ReOpenFile(file->get(), GENERIC_READ | FILE_APPEND_DATA, kShareAll, 0);
  if (append == INVALID_HANDLE_VALUE)
    return std::unexpected(lastError("ReOpenFile", path));
  return File{reinterpret_cast<std::intptr_t>(append)};
}

Result<File> openAppend(const std::string &path, unsigned /*mode*/) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end
  // of the file, whoever else appends.
  auto file = win32::openAsItself(
      path, {.access = FILE_APPEND_DATA, .disposition = OPEN_ALWAYS});
  if (!file)
    return std::unexpected(file.error());
  return File{reinterpret_cast<std::intptr_t>(file->release())};
}

namespace {
// FILETIME counts 100 ns steps from 1601-01-01 (UTC).
constexpr std::int64_t kFileTimeTo1970 = 116444736000000000;

std::chrono::system_clock::time_point fromFileTime(const FILETIME &time) {
  const std::int64_t ticks =
      (static_cast<std::int64_t>(time.dwHighDateTime) << 32) |
      time.dwLowDateTime;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>(
              ticks - kFileTimeTo1970)));
}
} // namespace

Result<std::chrono::system_clock::time_point>
modifiedTime(const std::string &path) {
  // The attributes of the entry itself: a link's own, not its target's.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(nativePath(path).c_str(), GetFileExInfoStandard,
                              &data))
    return std::unexpected(lastError("GetFileAttributesExW", path));
  return fromFileTime(data.ftLastWriteTime);
}

bool ownedByOtherUser(const std::string & /*path*/) { return false; }

WriteOutcome win32::writeHandle(HANDLE handle, std::string_view data) {
  WriteOutcome outcome;
  while (outcome.written < data.size()) {
    const DWORD chunk = static_cast<DWORD>(
        std::min<std::size_t>(data.size() - outcome.written, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(handle, data.data() + outcome.written, chunk, &written,
                     nullptr)) {
      outcome.error = lastError("WriteFile");
      break;
    }
    if (written == 0) {
      outcome.error = Error{"WriteFile: no progress"};
      break;
    }
    outcome.written += written;
  }
  return outcome;
}

WriteOutcome writeFile(const File &file, std::string_view data) {
  return win32::writeHandle(asHandle(file.native()), data);
}

Result<std::string> readFile(const std::string &path) {
  const std::wstring native = nativePath(path);
  Handle file(
      ::CreateFileW(native.c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid())
    return std::unexpected(lastError("CreateFileW", path));
  std::string text;
  char buffer[65536];
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr))
      return std::unexpected(lastError("ReadFile", path));
    if (read == 0)
      return text;
    text.append(buffer, read);
  }
}

Result<std::string> readSmallFile(const std::string &path, std::size_t limit) {
  auto opened = win32::openAsItself(path, {});
  if (!opened)
    return std::unexpected(opened.error());
  const Handle file = std::move(*opened);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info))
    return std::unexpected(lastError("GetFileInformationByHandle", path));
  if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return std::unexpected(Error{path + ": not a regular file"});
  std::string text(limit + 1, '\0');
  std::size_t size = 0;
  while (size < text.size()) {
    DWORD read = 0;
    if (!::ReadFile(file.get(), text.data() + size,
                    static_cast<DWORD>(text.size() - size), &read, nullptr))
      return std::unexpected(lastError("ReadFile", path));
    if (read == 0)
      break;
    size += read;
  }
  if (size > limit)
    return std::unexpected(
        Error{path + ": more than " + std::to_string(limit) + " bytes"});
  text.resize(size);
  return text;
}

Result<std::string> readTail(const std::string &path, std::size_t maxBytes) {
  const std::wstring native = win32::nativePath(path);
  win32::Handle file(
      ::CreateFileW(native.c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid())
    return std::unexpected(win32::lastError("CreateFileW", path));
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size))
    return std::unexpected(win32::lastError("GetFileSizeEx", path));
  const auto total = static_cast<std::uint64_t>(size.QuadPart);
  const std::uint64_t from = total > maxBytes ? total - maxBytes : 0;
  LARGE_INTEGER offset{};
  offset.QuadPart = static_cast<LONGLONG>(from);
  if (!::SetFilePointerEx(file.get(), offset, nullptr, FILE_BEGIN))
    return std::unexpected(win32::lastError("SetFilePointerEx", path));
  std::string text(static_cast<std::size_t>(total - from), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    DWORD read = 0;
    if (!::ReadFile(file.get(), text.data() + got,
                    static_cast<DWORD>(text.size() - got), &read, nullptr))
      return std::unexpected(win32::lastError("ReadFile", path));
    if (read == 0)
      break;
    got += read;
  }
  text.resize(got);
  return text;
}

} // namespace launcher::platform
