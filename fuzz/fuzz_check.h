// FUZZ_CHECK for the properties the fuzz targets assert: a failed one prints
// the condition and aborts, so libFuzzer keeps the input as a crash and the
// corpus replay fails its test.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                       \
  do {                                                                         \
    if (!(cond)) {                                                             \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, \
                   #cond);                                                     \
      std::abort();                                                            \
    }                                                                          \
  } while (0)
