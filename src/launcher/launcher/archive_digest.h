// The MD5 digest of the update archive, read as a stream: in slices while
// the lookup waits on the network (Step), the rest once the run asks for it
// (Finish). The archive is opened when the digest is made, but a failure to
// open or read it is told only by Finish, as "open PATH: ..." or
// "read PATH: ...": a run that never asks says nothing about the archive.
//
// What is installed must be what was digested: Finish first checks that the
// name still leads to the file opened and that the file was not written
// since, and otherwise starts over on what the name leads to now. The file
// that was digested is then handed on whole (TakeArchive), so the
// extraction reads the very bytes that were checked, without opening the
// name again.
#pragma once

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/idle_work.h"
#include "base/progress.h"
#include "zip/reader.h"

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
  // lower-case hexadecimal digits. When the archive changed since its
  // reading began (the name leads to another file, or the file's size,
  // modification or status-change time moved), or could not be opened then,
  // the name is opened again and digested from its start. Called once.
  [[nodiscard]] Result<std::string> Finish(Progress& progress);

  // After a successful Finish: the file that was digested, as many bytes as
  // were digested. Called once; the digest holds no file afterwards.
  std::unique_ptr<RandomAccessFile> TakeArchive();

 private:
  // Opens the name and starts the digest from nothing.
  void Begin();
  // Whether what was opened is no longer what the name leads to, unchanged.
  bool Changed() const;
  // Reads and digests one slice; false once the end or a failure came.
  bool Slice();

  const std::string path_;
  int fd_ = -1;
  struct stat opened_ {};  // the open file as reading began
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  std::unique_ptr<char[]> buffer_;
  uint64_t done_ = 0;
  bool ended_ = false;
  std::optional<Error> failure_;
  Progress* progress_ = nullptr;  // while Finish runs
};

}  // namespace morvena
