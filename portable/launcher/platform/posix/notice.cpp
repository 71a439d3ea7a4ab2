// Notices for a user who may have no console to read.
#include "platform.hpp"

#include <cerrno>
#include <unistd.h>

namespace launcher::platform {

// Standard error is the place on POSIX: a launcher started from a file
// manager without a terminal has nobody to show it to either way.
void showNotice(const std::string &text) {
  const std::string line = text + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n =
        ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    done += static_cast<std::size_t>(n);
  }
}

} // namespace launcher::platform
