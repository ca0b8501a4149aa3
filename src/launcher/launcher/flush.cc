#include "launcher/flush.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/os_error.h"
#include "base/sys_path.h"

namespace morvena {
namespace {

// Early flushes. A final syncfs alone waits for all of the data with nothing
// else to do: about 0.45 s a GiB on a virtual disk, most of it the disk's
// own cache flush. An fdatasync handed to Linux AIO runs in a kernel worker
// while the extraction inflates the next megabytes, the kernel's own
// writeback beside our one thread. (sync_file_range starts the writing but
// never the cache flush, and does its part on our thread.)
//
// Only large files are flushed early: every fdatasync commits the file
// system's journal, which holds up the creation of files for a moment (one
// for a small file whenever none was under way made writing 20,000 small
// files 1.5 to 2 times slower). A file is flushed each time kStride of its
// data waits and once more when it is complete, when at least kMinimum
// waits; at most kInFlight flushes run at once, and data that finds them all
// busy waits for the next chance or the final syncfs.
//
// Tearing AIO down, when the run ends, waits for the kernel's RCU grace
// periods (35 to 60 ms on an 8-core virtual machine): an archive that holds
// less than kWorthIt, whose final flush costs about as much, is left to the
// final syncfs.
constexpr uint64_t kStride = 32 << 20;
constexpr uint64_t kMinimum = 1 << 20;
constexpr int kInFlight = 4;
constexpr uint64_t kWorthIt = 256 << 20;

// glibc has no wrappers for the AIO system calls.
int IoSetup(unsigned events, aio_context_t* ctx) {
  return int(syscall(SYS_io_setup, events, ctx));
}
int IoDestroy(aio_context_t ctx) { return int(syscall(SYS_io_destroy, ctx)); }
int IoSubmit(aio_context_t ctx, iocb* cb) {
  return int(syscall(SYS_io_submit, ctx, 1L, &cb));
}
int IoGetEvents(aio_context_t ctx, long min, long max, io_event* events,
                timespec* timeout) {
  return int(syscall(SYS_io_getevents, ctx, min, max, events, timeout));
}

}  // namespace

FileSystemFlush::FileSystemFlush(uint64_t expected)
    : early_(expected >= kWorthIt) {}

FileSystemFlush::~FileSystemFlush() {
  if (aio_ != 0) {
    Reap(true);
    IoDestroy(aio_);
  }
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

void FileSystemFlush::Wrote(int fd, const std::string& path, uint64_t n) {
  pending_ += n;
  if (pending_ >= kStride) Start(fd, path);
}

void FileSystemFlush::Finished(int fd, const std::string& path) {
  if (pending_ >= kMinimum) Start(fd, path);
  pending_ = 0;
}

void FileSystemFlush::Start(int fd, const std::string& path) {
  if (!early_) return;
  // Set up at the first need, so an archive without large files does not
  // pay for the tear-down either. Without AIO (an old kernel, a sandbox that
  // forbids it) the final syncfs does all of the work, as it always may.
  if (!aio_tried_) {
    aio_tried_ = true;
    if (IoSetup(kInFlight, &aio_) == 0) {
      requests_.resize(kInFlight);
    } else {
      aio_ = 0;
    }
  }
  if (aio_ == 0) return;
  if (busy_ == kInFlight) Reap(false);
  for (size_t i = 0; i < requests_.size(); ++i) {
    Request& r = requests_[i];
    if (r.busy) continue;
    // Asked for once: a refusal leaves this data to the final syncfs.
    pending_ = 0;
    iocb cb{};
    cb.aio_data = i;
    cb.aio_fildes = uint32_t(fd);
    cb.aio_lio_opcode = IOCB_CMD_FDSYNC;
    // The request holds the file open itself, so `fd` may be closed at
    // once.
    if (IoSubmit(aio_, &cb) != 1) return;
    r.path = path;
    r.busy = true;
    ++busy_;
    return;
  }
}

void FileSystemFlush::Reap(bool wait) {
  while (busy_ > 0) {
    io_event events[kInFlight];
    timespec now{0, 0};
    const int got = IoGetEvents(aio_, wait ? busy_ : 0, kInFlight, events,
                                wait ? nullptr : &now);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    for (int i = 0; i < got; ++i) {
      Request& r = requests_[events[i].data];
      if (events[i].res < 0 && failed_err_ == 0) {
        failed_err_ = int(-events[i].res);
        failed_path_ = r.path;
      }
      r.busy = false;
      --busy_;
    }
    if (!wait) return;
  }
}

Result<void> FileSystemFlush::Flush() {
  // The early flushes end first: one that failed names its file.
  if (aio_ != 0) Reap(true);
  if (failed_err_ != 0) {
    return std::unexpected(OsError("sync", failed_path_, failed_err_));
  }
  for (const Handle& h : handles_) {
    if (h.fd < 0) return std::unexpected(OsError("sync", h.path, h.err));
    if (syncfs(h.fd) != 0) {
      return std::unexpected(OsError("sync", h.path, errno));
    }
  }
  return {};
}

}  // namespace morvena
