// The MD5 digest of the update archive, read as a stream: in slices while
// the lookup waits on the network (Step), the rest once the run asks for it
// (Finish). The archive is opened when the digest is made, but a failure to
// open or read it is told only by Finish, as "open PATH: ..." or
// "read PATH: ...": a run that never asks says nothing about the archive.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/idle_work.h"
#include "base/progress.h"

namespace morvena {

class ArchiveDigest : public IdleWork {
 public:
  // Opens `path` without blocking, so a FIFO in its place reads as empty.
  explicit ArchiveDigest(std::string path);
  ~ArchiveDigest() override;
  ArchiveDigest(const ArchiveDigest&) = delete;
  ArchiveDigest& operator=(const ArchiveDigest&) = delete;

  // Digests the next slice of the archive.
  bool Step() override;

  // Digests what is left, shown on `progress` as "Checking MD5 hash" with
  // what the slices did counted as done, and returns the digest as 32
  // lower-case hexadecimal digits. Called once; the archive stays open until
  // the digest is destroyed.
  [[nodiscard]] Result<std::string> Finish(Progress& progress);

 private:
  // Reads and digests one slice; false once the end or a failure came.
  bool Slice();

  std::string path_;
  int fd_ = -1;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  std::unique_ptr<char[]> buffer_;
  uint64_t done_ = 0;
  bool ended_ = false;
  std::optional<Error> failure_;
  Progress* progress_ = nullptr;  // while Finish runs
};

}  // namespace morvena
