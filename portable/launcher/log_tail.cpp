#include "log_tail.hpp"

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

std::string escaped(unsigned char byte) {
  char text[8];
  std::snprintf(text, sizeof text, "\\x%02X", static_cast<unsigned>(byte));
  return text;
}

} // namespace

std::string visibleLine(std::string_view line, std::size_t width) {
  std::string shown;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < line.size();) {
    if (characters == width) {
      shown += "...";
      break;
    }
    const auto byte = static_cast<unsigned char>(line[i]);
    if (byte == '\t') {
      shown += ' ';
      ++i;
    } else if (byte >= 0x20 && byte < 0x7F) {
      shown += static_cast<char>(byte);
      ++i;
    } else if (const std::size_t length = utf8Length(line.substr(i));
               length > 0) {
      shown.append(line.substr(i, length));
      i += length;
    } else {
      shown += escaped(byte);
      ++i;
    }
    ++characters;
  }
  return shown;
}

std::vector<std::string> lastLines(std::string_view tail, bool partial,
                                   std::size_t maxLines, std::size_t width) {
  std::vector<std::string_view> found;
  std::size_t end = tail.size();
  while (end > 0 && found.size() < maxLines) {
    const std::size_t lineEnd = end;
    const std::size_t breakAt = tail.rfind('\n', end - 1);
    const std::size_t begin =
        breakAt == std::string_view::npos ? 0 : breakAt + 1;
    end = breakAt == std::string_view::npos ? 0 : breakAt;
    std::string_view line = tail.substr(begin, lineEnd - begin);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    const bool cutAtStart = partial && begin == 0;
    if (cutAtStart && !found.empty())
      break;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos)
      continue;
    found.push_back(line);
  }
  std::vector<std::string> lines;
  for (auto line = found.rbegin(); line != found.rend(); ++line)
    lines.push_back(visibleLine(*line, width));
  return lines;
}

} // namespace launcher
