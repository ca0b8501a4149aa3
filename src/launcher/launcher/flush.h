// Makes what the extraction wrote durable before the archive, the one copy
// from which an install can be redone, is deleted. One handle is kept for
// each file system that receives writes, taken before its first write, so
// that syncfs reports every writeback error from then on. While a large
// archive is extracted, the data of its large files is flushed early in the
// background, so that little is left for the final wait. Flush returns
// "sync PATH: ..." for the first file system that fails, PATH being the
// folder or file through which it was first met, or for the first file whose
// early flush failed.
#pragma once

#include <linux/aio_abi.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace morvena {

class FileSystemFlush {
 public:
  // `expected`: how many bytes the caller means to write, which decides
  // whether early flushes are worth their cost.
  explicit FileSystemFlush(uint64_t expected);
  FileSystemFlush(const FileSystemFlush&) = delete;
  FileSystemFlush& operator=(const FileSystemFlush&) = delete;
  // Waits for the early flushes still under way.
  ~FileSystemFlush();

  // Remembers the file system of the folder `dir`, when it can be opened.
  void AddFolder(const std::string& dir);
  // Remembers the file system of `fd`, open on `path` with status `st`,
  // unless one is already held for it.
  void AddFile(int fd, const struct stat& st, const std::string& path);

  // `n` more bytes went into the regular file `fd`, open on `path`. Once
  // enough of its data waits in the page cache, an fdatasync of it starts in
  // the kernel, and the caller goes on while it lasts.
  void Wrote(int fd, const std::string& path, uint64_t n);
  // All of `fd`'s data is written; it is about to be closed.
  void Finished(int fd, const std::string& path);

  // Waits for the early flushes still under way, then one syncfs for each
  // file system remembered.
  [[nodiscard]] Result<void> Flush();

 private:
  struct Handle {
    dev_t dev;
    int fd;  // -1 when no handle could be had; `err` says why
    int err;
    std::string path;
  };
  // An early flush under way; its index in `requests_` is the request's
  // aio_data.
  struct Request {
    std::string path;
    bool busy = false;
  };
  bool Holds(dev_t dev) const;
  void Start(int fd, const std::string& path);
  // Collects the early flushes that have ended, or with `wait` all of them.
  void Reap(bool wait);

  std::vector<Handle> handles_;
  const bool early_;
  bool aio_tried_ = false;
  aio_context_t aio_ = 0;  // 0 when early flushes are not to be had
  std::vector<Request> requests_;
  int busy_ = 0;
  // Bytes of the file being written that no early flush has covered yet.
  uint64_t pending_ = 0;
  // The first early flush that failed.
  std::string failed_path_;
  int failed_err_ = 0;
};

}  // namespace morvena
