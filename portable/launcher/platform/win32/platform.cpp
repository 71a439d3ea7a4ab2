// Win32 implementation of the platform layer (64-bit Windows 10 and 11).
//
// The launcher works in UTF-8; every text crosses into the system through the
// wide-character functions, converted here. The launcher is a console
// program that must keep receiving logoff and shutdown events, which Windows
// stops delivering to a console process once user32 or gdi32 is loaded: so
// nothing here uses (or pulls in a library that uses) user32, gdi32 or
// shell32.
#include "platform.hpp"

#include "cmdline.hpp"
#include "platform/win32/internals.hpp"

// Order matters: winsock2.h before windows.h, mstcpip.h after both.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <windows.h>

#include <mstcpip.h>

#include <algorithm>
#include <cwctype>
#include <utility>

namespace launcher::platform {

const char kPathSeparator = '\\';

RuntimeLayout nativeLayout() { return windowsLayout(); }

// ---------------------------------------------------------------------------
// Text, errors and paths

namespace win32 {

std::wstring toWide(std::string_view utf8) {
  if (utf8.empty())
    return {};
  const int size = static_cast<int>(utf8.size());
  const int length =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  if (length <= 0)
    return {};
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), length);
  return wide;
}

std::string toUtf8(std::wstring_view wide) {
  if (wide.empty())
    return {};
  const int size = static_cast<int>(wide.size());
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size,
                                           nullptr, 0, nullptr, nullptr);
  if (length <= 0)
    return {};
  std::string utf8(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), length,
                        nullptr, nullptr);
  return utf8;
}

std::string systemMessage(unsigned long code) {
  wchar_t *buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
  std::wstring text;
  if (length > 0 && buffer != nullptr)
    text.assign(buffer, length);
  if (buffer != nullptr)
    ::LocalFree(buffer);
  while (!text.empty() &&
         (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.pop_back();
  if (text.empty())
    return "error " + std::to_string(code);
  return toUtf8(text);
}

namespace {

bool startsWithNoCase(std::wstring_view text, std::wstring_view prefix) {
  if (text.size() < prefix.size())
    return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::towupper(text[i]) != std::towupper(prefix[i]))
      return false;
  return true;
}

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool isDriveLetter(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

} // namespace

std::wstring stripVerbatimPrefix(std::wstring_view path) {
  if (startsWithNoCase(path, L"\\\\?\\UNC\\"))
    return L"\\\\" + std::wstring(path.substr(8));
  if (path.starts_with(L"\\\\?\\") && path.size() >= 6 &&
      isDriveLetter(path[4]) && path[5] == L':')
    return std::wstring(path.substr(4));
  return std::wstring(path);
}

std::wstring verbatimPath(std::wstring_view fullPath) {
  if (fullPath.starts_with(L"\\\\?\\") || fullPath.starts_with(L"\\\\.\\"))
    return std::wstring(fullPath);
  if (fullPath.size() > 2 && isSeparator(fullPath[0]) &&
      isSeparator(fullPath[1]))
    return L"\\\\?\\UNC\\" + std::wstring(fullPath.substr(2));
  if (fullPath.size() >= 3 && isDriveLetter(fullPath[0]) &&
      fullPath[1] == L':' && isSeparator(fullPath[2]))
    return L"\\\\?\\" + std::wstring(fullPath);
  return std::wstring(fullPath);
}

std::wstring quoteArgument(std::wstring_view arg) {
  return quoteWindowsArgument(arg);
}

Result<std::wstring> commandLine(const std::string &program,
                                 const std::vector<std::string> &args) {
  // The program name is parsed by simpler rules than the arguments: quotes
  // only group, and backslashes are always literal. A quote can't be part of
  // a file name anyway.
  if (program.empty() || program.find_first_of("\"", 0) != program.npos ||
      program.find('\0') != program.npos)
    return std::unexpected(
        Error{"invalid program name for a command line: \"" + program + "\""});
  std::wstring line = L"\"" + toWide(program) + L"\"";
  for (const auto &arg : args) {
    if (arg.find('\0') != arg.npos)
      return std::unexpected(Error{program + ": an argument holds a NUL"});
    line += L' ';
    line += quoteArgument(toWide(arg));
  }
  return line;
}

Result<std::wstring> environmentBlock(const std::vector<std::string> &env) {
  struct Entry {
    std::wstring text;
    std::size_t nameLength;
  };
  std::vector<Entry> entries;
  entries.reserve(env.size());
  for (const auto &entry : env) {
    // Names may start with '=' (the hidden per-drive folders "=C:=C:\x").
    const auto equals = entry.find('=', 1);
    if (entry.empty() || equals == entry.npos)
      return std::unexpected(
          Error{"environment entry without a name: \"" + entry + "\""});
    if (entry.find('\0') != entry.npos)
      return std::unexpected(Error{"environment entry holds a NUL: \"" +
                                   entry.substr(0, equals) + "\""});
    std::wstring text = toWide(entry);
    const std::size_t nameLength = toWide(entry.substr(0, equals)).size();
    entries.push_back({std::move(text), nameLength});
  }
  // Windows keeps the block sorted by name, ordinally and without regard to
  // case; the order of equal names is kept.
  std::stable_sort(
      entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        return ::CompareStringOrdinal(
                   a.text.data(), static_cast<int>(a.nameLength), b.text.data(),
                   static_cast<int>(b.nameLength), TRUE) == CSTR_LESS_THAN;
      });
  std::wstring block;
  for (const auto &entry : entries) {
    block += entry.text;
    block += L'\0';
  }
  if (entries.empty())
    block += L'\0';
  block += L'\0';
  return block;
}

} // namespace win32

