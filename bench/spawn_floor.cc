// The least a launcher can do when there is no update: start, run
// `killall morvena-deploy` with its output discarded, and wait for it.
// Timed beside the launcher's own run without an update, it shows how much
// of the gap to killall alone is process creation on this machine.
//
//   spawn_floor fork     fork, then exec in the child
//   spawn_floor spawn    posix_spawn, as the launcher does (no copy of the
//                        parent's page tables)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

int main(int argc, char** argv) {
  char name[] = "killall";
  char target[] = "morvena-deploy";
  char* args[] = {name, target, nullptr};
  const char* path = "/usr/bin/killall";
  pid_t pid = -1;
  if (argc > 1 && std::strcmp(argv[1], "spawn") == 0) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid, path, &actions, nullptr, args, environ) != 0) {
      return 1;
    }
  } else {
    pid = fork();
    if (pid == 0) {
      const int fd = open("/dev/null", O_RDWR);
      dup2(fd, 1);
      dup2(fd, 2);
      execve(path, args, environ);
      _exit(127);
    }
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid ? 0 : 1;
}
