#include "launcher/archive_digest.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace morvena {
namespace {

namespace fs = std::filesystem;

class ArchiveDigestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/archive_digest_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string Write(const std::string& content) {
    const fs::path path = root_ / "update.zip";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path.string();
  }

  fs::path root_;
  Progress progress_;  // draws nothing: standard error is no terminal here
};

// Bytes i % 251: no slice of the file repeats another.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// Wherever the lookup's waits stop the digest, the rest reads on from there.
TEST_F(ArchiveDigestTest, SameDigestWhereverTheSlicesStop) {
  struct Case {
    const char* name;
    std::string content;
    const char* md5;  // RFC 1321's suite, or Python's hashlib for Pattern
  };
  const Case cases[] = {
      {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"1 MiB", Pattern(1 << 20), "8f293a2f6c19b345152f7a49bb4c643c"},
      {"3 MiB and a bit", Pattern((3 << 20) + 12345),
       "9afda3619c6d95cf1736926b6416862c"},
  };
  constexpr int kAll = 1000;
  for (const Case& c : cases) {
    for (int steps : {0, 1, 2, 3, kAll}) {
      SCOPED_TRACE(std::string(c.name) + ", steps " + std::to_string(steps));
      ArchiveDigest digest(Write(c.content));
      int taken = 0;
      while (taken < steps && digest.Step()) ++taken;
      // Once a slice found the end, no later one has more to do.
      if (steps == kAll) {
        EXPECT_FALSE(digest.Step());
      }
      Result<std::string> hex = digest.Finish(progress_);
      ASSERT_TRUE(hex) << hex.error().message;
      EXPECT_EQ(*hex, c.md5);
    }
  }
}

// The run tells what became of the archive only when it asks for the
// digest; the slices before keep the failure to themselves.
TEST_F(ArchiveDigestTest, FailuresAreToldByFinishAlone) {
  const std::string missing = (root_ / "missing.zip").string();
  const std::string folder = (root_ / "folder.zip").string();
  fs::create_directory(folder);
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {missing, "open " + missing + ": no such file or directory"},
      {folder, "read " + folder + ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    for (int steps : {0, 3}) {
      ArchiveDigest digest(c.path);
      for (int i = 0; i < steps; ++i) EXPECT_FALSE(digest.Step());
      Result<std::string> hex = digest.Finish(progress_);
      ASSERT_FALSE(hex);
      EXPECT_EQ(hex.error().message, c.error);
    }
  }
}

// A FIFO without a writer reads as empty at once, in a slice or after.
TEST_F(ArchiveDigestTest, FifoReadsAsEmpty) {
  const std::string fifo = (root_ / "fifo.zip").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (int steps : {0, 1}) {
    ArchiveDigest digest(fifo);
    for (int i = 0; i < steps; ++i) EXPECT_FALSE(digest.Step());
    Result<std::string> hex = digest.Finish(progress_);
    ASSERT_TRUE(hex) << hex.error().message;
    EXPECT_EQ(*hex, "d41d8cd98f00b204e9800998ecf8427e");
  }
}

}  // namespace
}  // namespace morvena
