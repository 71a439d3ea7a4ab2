// The check of the fuzz targets: a failed one aborts, which libFuzzer
// reports with the input that made it fail.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                  \
  do {                                                                         \
    if (!(condition)) {                                                        \
      std::fprintf(stderr, "check failed at %s:%d: %s\n", __FILE__, __LINE__,  \
                   #condition);                                                \
      std::abort();                                                            \
    }                                                                          \
  } while (false)
