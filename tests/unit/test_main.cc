// GoogleTest's main, with what CTest needs to tell a skip: a run in which
// nothing failed but a test skipped exits kSkipped, which CTest reports as
// skipped (SKIP_RETURN_CODE); a filter that selects no test at all fails,
// so a misspelt or vanished name cannot pass as an empty run.
#include <gtest/gtest.h>

#include <cstdio>

namespace {
constexpr int kSkipped = 77;
}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (RUN_ALL_TESTS() != 0) return 1;
  const testing::UnitTest& run = *testing::UnitTest::GetInstance();
  if (run.test_to_run_count() == 0) {
    std::fprintf(stderr, "no test matches the filter\n");
    return 1;
  }
  return run.skipped_test_count() > 0 ? kSkipped : 0;
}
