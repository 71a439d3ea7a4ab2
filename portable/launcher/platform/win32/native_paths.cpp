// The forms of a path handed to the system: roots, full and verbatim paths.
#include "platform/win32/common.hpp"

#include <cwctype>

namespace launcher::platform {

const char kPathSeparator = '\\';

RuntimeLayout nativeLayout() { return windowsLayout(); }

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

} // namespace

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool isDriveLetter(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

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

} // namespace win32

} // namespace launcher::platform
