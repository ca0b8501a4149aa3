/*
 * Table-driven checks of the launcher's path functions, which work on the text alone: the paths
 * are made up, and no test creates them. Normalized paths are the common ground. NormalizePath
 * makes them, JoinPath's expected results have that form, and BaseName, DirName and IsWithin are
 * given inputs already in it.
 */
#include "launcher/paths.h"

#include <gtest/gtest.h>

namespace morvena {
namespace {

TEST(PathsTest, Normalize) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b/c", "a/b/c"},
      {"a//b///c/", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {"../a/..", ".."},
      {"/..", "/"},
      {"/../../a/..", "/"},
      {"/a/b/../../..", "/"},
      {"/pkg/bin/x", "/pkg/bin/x"},
      {"a\\..\\b", "a\\..\\b"},
      {"a/..\\b", "a/..\\b"},
      {"..a/b..", "..a/b.."},
      {"...", "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizePath(c.in), c.want);
    // Normalizing a result again must leave it alone: "a/../.." becomes "..", and ".." has to stay
    // "..".
    EXPECT_EQ(NormalizePath(NormalizePath(c.in)), c.want);
  }
}

TEST(PathsTest, JoinKeepsEveryEntryBelowAnAbsoluteBase) {
  struct Case {
    const char* base;
    const char* rel;
    const char* want;
  };
  const Case cases[] = {
      {"/app", "bin/x", "/app/bin/x"},
      {"/app", "", "/app"},
      {"", "a/b", "a/b"},
      {"", "", ""},
      {"/app", "/pkg/x", "/app/pkg/x"},
      {"/app", "../x", "/x"},
      {"/app", "a/../../x", "/x"},
      {"/app", "a/../b/", "/app/b"},
      {"/", "../../etc/passwd", "/etc/passwd"},
      {"rel", "../../x", "../x"},
      {"/app", "..\\x", "/app/..\\x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.rel);
    // An absolute `rel` is appended, not taken in place of the base, and ".." is resolved after
    // joining: "/app" with "a/../../x" gives "/x".
    EXPECT_EQ(JoinPath(c.base, c.rel), c.want);
  }
}

TEST(PathsTest, BaseAndDirName) {
  struct Case {
    const char* clean;
    const char* base;
    const char* dir;
  };
  const Case cases[] = {
      {"/", "/", "/"},
      {"/a", "a", "/"},
      {"/a/b", "b", "/a"},
      {"a", "a", "."},
      {"a/b", "b", "a"},
      {".", ".", "."},
      {"/app/morvena-launcher", "morvena-launcher", "/app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clean);
    EXPECT_EQ(BaseName(c.clean), c.base);
    // The result is never empty: "/a" has the parent "/", and a bare "a" has ".".
    EXPECT_EQ(DirName(c.clean), c.dir);
  }
}

TEST(PathsTest, IsWithin) {
  struct Case {
    const char* path;
    const char* dest;
    bool want;
  };
  const Case cases[] = {
      {"/app", "/app", true},     {"/app/x", "/app", true},
      {"/app/a/b", "/app", true}, {"/apple", "/app", false},
      {"/x", "/app", false},      {"/", "/app", false},
      {"/x", "/", true},          {"/", "/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.dest);
    // A prefix counts only up to a separator, so "/apple" is not in "/app"; the root, itself a
    // separator, holds "/x".
    EXPECT_EQ(IsWithin(c.path, c.dest), c.want);
  }
}

}  // namespace
}  // namespace morvena
