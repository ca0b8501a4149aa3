// Makes what the extraction wrote durable before the archive, the one copy
// from which an install can be redone, is deleted. One handle is kept for
// each file system that receives writes, taken before its first write, so
// that syncfs reports every writeback error from then on. Flush returns
// "sync PATH: ..." for the first file system that fails, PATH being the
// folder or file through which it was first met.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace morvena {

class FileSystemFlush {
 public:
  FileSystemFlush() = default;
  FileSystemFlush(const FileSystemFlush&) = delete;
  FileSystemFlush& operator=(const FileSystemFlush&) = delete;
  ~FileSystemFlush();

  // Remembers the file system of the folder `dir`, when it can be opened.
  void AddFolder(const std::string& dir);
  // Remembers the file system of `fd`, open on `path` with status `st`,
  // unless one is already held for it.
  void AddFile(int fd, const struct stat& st, const std::string& path);

  // One syncfs for each file system remembered.
  [[nodiscard]] Result<void> Flush();

 private:
  struct Handle {
    dev_t dev;
    int fd;  // -1 when no handle could be had; `err` says why
    int err;
    std::string path;
  };
  bool Holds(dev_t dev) const;

  std::vector<Handle> handles_;
};

}  // namespace morvena
