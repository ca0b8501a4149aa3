#include "launcher/archive_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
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

}  // namespace

ArchiveDigest::ArchiveDigest(std::string path)
    : path_(std::move(path)), ctx_(nullptr, EVP_MD_CTX_free) {
  fd_ = OpenPath(path_, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) {
    failure_ = OsError("open", path_, errno);
    ended_ = true;
    return;
  }
  posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  ctx_.reset(EVP_MD_CTX_new());
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) != 1) {
    failure_ = Error{"md5: cannot start digest"};
    ended_ = true;
    return;
  }
  // Left as it is: read fills it, and zeroing it first would cost the
  // lookup its page faults.
  buffer_ = std::make_unique_for_overwrite<char[]>(kSlice);
}

ArchiveDigest::~ArchiveDigest() {
  if (fd_ >= 0) close(fd_);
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
  // Without a buffer the digest never began: nothing to show.
  if (!buffer_) return std::unexpected(*failure_);
  struct stat st;
  progress.Start("Checking MD5 hash",
                 fstat(fd_, &st) == 0 ? uint64_t(st.st_size) : 0, done_);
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

}  // namespace morvena
