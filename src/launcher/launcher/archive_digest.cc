#include "launcher/archive_digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/os_error.h"
#include "base/sys_path.h"

namespace morvena {
namespace {

// A slice, about 0.2 ms of MD5 on one core, is as long as a network event
// may wait for it: a lookup has a dozen round trips. Larger reads digest no
// faster.
constexpr size_t kSlice = 128 << 10;

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

ArchiveDigest::ArchiveDigest(std::string path)
    : path_(std::move(path)), ctx_(nullptr, EVP_MD_CTX_free) {
  Begin();
}

ArchiveDigest::~ArchiveDigest() {
  if (fd_ >= 0) close(fd_);
}

void ArchiveDigest::Begin() {
  if (fd_ >= 0) close(fd_);
  done_ = 0;
  ended_ = true;
  failure_.reset();
  fd_ = OpenPath(path_, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) {
    failure_ = OsError("open", path_, errno);
    return;
  }
  if (fstat(fd_, &opened_) != 0) {
    failure_ = OsError("read", path_, errno);
    return;
  }
  posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (!ctx_) ctx_.reset(EVP_MD_CTX_new());
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) != 1) {
    failure_ = Error{"md5: cannot start digest"};
    return;
  }
  // Left as it is: read fills it, and zeroing it first would cost the
  // lookup its page faults.
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kSlice);
  ended_ = false;
}

bool ArchiveDigest::Changed() const {
  if (fd_ < 0) return true;
  struct stat named, now;
  // A name that leads nowhere now is opened again, to fail as it would.
  if (StatPath(path_, &named) != 0) return true;
  if (named.st_dev != opened_.st_dev || named.st_ino != opened_.st_ino) {
    return true;
  }
  if (fstat(fd_, &now) != 0) return true;
  return now.st_size != opened_.st_size ||
         !SameTime(now.st_mtim, opened_.st_mtim) ||
         !SameTime(now.st_ctim, opened_.st_ctim);
}

bool ArchiveDigest::Step() { return Slice(); }

bool ArchiveDigest::Slice() {
  if (ended_) return false;
  const ssize_t n = read(fd_, buffer_.get(), kSlice);
  if (n < 0) {
    if (errno == EINTR) return true;
    failure_ = OsError("read", path_, errno);
    ended_ = true;
    return false;
  }
  if (n == 0) {
    ended_ = true;
    return false;
  }
  EVP_DigestUpdate(ctx_.get(), buffer_.get(), static_cast<size_t>(n));
  done_ += static_cast<uint64_t>(n);
  if (progress_ != nullptr) progress_->Add(static_cast<uint64_t>(n));
  return true;
}

Result<std::string> ArchiveDigest::Finish(Progress& progress) {
  if (Changed()) Begin();
  // Without an open file the digest never began: nothing to show.
  if (fd_ < 0) return std::unexpected(*failure_);
  progress.Start("Checking MD5 hash", uint64_t(opened_.st_size), done_);
  progress_ = &progress;
  while (Slice()) {
  }
  progress_ = nullptr;
  if (failure_) return std::unexpected(*failure_);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_.get(), digest.data(), &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

std::unique_ptr<RandomAccessFile> ArchiveDigest::TakeArchive() {
  const int fd = fd_;
  fd_ = -1;
  return FileFromDescriptor(path_, fd, done_);
}

}  // namespace morvena
