#include "base/console.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "base/progress.h"

namespace morvena {
namespace {

// A reader that went away means nobody is listening: stop here, the way a
// shell pipeline expects, even if our parent left SIGPIPE ignored.
[[noreturn]] void DieOfBrokenPipe() {
  signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGPIPE);
  _exit(128 + SIGPIPE);  // Not reached: the default action ends us.
}

}  // namespace

void PrintLine(std::string_view line) {
  TerminalProgress().Clear();
  std::string out(line);
  out += '\n';
  std::string_view rest = out;
  while (!rest.empty()) {
    ssize_t n = write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) DieOfBrokenPipe();
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace morvena