namespace {

using win32::stripVerbatimPrefix;
using win32::systemMessage;
using win32::toUtf8;
using win32::toWide;

Error systemError(std::string_view what, DWORD code) {
  return Error{std::string(what) + ": " + systemMessage(code)};
}

// The last error of call, as "call subject: message". The code is taken
// before anything else runs, as building the text could change it.
Error lastError(std::string_view call, std::string_view subject = {}) {
  const DWORD code = ::GetLastError();
  std::string what(call);
  if (!subject.empty())
    what.append(" ").append(subject);
  return systemError(what, code);
}

// The path as the user knows it, for messages.
std::string shown(const std::wstring &path) {
  return toUtf8(stripVerbatimPrefix(path));
}

Error lastErrorW(std::string_view call, const std::wstring &path) {
  const DWORD code = ::GetLastError();
  return systemError(std::string(call) + " " + shown(path), code);
}

Error socketError(std::string_view what) {
  const int code = ::WSAGetLastError();
  return systemError(what, static_cast<DWORD>(code));
}

// An owned kernel handle.
class Handle {
public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle &&other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle &operator=(Handle &&other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return handle_; }
  bool valid() const {
    return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE;
  }
  void reset() {
    if (valid())
      ::CloseHandle(handle_);
    handle_ = nullptr;
  }

private:
  HANDLE handle_ = nullptr;
};

HANDLE asHandle(std::intptr_t native) {
  return reinterpret_cast<HANDLE>(native);
}

// Length of the root of path ("C:\", "\\host\share\", "\\?\C:\", "\"), or 0
// for a relative path.
std::size_t rootLength(std::wstring_view path) {
  auto isSeparator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  auto afterElements = [&](std::size_t from, int count) {
    std::size_t at = from;
    for (int i = 0; i < count; ++i) {
      while (at < path.size() && !isSeparator(path[at]))
        ++at;
      if (at < path.size())
        ++at;
    }
    return at;
  };
  if (path.starts_with(L"\\\\?\\")) {
    if (path.size() >= 8 &&
        (path.substr(4, 4) == L"UNC\\" || path.substr(4, 4) == L"unc\\"))
      return afterElements(8, 2);
    return afterElements(4, 1);
  }
  if (path.starts_with(L"\\\\.\\"))
    return afterElements(4, 1);
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]))
    return afterElements(2, 2);
  if (path.size() >= 2 && path[1] == L':')
    return path.size() >= 3 && isSeparator(path[2]) ? 3 : 2;
  if (!path.empty() && isSeparator(path[0]))
    return 1;
  return 0;
}

void dropTrailingSeparators(std::wstring &path) {
  const std::size_t root = rootLength(path);
  while (path.size() > root && (path.back() == L'\\' || path.back() == L'/'))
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
    if (length < size) {
      full.resize(length);
      return full;
    }
    size = length;
  }
}

