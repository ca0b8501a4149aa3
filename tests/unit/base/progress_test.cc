#include "base/progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace morvena {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(PercentDoneTest, WholePercentOfTheTotal) {
  struct Case {
    uint64_t done;
    uint64_t total;
    unsigned want;
  };
  const Case cases[] = {
      {0, 0, 100},  // an empty stage is complete
      {5, 0, 100},
      {0, 200, 0},
      {1, 200, 0},
      {199, 200, 99},
      {200, 200, 100},
      {kMax / 2, kMax, 49},
      // Short of the total, rounding never makes it 100.
      {kMax - 1, kMax, 99},
      // More done than the total: the archive grew while it was read.
      {201, 200, 100},
      {kMax, 1, 100},
      {kMax, kMax - 1, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.done << " of " << c.total);
    EXPECT_EQ(PercentDone(c.done, c.total), c.want);
  }
}

}  // namespace
}  // namespace morvena
