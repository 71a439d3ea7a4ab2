// Paths and the runtime layout on POSIX systems.
#include "platform.hpp"

#include <sys/utsname.h>

namespace launcher::platform {

const char kPathSeparator = '/';

RuntimeLayout nativeLayout() {
  utsname name{};
  if (::uname(&name) != 0)
    return posixLayout("x86_64");
  return posixLayout(name.machine);
}

} // namespace launcher::platform