// The form of path to hand to the system. Paths too long for the classic
// limits (MAX_PATH, and 248 for a new folder) go in verbatim form, which
// works whether or not long paths are enabled on the machine.
std::wstring nativePath(const std::string &path) {
  std::wstring wide = toWide(path);
  if (wide.size() < 248)
    return wide;
  auto full = fullPath(wide);
  if (!full)
    return wide;
  return win32::verbatimPath(*full);
}

DWORD attributesOf(const std::wstring &path) {
  return ::GetFileAttributesW(path.c_str());
}

bool isDirectoryW(const std::wstring &path) {
  const DWORD attributes = attributesOf(path);
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool isMissing(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

} // namespace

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

std::optional<std::string> tempDir() {
  // GetTempPath2W (Windows 11, and 10 with recent updates) gives processes
  // running as SYSTEM a folder of their own instead of the shared
  // C:\Windows\Temp; elsewhere both agree.
  using GetTempPath2W = DWORD(WINAPI *)(DWORD, LPWSTR);
  GetTempPath2W getTempPath2 = nullptr;
  if (HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll"))
    getTempPath2 = reinterpret_cast<GetTempPath2W>(reinterpret_cast<void (*)()>(
        ::GetProcAddress(kernel32, "GetTempPath2W")));
  wchar_t buffer[MAX_PATH + 2];
  const DWORD size = MAX_PATH + 2;
  const DWORD length = getTempPath2 != nullptr ? getTempPath2(size, buffer)
                                               : ::GetTempPathW(size, buffer);
  if (length == 0 || length >= size)
    return std::nullopt;
  std::wstring dir(buffer, length);
  dropTrailingSeparators(dir);
  if (!isDirectoryW(dir))
    return std::nullopt;
  return toUtf8(dir);
}

// ---------------------------------------------------------------------------
// Files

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
  const std::size_t root = rootLength(dir);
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

// Windows has no permission bits to give a new file: it takes the folder's
// inherited access rules, so mode is not used.
Result<File> createTruncate(const std::string &path, unsigned /*mode*/) {
  const std::wstring native = nativePath(path);
  constexpr DWORD kShareAll =
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // Never through a link: FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link
  // planted at path as itself, and it is refused below, so that someone
  // else's file is never emptied or written. (A junction there is a folder,
  // which CreateFileW refuses anyway.) No SECURITY_ATTRIBUTES: the handle is
  // not inheritable; spawn() hands a child a duplicate for the call only.
  Handle file(::CreateFileW(
      native.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr));
  if (!file.valid())
    return std::unexpected(lastError("CreateFileW", path));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info))
    return std::unexpected(lastError("GetFileInformationByHandle", path));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return std::unexpected(
        Error{"CreateFileW " + path + ": a link stands there"});
  if (!::SetEndOfFile(file.get()))
    return std::unexpected(lastError("SetEndOfFile", path));
  // The handle kept may only append (FILE_APPEND_DATA without
  // FILE_WRITE_DATA), and so may the children's duplicates: when a second
  // start empties a log that a running launcher still writes, the writes go
  // on at the new end instead of leaving a hole of zero bytes. ReOpenFile
  // opens the very file already checked, not whatever the path names now.
  HANDLE append =
      ::ReOpenFile(file.get(), GENERIC_READ | FILE_APPEND_DATA, kShareAll, 0);
  if (append == INVALID_HANDLE_VALUE)
    return std::unexpected(lastError("ReOpenFile", path));
  return File{reinterpret_cast<std::intptr_t>(append)};
}

