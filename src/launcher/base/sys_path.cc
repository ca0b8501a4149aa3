/*
 * Each wrapper hands its system call as a lambda to WithWholePath, which runs it only if
 * IsWholePath finds no NUL, so the result and errno come either from that check or straight from
 * the call.
 */
#include "base/sys_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace morvena {
namespace {

// Runs `call` on the path's C string, or fails with EINVAL.
template <typename Call>
int WithWholePath(const std::string& path, Call call) {
  // A std::string can hold "/tmp/a", a NUL and "b", yet a reader of c_str() would stop at
  // "/tmp/a".
  if (!IsWholePath(path)) {
    errno = EINVAL;
    return -1;
  }
  return call(path.c_str());
}

}  // namespace

bool IsWholePath(std::string_view path) {
  return path.find('\0') == std::string_view::npos;
}

int OpenPath(const std::string& path, int flags, mode_t mode) {
  return WithWholePath(path,
                       [&](const char* p) { return open(p, flags, mode); });
}

int StatPath(const std::string& path, struct stat* st) {
  return WithWholePath(path, [&](const char* p) { return stat(p, st); });
}

// Describes a symbolic link itself, where StatPath follows it to its target.
int LstatPath(const std::string& path, struct stat* st) {
  return WithWholePath(path, [&](const char* p) { return lstat(p, st); });
}

int MkdirPath(const std::string& path, mode_t mode) {
  return WithWholePath(path, [&](const char* p) { return mkdir(p, mode); });
}

int UnlinkPath(const std::string& path) {
  return WithWholePath(path, [&](const char* p) { return unlink(p); });
}

}  // namespace morvena
