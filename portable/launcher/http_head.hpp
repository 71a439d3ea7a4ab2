// The head of an HTTP/1.1 response (status line and header fields), read
// from bytes as they arrive. Pure: no sockets, no <expected>.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace launcher {

// Redirect statuses that are followed: 301, 302, 303, 307, 308.
bool isRedirectStatus(int status);

// The status line and header block of a final response.
struct ResponseHead {
  int status = 0;                      // 100..599
  std::optional<std::string> location; // value of Location, trimmed
  friend bool operator==(const ResponseHead &, const ResponseHead &) = default;
};

struct HeadNeedMore {
  friend bool operator==(const HeadNeedMore &, const HeadNeedMore &) = default;
};
struct HeadMalformed {
  std::string reason;
  friend bool operator==(const HeadMalformed &,
                         const HeadMalformed &) = default;
};
using HeadProgress = std::variant<HeadNeedMore, ResponseHead, HeadMalformed>;

// Reads a response head from bytes as they arrive, in pieces of any size.
//
// - The status line must be "HTTP/1.<digit> <3 digits>" followed by the end
//   of the line or a space and a reason phrase; the code must be 100..599.
//   A first line that can no longer become one is malformed as soon as the
//   bytes show it (garbage fails without waiting for a line end).
// - Lines end with CRLF or a bare LF. A header line is "name: value" with a
//   non-empty name free of white space; a line that begins with a space or
//   tab continues the previous field (obsolete folding). NUL and a stray CR
//   are malformed, and so is more than one Location field.
// - Interim responses (1xx other than 101) are skipped and the next head is
//   read; the final head is done.
// - Not done after kMaxHeadBytes bytes in all (interim heads included) is
//   malformed: the header block is capped at 64 KiB.
//
// The outcome depends only on the bytes, never on how they were split;
// once done or malformed, feed() returns that same outcome and ignores what
// it is given (the body is never looked at).
class ResponseHeadParser {
public:
  static constexpr std::size_t kMaxHeadBytes = 64 * 1024;

  HeadProgress feed(std::string_view bytes);
  const HeadProgress &progress() const { return progress_; }
  // Bytes taken so far, up to and including the blank line once done.
  std::size_t consumed() const { return consumed_; }

private:
  bool takeLine(std::string_view line); // false when the outcome is settled
  bool checkPartialStatusLine();

  HeadProgress progress_ = HeadNeedMore{};
  std::size_t consumed_ = 0;
  std::string line_;    // the incomplete line so far
  bool inHead_ = false; // past the status line of the current head
  int status_ = 0;      // of the current head
  std::optional<std::string> location_;
  bool lastWasLocation_ = false; // for folded continuation lines
  bool haveField_ = false;       // a folded line needs a field before it
};

} // namespace launcher