namespace {

WriteOutcome writeHandle(HANDLE handle, std::string_view data) {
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

// Writes UTF-8 text to a console as UTF-16, whatever the console's code
// page. Pieces end on character boundaries, so `written` counts whole
// characters of data.
WriteOutcome writeConsole(HANDLE console, std::string_view data) {
  constexpr std::size_t kPiece = 8192;
  WriteOutcome outcome;
  while (outcome.written < data.size()) {
    std::size_t end = std::min(outcome.written + kPiece, data.size());
    std::size_t cut = end;
    while (cut < data.size() && cut > outcome.written &&
           (static_cast<unsigned char>(data[cut]) & 0xC0) == 0x80)
      --cut;
    if (cut > outcome.written)
      end = cut;
    const std::wstring text =
        toWide(data.substr(outcome.written, end - outcome.written));
    std::size_t done = 0;
    while (done < text.size()) {
      DWORD written = 0;
      if (!::WriteConsoleW(console, text.data() + done,
                           static_cast<DWORD>(text.size() - done), &written,
                           nullptr)) {
        outcome.error = lastError("WriteConsoleW");
        return outcome;
      }
      if (written == 0) {
        outcome.error = Error{"WriteConsoleW: no progress"};
        return outcome;
      }
      done += written;
    }
    outcome.written = end;
  }
  return outcome;
}

} // namespace

WriteOutcome writeFile(const File &file, std::string_view data) {
  return writeHandle(asHandle(file.native()), data);
}

WriteOutcome writeStdout(std::string_view data) {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  // A program started without standard output (detached, or by a service)
  // writes to nowhere, as on the null device: the output succeeds, and the
  // launcher log, written after it, still gets every line.
  if (out == nullptr || out == INVALID_HANDLE_VALUE)
    return {data.size(), std::nullopt};
  DWORD mode = 0;
  if (::GetConsoleMode(out, &mode))
    return writeConsole(out, data);
  // A file or a pipe gets the bytes unchanged.
  return writeHandle(out, data);
}

// A console in line mode returns the typed line through ReadFile, one byte
// per call here (the console keeps the rest), in the console's input code
// page; the launcher only looks at blanks and the line end.
std::optional<char> readStdinByte() {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (in == INVALID_HANDLE_VALUE || in == nullptr)
    return std::nullopt;
  char c = 0;
  DWORD read = 0;
  if (!::ReadFile(in, &c, 1, &read, nullptr) || read != 1)
    return std::nullopt;
  return c;
}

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

// A folder that is a reparse point (junction, symbolic link, mount point) is
// removed as the link it is; only real folders are descended into.
Result<void> removeAny(const std::wstring &path, DWORD attributes) {
  std::optional<Error> firstError;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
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
  struct Entry {
    std::wstring name;
    DWORD attributes;
  };
  std::vector<Entry> entries;
  {
    WIN32_FIND_DATAW found{};
    const std::wstring pattern = dir + L"\\*";
    HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                       FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_FILE_NOT_FOUND)
        return {};
      return std::unexpected(
          systemError("FindFirstFileExW " + shown(dir), code));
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
  }
  std::optional<Error> firstError;
  for (const auto &entry : entries) {
    auto removed = removeAny(dir + L"\\" + entry.name, entry.attributes);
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
  return removeAny(native, attributes);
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

// ---------------------------------------------------------------------------
// Environment and process end

std::vector<std::string> environment() {
  std::vector<std::string> env;
  wchar_t *block = ::GetEnvironmentStringsW();
  if (block == nullptr)
    return env;
  for (const wchar_t *entry = block; *entry != L'\0';) {
    const std::wstring_view text(entry);
    env.push_back(toUtf8(text));
    entry += text.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return env;
}

// TerminateProcess rather than ExitProcess: ExitProcess sends every loaded
// library its detach notification, and the C runtime's runs the atexit list
// (our static destructors among them) while other threads may have been
// stopped holding the locks those need. TerminateProcess on the current
// process runs none of that and does not return; the status becomes the
// exit code. Nothing is lost: the launcher writes without buffering.
void exitNow(int status) {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  ::ExitProcess(static_cast<UINT>(status));
}

// ---------------------------------------------------------------------------
// Processes

// The process handle keeps the process object, and so its id, alive until
// it is closed: kill() and wait() can never reach another process.
struct Child::State {
  Handle process;
  DWORD id = 0;
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child() noexcept = default;
Child::Child(Child &&other) noexcept = default;
Child &Child::operator=(Child &&other) noexcept = default;
Child::~Child() = default;

bool Child::started() const { return state_ != nullptr; }

long Child::id() const { return state_ ? static_cast<long>(state_->id) : -1; }

void Child::kill() {
  if (state_)
    ::TerminateProcess(state_->process.get(), 1);
}

int Child::wait() {
  if (!state_)
    return -1;
  if (::WaitForSingleObject(state_->process.get(), INFINITE) != WAIT_OBJECT_0)
    return -1;
  DWORD code = 0;
  if (!::GetExitCodeProcess(state_->process.get(), &code))
    return -1;
  return static_cast<int>(code);
}

namespace {

// An attribute list naming the only handles a child may inherit.
class HandleList {
public:
  explicit HandleList(std::vector<HANDLE> handles)
      : handles_(std::move(handles)) {}
  HandleList(const HandleList &) = delete;
  HandleList &operator=(const HandleList &) = delete;
  ~HandleList() {
    if (initialized_)
      ::DeleteProcThreadAttributeList(list());
  }

  Result<LPPROC_THREAD_ATTRIBUTE_LIST> build() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0)
      return std::unexpected(lastError("InitializeProcThreadAttributeList"));
    storage_.resize(size);
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size))
      return std::unexpected(lastError("InitializeProcThreadAttributeList"));
    initialized_ = true;
    if (!::UpdateProcThreadAttribute(
            list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
            handles_.size() * sizeof(HANDLE), nullptr, nullptr))
      return std::unexpected(lastError("UpdateProcThreadAttribute"));
    return list();
  }

private:
  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  bool initialized_ = false;
};

using win32::isDriveLetter;
using win32::isSeparator;

bool isFullPath(std::wstring_view path) {
  return (path.size() >= 3 && isDriveLetter(path[0]) && path[1] == L':' &&
          isSeparator(path[2])) ||
         (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]));
}

