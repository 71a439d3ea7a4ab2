// The environment and the immediate end of the process.
#include "platform.hpp"

#include <unistd.h>

extern char **environ;

namespace launcher::platform {

const NameCase kEnvironmentNameCase = NameCase::Sensitive;

std::vector<std::string> environment() {
  std::vector<std::string> env;
  for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    env.emplace_back(*entry);
  return env;
}

void exitNow(int status) { ::_exit(status); }

} // namespace launcher::platform
