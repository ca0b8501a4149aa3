#include "launcher/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

#include "base/os_error.h"
#include "base/sys_path.h"
#include "launcher/flush.h"
#include "launcher/paths.h"
#include "zip/reader.h"

namespace morvena {
namespace {

constexpr std::string_view kSkippedName = "start.sh";
constexpr std::array<std::string_view, 4> kProtectedNames = {
    "morvena-launcher", "morvena-launcher-arm64", "tulvix-launcher",
    "tulvix-launcher-arm64"};
constexpr size_t kCopyBuffer = 256 << 10;

bool IsProtected(std::string_view name) {
  for (std::string_view p : kProtectedNames) {
    if (name == p) return true;
  }
  return false;
}

// Creates `path` and its missing parents. The error names the element whose
// creation failed, or the one that stands in the way.
Result<void> MakeDirs(const std::string& path) {
  struct stat st;
  if (StatPath(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(OsError("mkdir", path, ENOTDIR));
  }
  std::string parent = DirName(path);
  if (parent != path) {
    if (Result<void> made = MakeDirs(parent); !made) return made;
  }
  if (MkdirPath(path, 0777) != 0) {
    int err = errno;
    // Someone (or a "." / ".." spelling) made it meanwhile: that is fine.
    if (LstatPath(path, &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(OsError("mkdir", path, err));
  }
  return {};
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Adds what reached the file to `*written`, also when it fails part way.
Result<void> WriteAll(int fd, const char* data, size_t n,
                      const std::string& path, uint64_t* written) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError("write", path, errno));
    }
    data += w;
    n -= static_cast<size_t>(w);
    *written += static_cast<uint64_t>(w);
  }
  return {};
}

class Extractor {
 public:
  Extractor(ZipReader& reader, std::string cleanDest, Progress* progress)
      : reader_(reader),
        cleanDest_(std::move(cleanDest)),
        progress_(progress),
        buf_(kCopyBuffer),
        flush_(reader.total_size()) {
    flush_.AddFolder(cleanDest_);
  }

  // Everything written so far reaches the disk.
  Result<void> Flush() { return flush_.Flush(); }

  Result<void> Entry(const ZipEntry& entry, std::string_view rootFolder) {
    std::string_view relPath = entry.name;
    if (relPath.starts_with(rootFolder))
      relPath.remove_prefix(rootFolder.size());
    std::string fpath = JoinPath(cleanDest_, relPath);
    if (!IsWithin(fpath, cleanDest_)) {
      return Fail("illegal file path in zip archive: " + entry.name);
    }
    std::string_view baseName = BaseName(fpath);
    if (baseName == kSkippedName) return {};

    // The running launcher cannot be replaced under its own feet; the new
    // one waits beside it.
    std::string target = fpath;
    if (IsProtected(baseName) && fpath != cleanDest_) {
      target = JoinPath(DirName(fpath), std::string(baseName) + ".updated");
    }

    if (entry.IsDirectory()) {
      // A folder not made is no failure: a file bound for it fails itself.
      (void)EnsureDir(target);
      return {};
    }
    if (Result<void> made = EnsureDir(DirName(target)); !made) return made;
    Result<std::unique_ptr<ZipEntryStream>> stream = reader_.OpenEntry(entry);
    if (!stream) return std::unexpected(stream.error());
    return Copy(**stream, target);
  }

 private:
  // Entries come grouped by folder, so most parents were just made.
  Result<void> EnsureDir(const std::string& dir) {
    if (dir == lastDir_) return {};
    if (Result<void> made = MakeDirs(dir); !made) return made;
    lastDir_ = dir;
    return {};
  }

  // The file is closed as soon as its data is in, so archives with more
  // files than we may hold open install all the same.
  //
  // An existing file is written over and then cut to what was written, on
  // every way out. That leaves what truncating it at open would, but ext4
  // flushes a file on close when it was truncated to zero, and that made
  // installing over an existing folder ten times slower.
  //
  // O_NONBLOCK keeps whatever stands at the target, a FIFO say, from holding
  // the run: a write that cannot go on fails ("resource temporarily
  // unavailable") instead of waiting for ever. Regular files ignore it.
  Result<void> Copy(ZipEntryStream& stream, const std::string& target) {
    // No O_NOFOLLOW: a symbolic link at the target or on its way is followed.
    Fd out{OpenPath(
        target, O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666)};
    if (out.fd < 0) return std::unexpected(OsError("open", target, errno));
    struct stat st;
    if (fstat(out.fd, &st) != 0) {
      return std::unexpected(OsError("stat", target, errno));
    }
    flush_.AddFile(out.fd, st, target);
    // Devices and pipes have no length to cut, as O_TRUNC ignores them.
    const bool regular = S_ISREG(st.st_mode);
    const bool cut = regular && st.st_size > 0;
    uint64_t written = 0;
    Result<void> copied = CopyData(stream, out.fd, target, regular, &written);
    if (cut && ftruncate(out.fd, off_t(written)) != 0 && copied) {
      copied = std::unexpected(OsError("truncate", target, errno));
    }
    if (!copied) return copied;
    if (regular) flush_.Finished(out.fd, target);
    int fd = out.fd;
    out.fd = -1;
    if (close(fd) != 0) return std::unexpected(OsError("close", target, errno));
    return {};
  }

  // Only a regular file's data waits in the page cache to be flushed.
  Result<void> CopyData(ZipEntryStream& stream, int fd,
                        const std::string& target, bool regular,
                        uint64_t* written) {
    while (true) {
      Result<size_t> n = stream.Read(buf_.data(), buf_.size());
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return {};
      if (Result<void> w = WriteAll(fd, buf_.data(), *n, target, written); !w) {
        return w;
      }
      if (regular) flush_.Wrote(fd, target, *n);
      if (progress_ != nullptr) progress_->Add(*n);
    }
  }

  ZipReader& reader_;
  const std::string cleanDest_;
  Progress* const progress_;
  std::vector<char> buf_;
  std::string lastDir_;
  FileSystemFlush flush_;
};

}  // namespace

Result<void> unzip(const std::string& src, const std::string& dest,
                   Progress* progress) {
  Result<std::unique_ptr<RandomAccessFile>> file = OpenRandomAccessFile(src);
  if (!file) return std::unexpected(file.error());
  return unzip(std::move(*file), dest, progress);
}

Result<void> unzip(std::unique_ptr<RandomAccessFile> archive,
                   const std::string& dest, Progress* progress) {
  Result<std::unique_ptr<ZipReader>> reader =
      ZipReader::Open(std::move(archive));
  if (!reader) return std::unexpected(reader.error());

  if (progress != nullptr) {
    progress->Start("Installing update", (*reader)->total_size());
  }
  Extractor extractor(**reader, NormalizePath(dest), progress);
  std::string rootFolder;
  ZipEntry entry;
  for (bool first = true;; first = false) {
    Result<bool> more = (*reader)->NextEntry(&entry);
    if (!more) return std::unexpected(more.error());
    if (!*more) return extractor.Flush();
    if (first) rootFolder = entry.name.substr(0, entry.name.find('/')) + "/";
    if (Result<void> done = extractor.Entry(entry, rootFolder); !done) {
      return done;
    }
  }
}

}  // namespace morvena
