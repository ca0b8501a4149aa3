#include "zip/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/os_error.h"
#include "base/sys_path.h"

namespace morvena {
namespace {

class PosixFile : public RandomAccessFile {
 public:
  PosixFile(std::string path, int fd, uint64_t size)
      : path_(std::move(path)), fd_(fd), size_(size) {}
  ~PosixFile() override { close(fd_); }

  uint64_t Size() const override { return size_; }

  Result<size_t> ReadAt(uint64_t offset, char* buf, size_t n) override {
    size_t done = 0;
    while (done < n) {
      uint64_t at = 0;
      if (__builtin_add_overflow(offset, done, &at) ||
          at > uint64_t(INT64_MAX)) {
        break;
      }
      const ssize_t got = pread(fd_, buf + done, n - done, off_t(at));
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(OsError("read", path_, errno));
      }
      if (got == 0) break;
      done += size_t(got);
    }
    return done;
  }

 private:
  const std::string path_;
  const int fd_;
  const uint64_t size_;
};

class StringFile : public RandomAccessFile {
 public:
  explicit StringFile(std::string bytes) : bytes_(std::move(bytes)) {}

  uint64_t Size() const override { return bytes_.size(); }

  Result<size_t> ReadAt(uint64_t offset, char* buf, size_t n) override {
    if (offset >= bytes_.size()) return 0;
    const size_t got = std::min<uint64_t>(n, bytes_.size() - offset);
    std::memcpy(buf, bytes_.data() + offset, got);
    return got;
  }

 private:
  const std::string bytes_;
};

}  // namespace

Result<std::unique_ptr<RandomAccessFile>> OpenRandomAccessFile(
    const std::string& path) {
  // A FIFO in the archive's place must not hold the open.
  const int fd = OpenPath(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(OsError("open", path, errno));
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    return std::unexpected(OsError("read", path, err));
  }
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::make_unique<PosixFile>(path, fd, uint64_t(st.st_size));
}

std::unique_ptr<RandomAccessFile> MemoryFile(std::string bytes) {
  return std::make_unique<StringFile>(std::move(bytes));
}

Result<void> ReadFull(RandomAccessFile& file, uint64_t offset, char* buf,
                      size_t n, const char* short_message) {
  while (n > 0) {
    Result<size_t> got = file.ReadAt(offset, buf, n);
    if (!got) return std::unexpected(got.error());
    if (*got == 0 || *got > n) return Fail(short_message);
    offset += *got;
    buf += *got;
    n -= *got;
  }
  return {};
}

}  // namespace morvena
