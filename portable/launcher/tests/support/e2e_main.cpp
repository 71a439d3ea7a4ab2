// The entry of the end-to-end test program: each process (CTest runs every
// test as one) takes a loopback network of its own before GoogleTest starts,
// so tests that run in parallel never meet each other on the launcher's
// fixed ports, nor the machine's services there.
#include "support/network_namespace.hpp"

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char **argv) {
  // First, while the process has a single thread.
  if (const auto entered = launcher::test::enterOwnNetwork(); !entered)
    std::fprintf(stderr,
                 "end-to-end tests: no network namespace of their own (%s); "
                 "they share the machine's loopback ports and skip where "
                 "those are taken\n",
                 entered.error().text.c_str());
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
