// The launcher's door from a path text to the system calls that take a path.
// A path reaches the system whole or not at all: one holding a NUL byte names
// no file, so these fail with EINVAL instead of acting on the shorter path
// before the NUL. Each returns what the system call returns, with errno set
// on failure.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

namespace morvena {

// Whether `path` can be handed to the system as a C string unchanged.
bool IsWholePath(std::string_view path);

int OpenPath(const std::string& path, int flags, mode_t mode = 0);
int StatPath(const std::string& path, struct stat* st);
int LstatPath(const std::string& path, struct stat* st);
int MkdirPath(const std::string& path, mode_t mode);
int UnlinkPath(const std::string& path);

}  // namespace morvena
