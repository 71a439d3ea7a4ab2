// Whether this machine lets a test process take a network namespace of its
// own: run at configure time (try_run), built with the tests' own flags, so
// that a sanitizer runtime that objects is seen there too. Exit status 0:
// yes.
#include "support/network_namespace.hpp"

#include <cstdio>

int main() {
  const auto entered = launcher::test::enterOwnNetwork();
  if (!entered) {
    std::printf("%s\n", entered.error().text.c_str());
    return 1;
  }
  return 0;
}
