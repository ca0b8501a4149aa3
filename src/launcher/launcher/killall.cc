#include "launcher/killall.h"

#include <fcntl.h>
#include <spawn.h>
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

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  }
  // posix_spawn cannot set a limit in the child, and its child shares our
  // memory until it execs: so our own limit goes back for the moment of the
  // spawn, which copies no page tables the way fork does.
  rlimit raised{};
  const bool lowered = getrlimit(RLIMIT_NOFILE, &raised) == 0 &&
                       raised.rlim_cur != child_nofile.rlim_cur &&
                       setrlimit(RLIMIT_NOFILE, &child_nofile) == 0;
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, program->c_str(), &actions, nullptr, argv, environ);
  if (lowered) setrlimit(RLIMIT_NOFILE, &raised);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return;
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace morvena
