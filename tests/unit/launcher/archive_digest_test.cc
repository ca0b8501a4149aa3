#include "launcher/archive_digest.h"

#include <fcntl.h>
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

  std::string Write(const std::string& content,
                    const std::string& name = "update.zip") {
    const fs::path path = root_ / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path.string();
  }

  // The digest of `content`, read whole from a file of its own.
  std::string DigestOf(const std::string& content) {
    ArchiveDigest digest(Write(content, "reference.zip"));
    Result<std::string> hex = digest.Finish(progress_);
    EXPECT_TRUE(hex);
    return hex.value_or("");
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

// What the archive's file holds, read through what TakeArchive hands on.
std::string ReadAll(RandomAccessFile& file) {
  std::string bytes(file.Size(), '\0');
  Result<void> read =
      ReadFull(file, 0, bytes.data(), bytes.size(), "ended early");
  EXPECT_TRUE(read) << read.error().message;
  char past;
  Result<size_t> more = file.ReadAt(file.Size(), &past, 1);
  EXPECT_TRUE(more && *more == 0);
  return bytes;
}

// An archive changed while the lookup waited is digested afresh from what
// the name leads to when the digest is asked for, and that file, as read, is
// what the extraction gets: never bytes that were not digested.
TEST_F(ArchiveDigestTest, ChangeBeforeFinishIsReadAfresh) {
  const std::string before = Pattern((1 << 20) + 7);
  std::string after = before;
  after[after.size() / 2] ^= 1;  // same size, one bit apart
  struct Case {
    const char* name;
    // Changes the archive at `path`; returns what it holds afterwards.
    std::string (*change)(const std::string& path, const std::string& after);
  };
  const Case cases[] = {
      {"unchanged", [](const std::string&,
                       const std::string&) { return Pattern((1 << 20) + 7); }},
      {"renamed over",
       [](const std::string& path, const std::string& after) {
         const std::string other = path + ".new";
         std::ofstream(other, std::ios::binary) << after;
         fs::rename(other, path);
         return after;
       }},
      {"written in place, same size",
       [](const std::string& path, const std::string& after) {
         std::ofstream(path, std::ios::binary | std::ios::in) << after;
         // The clock may not have moved since the open: a later time, as
         // any write after it would bear.
         const timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) + 5, 0}};
         EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         return after;
       }},
      {"grown",
       [](const std::string& path, const std::string&) {
         std::ofstream(path, std::ios::binary | std::ios::app) << "more";
         return Pattern((1 << 20) + 7) + "more";
       }},
  };
  for (const Case& c : cases) {
    for (int steps : {0, 3, 1000}) {
      SCOPED_TRACE(std::string(c.name) + ", steps " + std::to_string(steps));
      const std::string path = Write(before);
      ArchiveDigest digest(path);
      for (int i = 0; i < steps && digest.Step(); ++i) {
      }
      const std::string now = c.change(path, after);
      Result<std::string> hex = digest.Finish(progress_);
      ASSERT_TRUE(hex) << hex.error().message;
      EXPECT_EQ(*hex, DigestOf(now));
      std::unique_ptr<RandomAccessFile> archive = digest.TakeArchive();
      EXPECT_EQ(ReadAll(*archive), now);
    }
  }
}

// The name opened again fails as the first open would have; one whose first
// open failed is opened again.
TEST_F(ArchiveDigestTest, NameGoneOrBackBeforeFinish) {
  const std::string path = (root_ / "update.zip").string();
  {
    Write("abc");
    ArchiveDigest digest(path);
    EXPECT_TRUE(digest.Step());
    fs::remove(path);
    Result<std::string> hex = digest.Finish(progress_);
    ASSERT_FALSE(hex);
    EXPECT_EQ(hex.error().message,
              "open " + path + ": no such file or directory");
  }
  {
    ArchiveDigest digest(path);
    EXPECT_FALSE(digest.Step());
    Write("abc");
    Result<std::string> hex = digest.Finish(progress_);
    ASSERT_TRUE(hex) << hex.error().message;
    EXPECT_EQ(*hex, "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(ReadAll(*digest.TakeArchive()), "abc");
  }
}

// What grows after the digest is final is not read by the extraction.
TEST_F(ArchiveDigestTest, ArchiveHandedOnEndsWhereTheDigestDid) {
  const std::string path = Write("abc");
  ArchiveDigest digest(path);
  ASSERT_TRUE(digest.Finish(progress_));
  std::ofstream(path, std::ios::binary | std::ios::app) << "def";
  EXPECT_EQ(ReadAll(*digest.TakeArchive()), "abc");
}

}  // namespace
}  // namespace morvena
