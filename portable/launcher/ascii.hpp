// ASCII character tests and case-insensitive comparison for the protocol
// text of the HTTP parsers (never locale-dependent).
#pragma once

#include <cstddef>
#include <string_view>

namespace launcher::ascii {

constexpr char lower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

constexpr bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i]))
      return false;
  return true;
}

constexpr bool startsWithIgnoreCase(std::string_view text,
                                    std::string_view prefix) {
  return text.size() >= prefix.size() &&
         equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

} // namespace launcher::ascii
