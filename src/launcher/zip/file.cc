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

// Small reads (central headers, local headers, the data of small entries)
// come from two windows of the file, the directory's and the data's, so an
// archive of many small entries costs a few reads of the file per window
// rather than several for each entry: on a virtual machine a system call
// costs a few microseconds, as much as inflating a small entry. Larger reads
// go straight into the caller's buffer.
class PosixFile : public RandomAccessFile {
 public:
  PosixFile(std::string path, int fd, uint64_t size)
      : path_(std::move(path)), fd_(fd), size_(size) {}
  ~PosixFile() override { close(fd_); }

  uint64_t Size() const override { return size_; }

  Result<size_t> ReadAt(uint64_t offset, char* buf, size_t n) override {
    // Nothing past the size is read, even if the file has grown since.
    if (offset >= size_) return 0;
    n = size_t(std::min<uint64_t>(n, size_ - offset));
    if (n >= kDirectRead) return Pread(offset, buf, n);
    Window* w = Find(offset, n);
    if (w == nullptr) {
      // The window least recently used is refilled.
      w = &windows_[last_used_ == 0 ? 1 : 0];
      const size_t want =
          size_t(std::min<uint64_t>(kWindowSize, size_ - offset));
      w->bytes.resize(want);
      Result<size_t> got = Pread(offset, w->bytes.data(), want);
      if (!got) {
        // Damage past what was asked for is no concern of this read.
        w->bytes.clear();
        return Pread(offset, buf, n);
      }
      w->offset = offset;
      w->bytes.resize(*got);
    }
    last_used_ = w == &windows_[0] ? 0 : 1;
    const size_t from = size_t(offset - w->offset);
    const size_t got = std::min(n, w->bytes.size() - from);
    std::memcpy(buf, w->bytes.data() + from, got);
    return got;
  }

 private:
  static constexpr size_t kWindowSize = 128 << 10;
  static constexpr size_t kDirectRead = 16 << 10;

  struct Window {
    uint64_t offset = 0;
    std::string bytes;  // what the file held there; shorter at its end
  };

  // The window that holds [offset, offset + n), or that holds its start and
  // ends where the file does.
  Window* Find(uint64_t offset, size_t n) {
    for (Window& w : windows_) {
      if (w.bytes.empty() || offset < w.offset) continue;
      const uint64_t end = w.offset + w.bytes.size();
      if (offset > end) continue;
      if (offset + n <= end || (end == size_ && offset < end)) return &w;
    }
    return nullptr;
  }

  Result<size_t> Pread(uint64_t offset, char* buf, size_t n) {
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

  const std::string path_;
  const int fd_;
  const uint64_t size_;
  Window windows_[2];
  int last_used_ = 0;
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
  return FileFromDescriptor(path, fd, uint64_t(st.st_size));
}

std::unique_ptr<RandomAccessFile> FileFromDescriptor(std::string path, int fd,
                                                     uint64_t size) {
  return std::make_unique<PosixFile>(std::move(path), fd, size);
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
