/*
 * Runs unzip on real archives in a temporary folder and checks both the error text and what is
 * left on disk. The fixture keeps two paths, root_ for the whole scratch folder and dest_ for the
 * install folder inside it, and Extract builds an archive from test entries, writes it into root_
 * and unpacks it into dest_. A table of cases covers naming rules, entry kinds and refusals;
 * separate tests cover file modes, the umask, FIFOs, bad archives and the open file limit. Error
 * messages are compared whole, so their wording is part of what is tested. Tests that change a
 * setting of the whole process put it back before they check results.
 */
#include "launcher/extract.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zip/test_writer.h"

namespace morvena {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using ziptest::BuildZip;
using ziptest::DeflatedEntry;
using ziptest::DirectoryEntry;
using ziptest::StoredEntry;
using ziptest::TestEntry;

// The Unix mode sits in the upper 16 bits of the external attributes. 0040755 is 0x41ED, which
// gives 0x41ED0000, so the low DOS bit 0x10 stays clear and the cases can tell which half was
// read.
constexpr uint32_t kUnixDir = 0040755u << 16;
constexpr uint32_t kUnixLink = 0120777u << 16;

// Works on its own copy of the entry, so it can wrap a builder call right inside the table. The
// creator decides how the attributes are read: the cases expect 0, 11 and 14 to go by the 0x10
// bit, 3 and 19 by the Unix mode, and 10 by neither.
TestEntry WithCreator(TestEntry e, uint8_t creator, uint32_t attributes) {
  e.creator = creator;
  e.external_attributes = attributes;
  return e;
}

// Parent folders come first because an ofstream does not create them. Opening truncates, so an
// existing file holds just the new content afterwards.
void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened reads as "", the same as an empty one, so a caller expecting empty
// content must check separately that the file exists.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each search starts again from the beginning of the text, so `from` must not be empty and `to`
// must not contain it, or the loop would not end. Embedded NUL bytes survive, which the cases with
// NUL in their names rely on.
std::string Replace(std::string text, const std::string& from,
                    const std::string& to) {
  for (size_t at; (at = text.find(from)) != std::string::npos;) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A fresh folder holding an install folder "app" and, beside it, the archive.
class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/extract_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dest_ = root_ / "app";
    fs::create_directory(dest_);
  }
  void TearDown() override {
    // The error_code overload reports a failed removal through `ec` instead of throwing out of the
    // cleanup.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Returns the error text, "" on success.
  std::string Extract(const std::vector<TestEntry>& entries) {
    // The archive lies beside the install folder, not in it, so it cannot show up among the
    // extracted files. A second call in the same test overwrites it.
    const std::string archive = (root_ / "update.zip").string();
    EXPECT_TRUE(ziptest::WriteZipFile(archive, BuildZip(entries)));
    Result<void> done = unzip(archive, dest_.string());
    return done ? "" : done.error().message;
  }

  fs::path root_;
  // Not fixed to "app": a test may point it at another folder under root_, and TearDown still
  // removes that one.
  fs::path dest_;
};

// Each case lays out files in the install folder, extracts, and compares
// the folder's files afterwards. A path ending in "/" is a directory.
struct Case {
  const char* name;
  // Order matters, since the first entry decides what is stripped: with "pkg/a.txt" first, "pkg/"
  // is dropped from names, while with "readme.txt" first, "pkg/x" stays whole.
  std::vector<TestEntry> entries;
  std::vector<std::pair<std::string, std::string>> before;
  std::string error;  // "{dest}" stands for the install folder.
  // Only the listed paths are checked; an unexpected extra file goes unnoticed unless `absent`
  // names it.
  std::vector<std::pair<std::string, std::string>> after;
  // Relative to the install folder like the other paths, so "../x" looks beside it, where an
  // escaping entry would have landed.
  std::vector<std::string> absent;
};

// One test for the whole table. A case that expects an error also lists what must remain: entries
// before the failing one stay written, and those after it are not reached.
TEST_F(ExtractTest, Cases) {
  const std::vector<Case> cases = {
      {"top folder stripped",
       {DirectoryEntry("pkg/"), StoredEntry("pkg/a.txt", "a"),
        DeflatedEntry("pkg/bin/b", std::string(5000, 'b'))},
       {{"kept.txt", "mine"}},
       "",
       {{"a.txt", "a"},
        {"bin/b", std::string(5000, 'b')},
        {"kept.txt", "mine"}},
       {"pkg"}},
      {"first entry at the top level keeps every name whole",
       {StoredEntry("readme.txt", "r"), StoredEntry("pkg/x", "x")},
       {},
       "",
       {{"readme.txt", "r"}, {"pkg/x", "x"}},
       {"x"}},
      {"names beginning with a slash lose only the slash",
       {StoredEntry("/pkg/bin/x", "x")},
       {},
       "",
       {{"pkg/bin/x", "x"}},
       {"bin"}},
      {"a name outside the top folder is used whole",
       {StoredEntry("pkg/a", "a"), StoredEntry("other/x", "x")},
       {},
       "",
       {{"a", "a"}, {"other/x", "x"}},
       {}},
      {"escaping entry refused, earlier entries kept",
       {StoredEntry("pkg/a", "a"), StoredEntry("pkg/../../x", "evil"),
        StoredEntry("pkg/b", "b")},
       {},
       "illegal file path in zip archive: pkg/../../x",
       {{"a", "a"}},
       {"b", "../x"}},
      {"backslashes are ordinary characters",
       {StoredEntry("pkg/a", "a"), StoredEntry("pkg/..\\..\\x", "x")},
       {},
       "",
       {{"..\\..\\x", "x"}},
       {}},
      {"start.sh left alone at any depth",
       {StoredEntry("pkg/start.sh", "new"),
        StoredEntry("pkg/bin/start.sh", "new"),
        StoredEntry("pkg/lib/start.sh", "new")},
       {{"start.sh", "old"}, {"bin/start.sh", "old too"}},
       "",
       {{"start.sh", "old"}, {"bin/start.sh", "old too"}},
       {"lib/start.sh"}},
      {"launcher names written beside the running ones",
       {StoredEntry("pkg/morvena-launcher", "new"),
        StoredEntry("pkg/morvena-launcher-arm64", "arm"),
        StoredEntry("pkg/bin/tulvix-launcher", "t"),
        StoredEntry("pkg/tulvix-launcher-arm64", "ta"),
        StoredEntry("pkg/Morvena-Launcher", "case"),
        StoredEntry("pkg/morvena-launcher.sh", "sh")},
       {{"morvena-launcher", "running"}, {"morvena-launcher-arm64", "old"}},
       "",
       {{"morvena-launcher", "running"},
        {"morvena-launcher.updated", "new"},
        {"morvena-launcher-arm64", "old"},
        {"morvena-launcher-arm64.updated", "arm"},
        {"bin/tulvix-launcher.updated", "t"},
        {"tulvix-launcher-arm64.updated", "ta"},
        {"Morvena-Launcher", "case"},
        {"morvena-launcher.sh", "sh"}},
       {"bin/tulvix-launcher", "Morvena-Launcher.updated"}},
      {"an earlier .updated file is rewritten only by its launcher name",
       {StoredEntry("pkg/morvena-launcher", "newer")},
       {{"morvena-launcher.updated", "old"},
        {"tulvix-launcher.updated", "old"}},
       "",
       {{"morvena-launcher.updated", "newer"},
        {"tulvix-launcher.updated", "old"}},
       {}},
      {"the later of two entries on one target wins",
       {StoredEntry("pkg/a", "first"), DeflatedEntry("pkg/./a", "second")},
       {},
       "",
       {{"a", "second"}},
       {}},
      {"empty archive writes nothing", {}, {}, "", {}, {"pkg"}},
      {"file onto a directory",
       {StoredEntry("pkg/a", "x"), StoredEntry("pkg/b", "x")},
       {{"a/", ""}},
       "open {dest}/a: is a directory",
       {{"a/", ""}},
       {"b"}},
      {"directory entry onto a file is passed over, the file below is not",
       {DirectoryEntry("pkg/"), DirectoryEntry("pkg/d/"),
        StoredEntry("pkg/d/x", "x")},
       {{"d", "file"}},
       "mkdir {dest}/d: not a directory",
       {{"d", "file"}},
       {}},
      {"a file in the way names itself, not the target",
       {StoredEntry("pkg/d/e/f/x", "x")},
       {{"d/e", "file"}},
       "mkdir {dest}/d/e: not a directory",
       {{"d/e", "file"}},
       {}},
      {"symbolic link entries become files holding the target text",
       {WithCreator(StoredEntry("pkg/link", "../../etc/passwd"), 3, kUnixLink)},
       {},
       "",
       {{"link", "../../etc/passwd"}},
       {}},
      {"directories by the creator's attributes",
       {WithCreator(StoredEntry("pkg/dos", ""), 0, 0x10),
        WithCreator(StoredEntry("pkg/ntfs", ""), 11, 0x10),
        WithCreator(StoredEntry("pkg/vfat", ""), 14, 0x10),
        WithCreator(StoredEntry("pkg/unix", ""), 3, kUnixDir),
        WithCreator(StoredEntry("pkg/osx", ""), 19, kUnixDir),
        WithCreator(StoredEntry("pkg/unix-dos-bit", ""), 3, 0x10),
        WithCreator(StoredEntry("pkg/dos-unix-mode", ""), 0, kUnixDir),
        WithCreator(StoredEntry("pkg/other", ""), 10, 0x10 | kUnixDir)},
       {},
       "",
       {{"dos/", ""},
        {"ntfs/", ""},
        {"vfat/", ""},
        {"unix/", ""},
        {"osx/", ""},
        {"unix-dos-bit", ""},
        {"dos-unix-mode", ""},
        {"other", ""}},
       {}},
      {"unsupported method leaves the target untouched, its folder made",
       {[] {
         TestEntry e = StoredEntry("pkg/sub/a", "data");
         // Changed after the entry is built, so the method is all that is wrong with it. The
         // expected "sub/" without "sub/a" shows that the parent folder is made before the method
         // is refused, and the target is not opened by then.
         e.method = 12;
         return e;
       }()},
       {},
       "zip: unsupported compression algorithm",
       {{"sub/", ""}},
       {"sub/a"}},
      {"recorded CRC-32 of 0 without a descriptor is not checked",
       {[] {
         TestEntry e = StoredEntry("pkg/c", "hello");
         e.crc32 = 0;
         // Five bytes like "hello", so the length gives nothing away and only a checksum
         // comparison could object. With 0 recorded there is none, and "HELLO" is written.
         e.raw_data = "HELLO";
         return e;
       }()},
       {},
       "",
       {{"c", "HELLO"}},
       {}},
      {"checksum error after all data was written",
       {StoredEntry("pkg/a", "a"),
        [] {
          TestEntry e = DeflatedEntry("pkg/c", "hello");
          // Not the checksum of "hello". The mismatch shows only once the data has been read to
          // its end, by which time "old content" is already overwritten, and it is not brought
          // back.
          e.crc32 = 12345;
          return e;
        }()},
       {{"c", "old content"}},
       "zip: checksum error",
       {{"a", "a"}, {"c", "hello"}},
       {}},
      // A NUL byte ends a C string: the name must not reach the system cut
      // short, where the rules checked the whole name.
      {"NUL in a file name",
       {StoredEntry("pkg/a", "a"), StoredEntry("pkg/nul\0.txt"s, "x"),
        StoredEntry("pkg/b", "b")},
       {},
       "open {dest}/nul\0.txt: invalid argument"s,
       {{"a", "a"}},
       {"nul", "b"}},
      {"NUL in a folder part",
       {StoredEntry("pkg/d\0x/f"s, "x")},
       {},
       "mkdir {dest}/d\0x: invalid argument"s,
       {},
       {"d"}},
      {"NUL in a directory entry is passed over",
       {DirectoryEntry("pkg/d\0x/"s), StoredEntry("pkg/after", "a")},
       {},
       "",
       {{"after", "a"}},
       {"d"}},
      {"NUL after start.sh does not reach start.sh",
       {StoredEntry("pkg/start.sh\0x"s, "new")},
       {{"start.sh", "old"}},
       "open {dest}/start.sh\0x: invalid argument"s,
       {{"start.sh", "old"}},
       {}},
      {"NUL after a launcher name does not reach the launcher",
       {StoredEntry("pkg/morvena-launcher-arm64\0x"s, "new")},
       {{"morvena-launcher-arm64", "old"}},
       "open {dest}/morvena-launcher-arm64\0x: invalid argument"s,
       {{"morvena-launcher-arm64", "old"}},
       {"morvena-launcher-arm64.updated"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework sets up once per test, not per case. Renewing the folder here keeps files of
    // one case from satisfying or breaking the next; the framework's own TearDown removes the last
    // one.
    TearDown();
    SetUp();
    for (const auto& [path, content] : c.before) {
      if (path.ends_with('/')) {
        fs::create_directories(dest_ / path);
      } else {
        WriteFile(dest_ / path, content);
      }
    }
    // The folder's name is random, so the placeholder can be filled in only now. An expected ""
    // means that the extraction must succeed.
    EXPECT_EQ(Extract(c.entries), Replace(c.error, "{dest}", dest_.string()));
    for (const auto& [path, content] : c.after) {
      SCOPED_TRACE(path);
      if (path.ends_with('/')) {
        EXPECT_TRUE(fs::is_directory(dest_ / path));
      } else {
        // Checked before the content because ReadFile gives "" for a missing file too, which would
        // let cases such as "other" pass with nothing written.
        EXPECT_TRUE(fs::is_regular_file(dest_ / path));
        EXPECT_EQ(ReadFile(dest_ / path), content);
      }
    }
    for (const std::string& path : c.absent) {
      SCOPED_TRACE(path);
      // symlink_status does not follow links, so even a dangling link left at the path counts as
      // present and fails the check.
      EXPECT_FALSE(fs::exists(fs::symlink_status(dest_ / path)));
    }
  }
}

// Both results follow from writing into what already stands at the target instead of replacing it:
// the file keeps its 0755, and the link stays a link while its target takes the data.
TEST_F(ExtractTest, ExistingFileKeepsItsModeAndLinksAreFollowed) {
  // Longer than the "new" that replaces it, so a write that did not truncate would show as "new
  // old old".
  WriteFile(dest_ / "tool", "old old old");
  fs::permissions(dest_ / "tool", fs::perms(0755));
  WriteFile(root_ / "outside-target", "old");
  fs::create_symlink(root_ / "outside-target", dest_ / "link");

  EXPECT_EQ(Extract({StoredEntry("pkg/tool", "new"),
                     StoredEntry("pkg/link", "through the link")}),
            "");
  EXPECT_EQ(ReadFile(dest_ / "tool"), "new");
  EXPECT_EQ(fs::status(dest_ / "tool").permissions(), fs::perms(0755));
  EXPECT_TRUE(fs::is_symlink(dest_ / "link"));
  EXPECT_EQ(ReadFile(root_ / "outside-target"), "through the link");
}

TEST_F(ExtractTest, NewFilesAndFoldersFollowTheUmask) {
  // The umask belongs to the whole process, so it is restored right after the extraction, and the
  // expectation between the two calls is one that does not leave the test early.
  mode_t old = umask(027);
  EXPECT_EQ(Extract({StoredEntry("pkg/d/f", "x")}), "");
  umask(old);
  // Under 027 the group loses write permission and others lose everything, which leaves 0750 for
  // the folder and 0640 for the file.
  EXPECT_EQ(fs::status(dest_ / "d").permissions(), fs::perms(0750));
  EXPECT_EQ(fs::status(dest_ / "d/f").permissions(), fs::perms(0640));
}

// Once "pkg/" is stripped, the top entry stands for the install folder itself, whose last part is
// here a launcher name. The rule that diverts launcher names to ".updated" must not apply to it,
// or a "morvena-launcher.updated" would appear beside the folder.
TEST_F(ExtractTest, TopFolderMapsToAnInstallFolderNamedLikeTheLauncher) {
  dest_ = root_ / "morvena-launcher";
  fs::create_directory(dest_);
  EXPECT_EQ(Extract({DirectoryEntry("pkg/"), StoredEntry("pkg/a", "a")}), "");
  EXPECT_EQ(ReadFile(dest_ / "a"), "a");
  EXPECT_FALSE(fs::exists(root_ / "morvena-launcher.updated"));
}

// Nothing standing in the folder may hold the run: a FIFO at a target fails
// once its buffer is full, and a FIFO as the archive reads as empty.
TEST_F(ExtractTest, FifosFailInsteadOfWaiting) {
  ASSERT_EQ(mkfifo((dest_ / "fifo").c_str(), 0644), 0);
  // 1 MiB is far more than a Linux pipe holds by default (64 KiB), and nobody reads from this one,
  // so the write cannot complete. The failure comes from "write", which means that opening the
  // FIFO did not wait for a reader either.
  EXPECT_EQ(Extract({StoredEntry("pkg/fifo", std::string(1 << 20, 'x')),
                     StoredEntry("pkg/after", "a")}),
            "write " + (dest_ / "fifo").string() +
                ": resource temporarily unavailable");
  EXPECT_FALSE(fs::exists(dest_ / "after"));

  // An archive of no bytes is refused, unlike the table's empty archive, which is a well-formed
  // zip without entries.
  ASSERT_EQ(mkfifo((root_ / "fifo.zip").c_str(), 0644), 0);
  Result<void> done = unzip((root_ / "fifo.zip").string(), dest_.string());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "zip: not a valid zip file");
}

// Calls unzip directly, since Extract would create the archive first.
TEST_F(ExtractTest, MissingArchive) {
  Result<void> done = unzip((root_ / "none.zip").string(), dest_.string());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "open " + (root_ / "none.zip").string() +
                                      ": no such file or directory");
}

TEST_F(ExtractTest, NotAZipArchiveWritesNothing) {
  WriteFile(root_ / "update.zip", "this is not a zip archive at all");
  Result<void> done = unzip((root_ / "update.zip").string(), dest_.string());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "zip: not a valid zip file");
  // SetUp leaves the folder empty, so anything found here would have come from the failed run.
  EXPECT_TRUE(fs::is_empty(dest_));
}

// With 300 entries and at most 64 descriptors, extraction succeeds only if written files are
// closed along the way and not held until the end.
TEST_F(ExtractTest, ManyMoreFilesThanOpenFileLimit) {
  rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Only the soft limit is lowered; the hard one stays, so the old value can be set again without
  // privileges.
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<TestEntry> entries;
  for (int i = 0; i < 300; ++i) {
    entries.push_back(DeflatedEntry("pkg/f" + std::to_string(i), "data"));
  }
  std::string error = Extract(entries);
  // Restored before the expectations, so that reading the result and the tests that follow run
  // under the usual limit.
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(error, "");
  // The last entry of the archive, so its content shows that the run got all the way through.
  EXPECT_EQ(ReadFile(dest_ / "f299"), "data");
}

}  // namespace
}  // namespace morvena
