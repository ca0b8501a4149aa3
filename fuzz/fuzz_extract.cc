// Extracts arbitrary bytes as an update archive into a fresh temporary folder
// and checks that nothing appears outside the destination. The destination
// sits a few folders deep, each of which must hold nothing but the next, so
// an escape by one or more ".." lands where it is seen. Also checks that the
// extraction leaves no file descriptor open behind it.
#include <dirent.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "launcher/extract.h"
#include "zip/reader.h"

namespace {

// Archives that record more than this are left to fuzz_zip_reader: the
// reader holds each entry to its recorded size, so the sum of those sizes
// bounds what the extraction writes, and a zip bomb stays cheap here.
constexpr uint64_t kMaxRecordedBytes = 8 << 20;
constexpr int kMaxEntries = 256;

// Should the reader let an entry run past its recorded size, no file may
// grow past this: writes fail with EFBIG instead of filling the disk.
constexpr rlim_t kMaxFileBytes = 64 << 20;

bool SmallEnough(const uint8_t* data, size_t size) {
  morvena::Result<std::unique_ptr<morvena::ZipReader>> reader =
      morvena::ZipReader::Open(morvena::MemoryFile(
          std::string(reinterpret_cast<const char*>(data), size)));
  if (!reader) return true;
  uint64_t recorded = 0;
  morvena::ZipEntry entry;
  for (int entries = 0;; ++entries) {
    morvena::Result<bool> more = (*reader)->NextEntry(&entry);
    if (!more || !*more) return true;
    if (entries == kMaxEntries) return false;
    if (entry.uncompressed_size > kMaxRecordedBytes - recorded) return false;
    recorded += entry.uncompressed_size;
  }
}

// The names in `dir`, without "." and "..".
std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  FUZZ_CHECK(d != nullptr);
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

int OpenDescriptors() { return static_cast<int>(List("/proc/self/fd").size()); }

int RemoveOne(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path);
}

void CheckHoldsOnly(const std::string& dir, const std::string& a,
                    const std::string& b = "") {
  for (const std::string& name : List(dir)) {
    if (name == a || (!b.empty() && name == b)) continue;
    std::fprintf(stderr, "stray entry %s/%s\n", dir.c_str(), name.c_str());
    FUZZ_CHECK(!"the extraction wrote outside its destination");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  umask(022);
  rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur > kMaxFileBytes) {
    limit.rlim_cur = kMaxFileBytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // libFuzzer installs its own handler, which ends the run; a write past the
  // limit should fail with EFBIG instead. Set here, after libFuzzer's setup.
  signal(SIGXFSZ, SIG_IGN);
  if (!SmallEnough(data, size)) return 0;

  const char* tmp = getenv("TMPDIR");
  std::string root =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_extract.XXXXXX";
  FUZZ_CHECK(mkdtemp(root.data()) != nullptr);
  const std::string archive = root + "/update.zip";
  const std::string dest = root + "/a/b/out";
  FUZZ_CHECK(mkdir((root + "/a").c_str(), 0777) == 0);
  FUZZ_CHECK(mkdir((root + "/a/b").c_str(), 0777) == 0);

  FILE* f = std::fopen(archive.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
  FUZZ_CHECK(std::fclose(f) == 0);

  const int descriptors = OpenDescriptors();
  (void)morvena::unzip(archive, dest);
  FUZZ_CHECK(OpenDescriptors() == descriptors);

  struct stat st;
  FUZZ_CHECK(stat(archive.c_str(), &st) == 0 && size_t(st.st_size) == size);
  CheckHoldsOnly(root, "update.zip", "a");
  CheckHoldsOnly(root + "/a", "b");
  CheckHoldsOnly(root + "/a/b", "out");

  FUZZ_CHECK(nftw(root.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS) == 0);
  return 0;
}
