#include "http_head.hpp"

#include "ascii.hpp"

namespace launcher {

namespace {

using ascii::equalsIgnoreCase;
using ascii::isAlpha;
using ascii::isDigit;

bool isWhite(char c) { return c == ' ' || c == '\t'; }

constexpr std::string_view kMalformedStatusLine =
    "malformed status line (expected \"HTTP/1.x NNN ...\")";

// RFC 9110 token characters (field names).
bool isTokenChar(char c) {
  return isAlpha(c) || isDigit(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trimWhite(std::string_view s) {
  while (!s.empty() && isWhite(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && isWhite(s.back()))
    s.remove_suffix(1);
  return s;
}

// Where the status line of a head is wrong as far as the bytes so far show:
// position i of "HTTP/1.x NNN" must hold expected, '#' standing for a digit.
bool statusLinePrefixFits(std::string_view line) {
  static constexpr std::string_view kPattern = "HTTP/1.# ###";
  for (std::size_t i = 0; i < line.size() && i < kPattern.size(); ++i) {
    const char want = kPattern[i];
    if (want == '#' ? !isDigit(line[i]) : line[i] != want)
      return false;
  }
  // The code's first digit: 100..599.
  if (line.size() > 9 && (line[9] < '1' || line[9] > '5'))
    return false;
  // After the code: the end of the line or a space.
  if (line.size() > 12 && line[12] != ' ' && line[12] != '\r')
    return false;
  return true;
}

// The code of a complete status line (trailing CR removed), or nothing.
std::optional<int> parseStatusLine(std::string_view line) {
  if (line.size() < 12 || !statusLinePrefixFits(line))
    return std::nullopt;
  if (line.size() > 12 && line[12] != ' ')
    return std::nullopt;
  for (const char c : line.substr(12)) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f)
      return std::nullopt;
  }
  return (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
}

} // namespace

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

HeadProgress ResponseHeadParser::feed(std::string_view bytes) {
  while (!bytes.empty() && std::holds_alternative<HeadNeedMore>(progress_)) {
    // Never look past the cap: the outcome must not depend on how the bytes
    // were split.
    const auto piece = bytes.substr(0, kMaxHeadBytes - consumed_);
    const auto newline = piece.find('\n');
    if (newline == std::string_view::npos) {
      line_.append(piece);
      consumed_ += piece.size();
      bytes.remove_prefix(piece.size());
      if (!checkPartialStatusLine())
        break;
    } else {
      line_.append(piece.substr(0, newline));
      consumed_ += newline + 1;
      bytes.remove_prefix(newline + 1);
      const std::string line = std::move(line_);
      line_.clear();
      if (!takeLine(line))
        break;
    }
    if (consumed_ == kMaxHeadBytes)
      progress_ = HeadMalformed{"response head over 64 KiB"};
  }
  return progress_;
}

bool ResponseHeadParser::checkPartialStatusLine() {
  if (inHead_ || statusLinePrefixFits(line_))
    return true;
  progress_ = HeadMalformed{std::string(kMalformedStatusLine)};
  return false;
}

bool ResponseHeadParser::takeLine(std::string_view line) {
  if (line.ends_with('\r'))
    line.remove_suffix(1);

  if (!inHead_) {
    const auto status = parseStatusLine(line);
    if (!status) {
      progress_ = HeadMalformed{std::string(kMalformedStatusLine)};
      return false;
    }
    inHead_ = true;
    status_ = *status;
    location_.reset();
    haveField_ = false;
    lastWasLocation_ = false;
    return true;
  }

  if (line.find('\r') != std::string_view::npos) {
    progress_ = HeadMalformed{"stray CR in a header line"};
    return false;
  }
  if (line.find('\0') != std::string_view::npos) {
    progress_ = HeadMalformed{"NUL in a header line"};
    return false;
  }

  if (line.empty()) {
    // The end of the head. Interim responses (1xx but 101) come before the
    // final one on the same connection.
    if (status_ < 200 && status_ != 101) {
      inHead_ = false;
      return true;
    }
    progress_ = ResponseHead{status_, location_};
    return false;
  }

  if (isWhite(line.front())) {
    // Obsolete line folding: the line continues the previous field.
    if (!haveField_) {
      progress_ = HeadMalformed{"continuation line without a field"};
      return false;
    }
    if (lastWasLocation_) {
      const auto more = trimWhite(line);
      if (!more.empty()) {
        if (!location_->empty())
          *location_ += ' ';
        *location_ += more;
      }
    }
    return true;
  }

  const auto colon = line.find(':');
  if (colon == std::string_view::npos) {
    progress_ = HeadMalformed{"header line without a colon"};
    return false;
  }
  const auto name = line.substr(0, colon);
  bool nameOk = !name.empty();
  for (const char c : name)
    nameOk = nameOk && isTokenChar(c);
  if (!nameOk) {
    progress_ = HeadMalformed{"malformed header name"};
    return false;
  }
  haveField_ = true;
  lastWasLocation_ = equalsIgnoreCase(name, "location");
  if (lastWasLocation_) {
    if (location_) {
      progress_ = HeadMalformed{"more than one Location field"};
      return false;
    }
    location_ = std::string(trimWhite(line.substr(colon + 1)));
  }
  return true;
}

} // namespace launcher