// Finds a program given by bare name in the system folder, then in the
// folders of PATH, adding ".exe" when the name has none. CreateProcessW's
// own search looks in the launcher's folder and the current folder first,
// where a planted program of the same name would be started instead; this
// one never does (nor in any relative PATH entry).
Result<std::wstring> findProgram(const std::string &name) {
  std::wstring file = toWide(name);
  if (file.find_first_of(L"\\/:") != file.npos)
    return nativePath(name);
  if (file.find(L'.') == file.npos)
    file += L".exe";
  std::vector<std::wstring> dirs;
  wchar_t system[MAX_PATH + 1];
  const UINT length = ::GetSystemDirectoryW(system, MAX_PATH + 1);
  if (length > 0 && length <= MAX_PATH)
    dirs.emplace_back(system, length);
  const DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(size, L'\0');
  path.resize(size > 0 ? ::GetEnvironmentVariableW(L"PATH", path.data(), size)
                       : 0);
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = path.find(L';', at);
    if (end == path.npos)
      end = path.size();
    std::wstring dir = path.substr(at, end - at);
    std::erase(dir, L'"');
    if (isFullPath(dir))
      dirs.push_back(std::move(dir));
    at = end + 1;
  }
  for (auto &dir : dirs) {
    if (!isSeparator(dir.back()))
      dir += L'\\';
    const std::wstring candidate = dir + file;
    const DWORD attributes = attributesOf(candidate);
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      return candidate;
  }
  return std::unexpected(Error{systemMessage(ERROR_FILE_NOT_FOUND)});
}

Result<Handle> openNullDevice() {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                              OPEN_EXISTING, 0, nullptr));
  if (!device.valid())
    return std::unexpected(lastError("CreateFileW", "NUL"));
  return device;
}

} // namespace

Result<Child> spawn(const Command &command, const File *output) {
  const std::string &program = command.program;
  auto fail = [&](const Error &error) {
    return std::unexpected(Error{program + ": " + error.text});
  };

  auto line = win32::commandLine(program, command.args);
  if (!line)
    return std::unexpected(line.error());
  auto environment = win32::environmentBlock(command.env);
  if (!environment)
    return fail(environment.error());

  // The child's standard handles are inheritable for this call only: the
  // null device opened here and a duplicate of output, both closed on
  // return. The attribute list keeps every other inheritable handle of the
  // launcher (a concurrent spawn's, say) out of the child.
  auto null = openNullDevice();
  if (!null)
    return fail(null.error());
  Handle outputCopy;
  HANDLE childOutput = null->get();
  if (output != nullptr && output->valid()) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), asHandle(output->native()),
                           ::GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS))
      return fail(lastError("DuplicateHandle"));
    outputCopy = Handle(copy);
    childOutput = copy;
  }
  std::vector<HANDLE> inherited{null->get()};
  if (childOutput != null->get())
    inherited.push_back(childOutput);
  HandleList handles(std::move(inherited));
  auto attributes = handles.build();
  if (!attributes)
    return fail(attributes.error());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null->get();
  startup.StartupInfo.hStdOutput = childOutput;
  startup.StartupInfo.hStdError = childOutput;
  startup.lpAttributeList = *attributes;

  auto application = command.searchPath
                         ? findProgram(program)
                         : Result<std::wstring>(nativePath(program));
  if (!application)
    return fail(application.error());
  const std::wstring workDir =
      command.workDir.empty() ? std::wstring() : nativePath(command.workDir);
  // The child shares the launcher's console and process group (no
  // CREATE_NEW_CONSOLE, no CREATE_NEW_PROCESS_GROUP), so it gets Ctrl+C
  // itself; and since the launcher never ignores Ctrl+C through
  // SetConsoleCtrlHandler(nullptr, TRUE), the child starts with the default
  // handling.
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(
          application->c_str(), line->data(), nullptr, nullptr, TRUE,
          CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
          environment->data(), workDir.empty() ? nullptr : workDir.c_str(),
          &startup.StartupInfo, &info)) {
    const DWORD code = ::GetLastError();
    return std::unexpected(Error{program + ": " + systemMessage(code)});
  }
  ::CloseHandle(info.hThread);
  auto state = std::make_unique<Child::State>();
  state->process = Handle(info.hProcess);
  state->id = info.dwProcessId;
  return Child{std::move(state)};
}

