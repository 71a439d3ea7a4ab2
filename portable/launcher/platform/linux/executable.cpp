// Linux: the kernel shows the running executable as a link in /proc, and
// its mapping, by any length of path, in /proc/self/maps.
#include "platform/linux/procfs.hpp"
#include "platform/posix/internals.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace launcher::platform::posix {

std::string executableLocation() { return "/proc/self/exe"; }

namespace {

unsigned long long hexValue(std::string_view text) {
  unsigned long long value = 0;
  for (const char c : text) {
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                             : -1;
    if (digit < 0)
      return ~0ull;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value;
}

} // namespace

std::string executableShownPath() {
  // /proc/self/exe leads to the file itself even where its path is too long
  // to be shown as a link; its device and inode find its mapping.
  struct stat self {};
  if (::stat("/proc/self/exe", &self) != 0)
    return {};
  const std::string maps = linux_proc::readProcFile("/proc/self/maps");
  for (const std::string_view line : linux_proc::linesOf(maps)) {
    // address perms offset major:minor inode path
    std::size_t at = 0;
    for (int skipped = 0; skipped < 3; ++skipped)
      (void)linux_proc::nextField(line, at);
    const std::string_view device = linux_proc::nextField(line, at);
    const std::string_view inode = linux_proc::nextField(line, at);
    const std::size_t colon = device.find(':');
    if (colon == std::string_view::npos || inode.empty())
      continue;
    unsigned long long inodeNumber = 0;
    const auto parsed =
        std::from_chars(inode.data(), inode.data() + inode.size(), inodeNumber);
    const bool same =
        hexValue(device.substr(0, colon)) == ::major(self.st_dev) &&
        hexValue(device.substr(colon + 1)) == ::minor(self.st_dev) &&
        parsed.ec == std::errc{} && parsed.ptr == inode.data() + inode.size() &&
        inodeNumber == self.st_ino;
    if (!same)
      continue;
    while (at < line.size() && line[at] == ' ')
      ++at;
    // The kernel writes a line break in a name as \012.
    std::string path;
    const std::string_view shown = line.substr(at);
    for (std::size_t i = 0; i < shown.size(); ++i) {
      if (shown.substr(i, 4) == "\\012") {
        path += '\n';
        i += 3;
      } else {
        path += shown[i];
      }
    }
    return path;
  }
  return {};
}

} // namespace launcher::platform::posix
