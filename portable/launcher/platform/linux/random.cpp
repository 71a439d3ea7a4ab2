// Linux: random bytes from the kernel.
#include "platform/posix/internals.hpp"

#include <cerrno>
#include <sys/random.h>

#include <string>
#include <vector>

namespace launcher::platform::posix {

bool randomBytes(void *buffer, std::size_t size) {
  auto *at = static_cast<unsigned char *>(buffer);
  while (size > 0) {
    const ssize_t got = ::getrandom(at, size, 0);
    // A signal came before any bytes did: at and size still hold, so the same request is repeated.
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return false;
    // The kernel may give fewer bytes than asked; the rest is requested from here on.
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

std::string randomHex(std::size_t size) {
  std::vector<unsigned char> bytes(size);
  // Empty text means failure, so callers must check for it before using the result.
  if (!randomBytes(bytes.data(), size))
    return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : bytes) {
    // High half first: 0x3f becomes "3f", and 6 bytes make 12 digits.
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

} // namespace launcher::platform::posix
