#include "launcher/flush.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"
#include "base/sys_path.h"

namespace morvena {

FileSystemFlush::~FileSystemFlush() {
  for (const Handle& h : handles_) {
    if (h.fd >= 0) close(h.fd);
  }
}

bool FileSystemFlush::Holds(dev_t dev) const {
  for (const Handle& h : handles_) {
    if (h.dev == dev) return true;
  }
  return false;
}

void FileSystemFlush::AddFolder(const std::string& dir) {
  const int fd = OpenPath(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;  // the first file written there stands in for it
  struct stat st;
  if (fstat(fd, &st) != 0 || Holds(st.st_dev)) {
    close(fd);
    return;
  }
  handles_.push_back({st.st_dev, fd, 0, dir});
}

void FileSystemFlush::AddFile(int fd, const struct stat& st,
                              const std::string& path) {
  if (Holds(st.st_dev)) return;
  const int held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  // Without a handle nothing can vouch for this file system: Flush says so
  // rather than report an install as safe that may not be.
  handles_.push_back({st.st_dev, held, held < 0 ? errno : 0, path});
}

Result<void> FileSystemFlush::Flush() {
  for (const Handle& h : handles_) {
    if (h.fd < 0) return std::unexpected(OsError("sync", h.path, h.err));
    if (syncfs(h.fd) != 0) {
      return std::unexpected(OsError("sync", h.path, errno));
    }
  }
  return {};
}

}  // namespace morvena