// Console control events arrive on a thread the system creates for them, so
// no task thread ever takes one.
std::thread startTask(std::function<void()> task) {
  return std::thread(std::move(task));
}

// ---------------------------------------------------------------------------
// Console events

namespace {

// The queue between the control handler and waitConsoleEvent(): a semaphore
// that counts at most one pending event (more are the same request).
HANDLE consoleEventQueue() {
  static const HANDLE queue = ::CreateSemaphoreW(nullptr, 0, 1, nullptr);
  return queue;
}

BOOL WINAPI onConsoleEvent(DWORD type) {
  ::ReleaseSemaphore(consoleEventQueue(), 1, nullptr);
  switch (type) {
  case CTRL_C_EVENT:
  case CTRL_BREAK_EVENT:
    return TRUE;
  default:
    // Closing the console, logoff and shutdown end the process as soon as
    // the handler returns (and at the latest about 5 seconds after the
    // event). Hold this thread instead: the waiting task stops the
    // children and ends the process with exitNow().
    ::Sleep(INFINITE);
    return TRUE;
  }
}

} // namespace

void watchConsoleEvents() {
  (void)consoleEventQueue();
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void waitConsoleEvent() {
  ::WaitForSingleObject(consoleEventQueue(), INFINITE);
}

// ---------------------------------------------------------------------------
// Loopback TCP

namespace {

// Winsock is started once, on first use, and left running until the end.
std::optional<Error> startWinsock() {
  static const std::optional<Error> failure = []() -> std::optional<Error> {
    WSADATA data{};
    const int code = ::WSAStartup(MAKEWORD(2, 2), &data);
    if (code != 0)
      return systemError("WSAStartup", static_cast<DWORD>(code));
    return std::nullopt;
  }();
  return failure;
}

SOCKET asSocket(std::intptr_t native) { return static_cast<SOCKET>(native); }

Result<Socket> newSocket() {
  if (auto failure = startWinsock())
    return std::unexpected(*failure);
  const SOCKET s =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET)
    return std::unexpected(socketError("WSASocketW"));
  return Socket{static_cast<std::intptr_t>(s)};
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(port);
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  return address;
}

enum class Ready { yes, timedOut, failed };

// Waits until s is readable (or writable) or has failed, until deadline.
// select() rather than WSAPoll: WSAPoll does not report a failed connect
// on Windows 10 before version 2004.
Ready waitReady(SOCKET s, bool forWriting, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const long long ms = std::clamp<long long>(left.count(), 0, 1 << 30);
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(s, &ready);
    fd_set failed;
    FD_ZERO(&failed);
    FD_SET(s, &failed);
    timeval timeout{static_cast<long>(ms / 1000),
                    static_cast<long>(ms % 1000 * 1000)};
    const int n = ::select(0, forWriting ? nullptr : &ready,
                           forWriting ? &ready : nullptr, &failed, &timeout);
    if (n == SOCKET_ERROR)
      return Ready::failed;
    if (n > 0)
      return Ready::yes;
    if (Clock::now() >= deadline)
      return Ready::timedOut;
  }
}

} // namespace

Socket &Socket::operator=(Socket &&other) noexcept {
  if (this != &other) {
    if (valid())
      ::closesocket(asSocket(native_));
    native_ = other.native_;
    other.native_ = kInvalid;
  }
  return *this;
}

