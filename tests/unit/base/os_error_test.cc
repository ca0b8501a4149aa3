#include "base/os_error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace morvena {
namespace {

TEST(OsErrorTest, OperationPathAndLowerCasedSystemText) {
  struct Case {
    const char* op;
    const char* path;
    int err;
    const char* want;
  };
  const Case cases[] = {
      {"open", "/a/b", ENOENT, "open /a/b: no such file or directory"},
      {"mkdir", "x/y", ENOTDIR, "mkdir x/y: not a directory"},
      {"open", "dir", EISDIR, "open dir: is a directory"},
      {"write", "f", ENOSPC, "write f: no space left on device"},
      {"open", "f", EMFILE, "open f: too many open files"},
      {"readlink", "/proc/self/exe", EACCES,
       "readlink /proc/self/exe: permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(OsError(c.op, c.path, c.err).message, c.want);
  }
}

}  // namespace
}  // namespace morvena
