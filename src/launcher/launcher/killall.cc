#include "launcher/killall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/sys_path.h"

extern char** environ;

namespace morvena {
namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (StatPath(path, &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

std::optional<std::string> FindInPath(std::string_view name,
                                      const char* path_env) {
  if (path_env == nullptr || *path_env == '\0') return std::nullopt;
  std::string_view rest = path_env;
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string candidate = dir.empty()
                                ? std::string(name)
                                : std::string(dir) + "/" + std::string(name);
    if (IsExecutableFile(candidate)) {
      // A program found through the current folder may be whatever someone
      // dropped there: run nothing rather than that.
      if (dir.empty() || dir[0] != '/') return std::nullopt;
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

void StopApplication(std::string_view process, const rlimit& child_nofile) {
  std::optional<std::string> program = FindInPath("killall", getenv("PATH"));
  if (!program) return;
  std::string arg(process);
  char argv0[] = "killall";
  char* argv[] = {argv0, arg.data(), nullptr};

  pid_t pid = fork();
  if (pid < 0) return;
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    setrlimit(RLIMIT_NOFILE, &child_nofile);
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) _exit(127);
    for (int fd = 0; fd <= 2; ++fd) {
      if (dup2(null_fd, fd) < 0) _exit(127);
    }
    if (null_fd > 2) close(null_fd);
    execve(program->c_str(), argv, environ);
    _exit(127);
  }
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace morvena
