/*
 * Walks the text from left to right and turns each step into one printable string. Plain ASCII is
 * tested first, then utf8Length decides whether a whole sequence can be taken; when it answers 0,
 * a single byte is escaped and the walk resumes at the next one. visibleText joins the pieces that
 * visibleCharacters makes.
 */
#include "visible_text.hpp"

#include <cstdint>
#include <cstdio>

namespace launcher {

namespace {

// The length of the valid UTF-8 sequence at text[0], or 0 when there is
// none: no overlong forms, no surrogates, nothing beyond U+10FFFF.
std::size_t utf8Length(std::string_view text) {
  const auto byte = [&text](std::size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  // Bounds for the second byte, narrowed below for four leads: E0 80 would be overlong, ED A0 a
  // surrogate, F0 80 overlong, and F4 90 beyond U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0)
      low = 0xA0;
    if (lead == 0xED)
      high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0)
      low = 0x90;
    if (lead == 0xF4)
      high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length)
    return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(i);
    const unsigned char min = i == 1 ? low : 0x80;
    const unsigned char max = i == 1 ? high : 0xBF;
    if (next < min || next > max)
      return 0;
  }
  // C1 control characters (U+0080..U+009F) are shown as escapes too.
  if (length == 2 && lead == 0xC2 && byte(1) <= 0x9F)
    return 0;
  return length;
}

// The code point of a valid three-byte sequence.
std::uint32_t codePoint3(std::string_view sequence) {
  const auto byte = [&sequence](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(sequence[i]));
  };
  // E2 80 AE gives 0x2000 | 0 | 0x2E, which is U+202E.
  return ((byte(0) & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) |
         (byte(2) & 0x3Fu);
}

// Zero-width, direction and line-separator characters: text that shows
// differently from what it holds.
bool isFormatCharacter(std::uint32_t code) {
  return (code >= 0x200B && code <= 0x200F) ||
         (code >= 0x2028 && code <= 0x202E) ||
         (code >= 0x2066 && code <= 0x2069) || code == 0xFEFF;
}

std::string byteEscape(unsigned char byte) {
  char text[8];
  std::snprintf(text, sizeof text, "\\x%02X", static_cast<unsigned>(byte));
  return text;
}

std::string codeEscape(std::uint32_t code) {
  char text[12];
  std::snprintf(text, sizeof text, "\\u%04X", static_cast<unsigned>(code));
  return text;
}

} // namespace

std::vector<std::string> visibleCharacters(std::string_view text) {
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\t') {
      shown.emplace_back(" ");
      ++i;
    } else if (byte >= 0x20 && byte < 0x7F) {
      shown.emplace_back(1, static_cast<char>(byte));
      ++i;
    } else if (const std::size_t length = utf8Length(text.substr(i));
               length > 0) {
      // The characters that isFormatCharacter lists all take three bytes in UTF-8, so other
      // lengths need no decoding.
      const std::string_view sequence = text.substr(i, length);
      if (length == 3 && isFormatCharacter(codePoint3(sequence)))
        shown.push_back(codeEscape(codePoint3(sequence)));
      else
        shown.emplace_back(sequence);
      i += length;
    } else {
      // Advancing one byte lets valid text right after a broken sequence survive: E2 41 shows as
      // \xE2 and then A. A C1 character becomes two escapes, such as \xC2 and \x9B.
      shown.push_back(byteEscape(byte));
      ++i;
    }
  }
  return shown;
}

std::string visibleText(std::string_view text) {
  std::string shown;
  // A lower bound: no piece is shorter than its source, and escapes are longer.
  shown.reserve(text.size());
  for (const auto &character : visibleCharacters(text))
    shown += character;
  return shown;
}

} // namespace launcher
