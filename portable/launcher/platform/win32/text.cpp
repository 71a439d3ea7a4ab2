// Text crossing into the system: the launcher works in UTF-8, every text
// goes through the wide-character functions as UTF-16.
#include "platform/win32/internals.hpp"

namespace launcher::platform::win32 {

// Converts in two calls: the first, with no output buffer, returns the length, and the second
// fills a string of that size. The byte count is passed explicitly, so the view needs no
// terminating null and none is counted in the result.
std::wstring toWide(std::string_view utf8) {
  // An empty view must return here, because MultiByteToWideChar treats a length of 0 as an error.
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
  // With ALLOCATE_BUFFER the system stores a pointer through this argument, hence the cast, and
  // LocalFree must release it. IGNORE_INSERTS leaves marks such as %1 alone, as no arguments are
  // given.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
  std::wstring text;
  if (length > 0 && buffer != nullptr)
    text.assign(buffer, length);
  if (buffer != nullptr)
    ::LocalFree(buffer);
  // System messages usually end in a line break, which would split the line they are put into.
  while (!text.empty() &&
         (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.pop_back();
  if (text.empty())
    return "error " + std::to_string(code);
  return toUtf8(text);
}

} // namespace launcher::platform::win32