Socket::~Socket() {
  if (valid())
    ::closesocket(asSocket(native_));
}

Result<void> tryListen(std::uint16_t port) {
  auto socket = newSocket();
  if (!socket)
    return std::unexpected(socket.error());
  const SOCKET s = asSocket(socket->native());
  // Exclusive use: with the default (or SO_REUSEADDR) Windows lets a second
  // socket bind a port that another program is listening on, so the probe
  // would call a taken port free.
  const BOOL yes = TRUE;
  if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char *>(&yes), sizeof yes) != 0)
    return std::unexpected(socketError("setsockopt SO_EXCLUSIVEADDRUSE"));
  const sockaddr_in address = loopback(port);
  if (::bind(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) !=
      0)
    return std::unexpected(socketError("bind"));
  if (::listen(s, 1) != 0)
    return std::unexpected(socketError("listen"));
  return {};
}

Result<Socket> connectLoopback(std::uint16_t port, Clock::time_point deadline) {
  auto socket = newSocket();
  if (!socket)
    return socket;
  const SOCKET s = asSocket(socket->native());
  u_long nonBlocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0)
    return std::unexpected(socketError("ioctlsocket FIONBIO"));
  // Windows answers a refused SYN by sending it again, for about 2 seconds
  // in all, before it reports the refusal; probing ten free ports would take
  // 20 seconds. Without SYN retransmissions a refused loopback connection
  // fails at once. Older systems lack the option; they just stay slow.
  // (Wine maps connect() onto the host's sockets, where a refusal is
  // immediate anyway, so under Wine the difference can't be seen.)
  TCP_INITIAL_RTO_PARAMETERS rto{};
  rto.Rtt = TCP_INITIAL_RTO_UNSPECIFIED_RTT;
  rto.MaxSynRetransmissions = TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS;
  DWORD returned = 0;
  (void)::WSAIoctl(s, SIO_TCP_INITIAL_RTO, &rto, sizeof rto, nullptr, 0,
                   &returned, nullptr, nullptr);

  const sockaddr_in address = loopback(port);
  if (::connect(s, reinterpret_cast<const sockaddr *>(&address),
                sizeof address) == 0)
    return socket;
  if (::WSAGetLastError() != WSAEWOULDBLOCK)
    return std::unexpected(socketError("connect"));
  switch (waitReady(s, true, deadline)) {
  case Ready::failed:
    return std::unexpected(socketError("select"));
  case Ready::timedOut:
    return std::unexpected(Error{"connect: timed out"});
  case Ready::yes:
    break;
  }
  int code = 0;
  int length = sizeof code;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&code),
                   &length) != 0)
    return std::unexpected(socketError("getsockopt SO_ERROR"));
  if (code != 0)
    return std::unexpected(systemError("connect", static_cast<DWORD>(code)));
  return socket;
}

Result<void> sendAll(const Socket &socket, std::string_view data,
                     Clock::time_point deadline) {
  const SOCKET s = asSocket(socket.native());
  std::size_t sent = 0;
  while (sent < data.size()) {
    const int chunk =
        static_cast<int>(std::min<std::size_t>(data.size() - sent, 1u << 30));
    const int n = ::send(s, data.data() + sent, chunk, 0);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK)
      return std::unexpected(socketError("send"));
    switch (waitReady(s, true, deadline)) {
    case Ready::failed:
      return std::unexpected(socketError("select"));
    case Ready::timedOut:
      return std::unexpected(Error{"send: timed out"});
    case Ready::yes:
      break;
    }
  }
  return {};
}

Result<std::size_t> receive(const Socket &socket, char *buffer,
                            std::size_t size, Clock::time_point deadline) {
  const SOCKET s = asSocket(socket.native());
  const int chunk = static_cast<int>(std::min<std::size_t>(size, 1u << 30));
  for (;;) {
    const int n = ::recv(s, buffer, chunk, 0);
    if (n >= 0)
      return static_cast<std::size_t>(n);
    if (::WSAGetLastError() != WSAEWOULDBLOCK)
      return std::unexpected(socketError("recv"));
    switch (waitReady(s, false, deadline)) {
    case Ready::failed:
      return std::unexpected(socketError("select"));
    case Ready::timedOut:
      return std::unexpected(Error{"receive: timed out"});
    case Ready::yes:
      break;
    }
  }
}

} // namespace launcher::platform
