/*
 * Checks the launcher's two seccomp filters, one for after killall and one added after the lookup,
 * in two ways. The filter tests build tables of calls and work out the answer in user space, from
 * ExpectDecisions through Stages and Decide to Evaluate, so no call is made. The kernel tests
 * install the filters in a forked child, make real calls there and send the errnos back through a
 * pipe as text that Outcomes parses. Both draw on UnconditionalRefusals, so a call added to it is
 * checked both ways. Order matters throughout: a filter cannot be removed once installed, and the
 * latest wins among equal actions.
 */
#include "launcher/sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/ptrace.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "launcher/seccomp_evaluator.h"

namespace morvena {
namespace {

#if defined(__x86_64__)
// The foreign architecture is the 32-bit one of the same processor family. On any other processor
// neither constant exists and the tests do not compile.
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
constexpr uint32_t kForeignArch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
constexpr uint32_t kForeignArch = AUDIT_ARCH_ARM;
#endif

constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
// A seccomp answer holds the action in its upper 16 bits and the errno in its lower 16, so
// comparing whole words checks both.
constexpr uint32_t kEperm = SECCOMP_RET_ERRNO | EPERM;
constexpr uint32_t kEnosys = SECCOMP_RET_ERRNO | ENOSYS;

// What the kernel answers a call under a stack of filters: the most
// restrictive action, the most recent filter's among equals.
uint32_t Decide(const std::vector<std::vector<sock_filter>>& stack,
                const seccomp_data& call) {
  // Allow is the least restrictive action, so the first filter's answer replaces it, and an empty
  // stack allows.
  uint32_t decided = kAllow;
  for (const std::vector<sock_filter>& filter : stack) {
    const std::optional<uint32_t> action = Evaluate(filter, call);
    EXPECT_TRUE(action) << "the filter does not evaluate for call " << call.nr;
    // No case expects 0, so a filter that does not evaluate fails the caller's comparison too.
    if (!action) return 0;
    // The kernel compares actions as signed numbers: SECCOMP_RET_KILL_PROCESS is 0x80000000, which
    // is negative and so ranks as the strictest. The mask drops the errno, which must not affect
    // the rank.
    const auto rank = [](uint32_t a) {
      return static_cast<int32_t>(a & SECCOMP_RET_ACTION_FULL);
    };
    // The `<=` lets a later filter win a tie, which is why the stack must be in order of
    // installation. If the first answers ENOSYS and the second EPERM, the call gets EPERM; for
    // clone3 to stay ENOSYS after both stages, the second filter must not answer it EPERM.
    if (rank(*action) <= rank(decided)) decided = *action;
  }
  return decided;
}

// The filters as the launcher has them in force at a stage, oldest first as Decide needs. The
// second is added to the first and does not replace it.
std::vector<std::vector<sock_filter>> Stages(int stages, bool leak_checker) {
  std::vector<std::vector<sock_filter>> stack = {
      SandboxFilter(SandboxStage::kAfterKillall, leak_checker)};
  if (stages == 2) {
    stack.push_back(SandboxFilter(SandboxStage::kAfterLookup, leak_checker));
  }
  return stack;
}

struct FilterCase {
  const char* name;
  seccomp_data call;
  uint32_t after_killall;  // the first stage alone
  uint32_t after_lookup;   // both stages
};

// The same answer is expected at both stages, because the first filter stays in force under the
// second. Arguments left out of `a` are zero in the call data.
FilterCase Refused(const char* name, long nr,
                   std::initializer_list<uint64_t> a = {},
                   uint32_t action = kEperm) {
  return {name, Call(kArch, nr, a), action, action};
}
FilterCase Allowed(const char* name, long nr,
                   std::initializer_list<uint64_t> a = {}) {
  return {name, Call(kArch, nr, a), kAllow, kAllow};
}
// For the calls the lookup still needs: allowed under the first filter, refused once the second is
// added.
FilterCase NoSocket(const char* name, long nr,
                    std::initializer_list<uint64_t> a = {}) {
  return {name, Call(kArch, nr, a), kAllow, kEperm};
}

// The flags glibc passes to clone for a new thread. CLONE_THREAD is what sets it apart from the
// clones that make a process.
constexpr uint64_t kThreadClone =
    CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
    CLONE_SYSVSEM | CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
// Without CLONE_THREAD this makes a separate task that shares the memory, so a build without the
// leak checker must refuse it.
constexpr uint64_t kLeakCheckerClone =
    CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_UNTRACED;

// The calls refused whatever their arguments once killall has run, and the
// errno each gets.
struct Unconditional {
  const char* name;
  long nr;
  int err;
};

// Serves three purposes: cases for the evaluated filters, the list of calls the probe intercepts
// in the child, and the errnos expected from there. Only calls refused for all arguments belong
// here, since the probe keeps every one of them from running.
std::vector<Unconditional> UnconditionalRefusals() {
  // clone3 alone gets ENOSYS. Its flags lie in a structure behind a pointer, which a filter cannot
  // read, and ENOSYS makes glibc use clone, whose flags are in a register.
  std::vector<Unconditional> calls = {
      {"execve", SYS_execve, EPERM},
      {"execveat", SYS_execveat, EPERM},
      {"clone3", SYS_clone3, ENOSYS},
      {"process_vm_readv", SYS_process_vm_readv, EPERM},
      {"process_vm_writev", SYS_process_vm_writev, EPERM},
      {"kcmp", SYS_kcmp, EPERM},
      {"pidfd_getfd", SYS_pidfd_getfd, EPERM},
      {"mount", SYS_mount, EPERM},
      {"umount2", SYS_umount2, EPERM},
      {"fsopen", SYS_fsopen, EPERM},
      {"fsconfig", SYS_fsconfig, EPERM},
      {"fsmount", SYS_fsmount, EPERM},
      {"fspick", SYS_fspick, EPERM},
      {"move_mount", SYS_move_mount, EPERM},
      {"open_tree", SYS_open_tree, EPERM},
      {"mount_setattr", SYS_mount_setattr, EPERM},
      {"pivot_root", SYS_pivot_root, EPERM},
      {"chroot", SYS_chroot, EPERM},
      {"setns", SYS_setns, EPERM},
      {"unshare", SYS_unshare, EPERM},
      {"bpf", SYS_bpf, EPERM},
      {"perf_event_open", SYS_perf_event_open, EPERM},
      {"userfaultfd", SYS_userfaultfd, EPERM},
      {"keyctl", SYS_keyctl, EPERM},
      {"add_key", SYS_add_key, EPERM},
      {"request_key", SYS_request_key, EPERM},
      {"io_uring_setup", SYS_io_uring_setup, EPERM},
      {"io_uring_enter", SYS_io_uring_enter, EPERM},
      {"io_uring_register", SYS_io_uring_register, EPERM},
      {"init_module", SYS_init_module, EPERM},
      {"finit_module", SYS_finit_module, EPERM},
      {"delete_module", SYS_delete_module, EPERM},
      {"kexec_load", SYS_kexec_load, EPERM},
      {"kexec_file_load", SYS_kexec_file_load, EPERM},
      {"reboot", SYS_reboot, EPERM},
      {"swapon", SYS_swapon, EPERM},
      {"swapoff", SYS_swapoff, EPERM},
      {"acct", SYS_acct, EPERM},
      {"quotactl", SYS_quotactl, EPERM},
      {"quotactl_fd", SYS_quotactl_fd, EPERM},
      {"clock_settime", SYS_clock_settime, EPERM},
      {"clock_adjtime", SYS_clock_adjtime, EPERM},
      {"settimeofday", SYS_settimeofday, EPERM},
      {"adjtimex", SYS_adjtimex, EPERM},
  };
#if defined(__x86_64__)
  // aarch64 has no such system calls, so their SYS_ names would not compile there.
  calls.insert(calls.end(), {{"fork", SYS_fork, EPERM},
                             {"vfork", SYS_vfork, EPERM},
                             {"ioperm", SYS_ioperm, EPERM},
                             {"iopl", SYS_iopl, EPERM}});
#endif
  return calls;
}

// Each family the run gives up, and the calls of the same names it still
// makes, decided by the filters of a build without the leak checker.
std::vector<FilterCase> RefusedFamilies() {
  // The names serve as keys as well as labels: the leak checker test finds two of these cases by
  // name, so renaming one here means renaming it there. In the case with high bits, PROT_EXEC is 4
  // and the argument 0x400000001; its low half is 1, plain PROT_READ, so the call is allowed.
  std::vector<FilterCase> cases = {
      Refused("clone of a process", SYS_clone, {SIGCHLD}),
      Refused("clone as posix_spawn makes it", SYS_clone,
              {CLONE_VM | CLONE_VFORK | SIGCHLD}),
      Refused("clone of the leak checker's task", SYS_clone,
              {kLeakCheckerClone}),
      Allowed("clone of a thread", SYS_clone, {kThreadClone}),
      Refused("ptrace attach", SYS_ptrace, {PTRACE_ATTACH, 1}),
      Refused("ptrace traceme", SYS_ptrace, {PTRACE_TRACEME}),
      Refused("mmap executable", SYS_mmap,
              {0, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS}),
      Refused("mmap writable and executable", SYS_mmap,
              {0, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE}),
      Allowed("mmap of data", SYS_mmap,
              {0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS}),
      // Only the low half of an argument counts for the kernel's flags.
      Allowed("mmap with high bits", SYS_mmap,
              {0, 4096, uint64_t{PROT_EXEC} << 32 | PROT_READ, MAP_PRIVATE}),
      Refused("mprotect to executable", SYS_mprotect,
              {0, 4096, PROT_READ | PROT_EXEC}),
      Allowed("mprotect to read-only", SYS_mprotect, {0, 4096, PROT_READ}),
      Allowed("mprotect to nothing", SYS_mprotect, {0, 4096, PROT_NONE}),
      Refused("pkey_mprotect to executable", SYS_pkey_mprotect,
              {0, 4096, PROT_EXEC, uint64_t(-1)}),
      Allowed("pkey_mprotect to read-only", SYS_pkey_mprotect,
              {0, 4096, PROT_READ, uint64_t(-1)}),
      Refused("shmat executable", SYS_shmat, {1, 0, SHM_EXEC}),
      Allowed("shmat of data", SYS_shmat, {1, 0, SHM_RDONLY}),
      Refused("personality read-implies-exec", SYS_personality,
              {READ_IMPLIES_EXEC}),
      Refused("personality linux with read-implies-exec", SYS_personality,
              {uint64_t{PER_LINUX} | READ_IMPLIES_EXEC}),
      Allowed("personality query", SYS_personality, {0xffffffff}),
      Allowed("personality linux", SYS_personality, {PER_LINUX}),
      NoSocket("socket", SYS_socket, {AF_INET, SOCK_STREAM}),
      NoSocket("socketpair", SYS_socketpair, {AF_UNIX, SOCK_STREAM}),
      NoSocket("connect", SYS_connect),
      NoSocket("bind", SYS_bind),
      NoSocket("listen", SYS_listen),
      NoSocket("accept", SYS_accept),
      NoSocket("accept4", SYS_accept4),
  };
  for (const Unconditional& call : UnconditionalRefusals()) {
    cases.push_back(
        Refused(call.name, call.nr, {}, SECCOMP_RET_ERRNO | call.err));
  }
  return cases;
}

// Decides every case twice, under the first filter alone and under both, so a second filter that
// loosened or changed an earlier refusal would show.
void ExpectDecisions(const std::vector<FilterCase>& cases, bool leak_checker) {
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decide(Stages(1, leak_checker), c.call), c.after_killall);
    EXPECT_EQ(Decide(Stages(2, leak_checker), c.call), c.after_lookup);
  }
}

TEST(SandboxFilterTest, RefusesEachFamilyAndKeepsWhatTheRunUses) {
  ExpectDecisions(RefusedFamilies(), false);
}

// The sanitized builds' leak check at exit clones one task that attaches to
// the process; nothing more is let through for it.
TEST(SandboxFilterTest, LeakCheckerBuildsLetItsTaskThroughAlone) {
  // Starting from the full table means that everything but the two cases changed below must still
  // be refused.
  std::vector<FilterCase> cases = RefusedFamilies();
  for (FilterCase& c : cases) {
    if (std::string(c.name) == "clone of the leak checker's task" ||
        std::string(c.name) == "ptrace attach") {
      // Both stages change, because the check runs at exit, when the second filter is already in
      // force.
      c.after_killall = c.after_lookup = kAllow;
    }
  }
  for (long request :
       {PTRACE_DETACH, PTRACE_CONT, PTRACE_KILL, PTRACE_GETREGSET}) {
    cases.push_back(Allowed("a request of the leak checker's", SYS_ptrace,
                            {uint64_t(request)}));
  }
  // These show that ptrace is let through by request and not as a whole: writing memory or
  // registers stays refused.
  for (long request : {PTRACE_POKEDATA, PTRACE_SEIZE, PTRACE_SETREGSET}) {
    cases.push_back(
        Refused("a request it never makes", SYS_ptrace, {uint64_t(request)}));
  }
  // The flags must match exactly. A filter that only tested for the wanted bits would let this
  // clone through with a new mount namespace.
  cases.push_back(Refused("its clone with another flag", SYS_clone,
                          {kLeakCheckerClone | CLONE_NEWNS}));
  ExpectDecisions(cases, true);
}

// The calls a run makes once killall has run, as strace saw them over the
// whole end-to-end suite (the legacy calls' *at forms on aarch64, which has
// only those), with the arguments that decide.
TEST(SandboxFilterTest, LetsThroughEveryCallTheRunMakes) {
  std::vector<FilterCase> cases;
  // During the lookup alone: name service, connections, TLS.
  for (long nr : {SYS_socket, SYS_socketpair, SYS_connect}) {
    // Once the lookup is over these must fail, so they are expected to differ between the stages;
    // the calls in the next list work on sockets already open and stay allowed.
    cases.push_back(NoSocket("a call of the lookup", nr, {AF_INET}));
  }
  for (long nr : {
         SYS_getpeername, SYS_getsockname, SYS_getsockopt, SYS_setsockopt,
             SYS_sendto, SYS_recvfrom, SYS_sendmsg, SYS_recvmsg, SYS_ppoll,
             SYS_uname, SYS_sysinfo, SYS_getrandom, SYS_getpid, SYS_fadvise64,
#if defined(SYS_poll)
             SYS_poll, SYS_readlink,
#endif
             SYS_readlinkat
       }) {
    cases.push_back(Allowed("a call of the lookup", nr));
  }
  // Throughout: the archive, the extraction, its flush, the console.
  for (long nr : {
         SYS_read, SYS_write, SYS_pread64, SYS_openat, SYS_close, SYS_lseek,
             SYS_newfstatat, SYS_fstat, SYS_fcntl, SYS_ioctl, SYS_ftruncate,
             SYS_mkdirat, SYS_unlinkat, SYS_syncfs, SYS_fdatasync, SYS_io_setup,
             SYS_io_submit, SYS_io_getevents, SYS_io_destroy, SYS_brk,
             SYS_munmap, SYS_mremap, SYS_madvise, SYS_futex, SYS_rt_sigaction,
             SYS_rt_sigprocmask, SYS_tgkill, SYS_gettid, SYS_clock_gettime,
             SYS_exit_group, SYS_prctl,
#if defined(SYS_mkdir)
             SYS_mkdir, SYS_unlink,
#endif
       }) {
    cases.push_back(Allowed("a call of the run", nr));
  }
  cases.push_back(Allowed(
      "mmap of data", SYS_mmap,
      {0, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS}));
  cases.push_back(Allowed("mmap of a file", SYS_mmap,
                          {0, 4096, PROT_READ, MAP_PRIVATE, 3}));
  // Allowing the leak checker's task must not cost the run any of its calls, so both kinds of
  // filter are checked.
  for (bool leak_checker : {false, true}) ExpectDecisions(cases, leak_checker);
}

TEST(SandboxFilterTest, RefusesEveryCallOfAnotherAbi) {
  for (bool leak_checker : {false, true}) {
    for (int stages : {1, 2}) {
      // Call numbers mean nothing without the architecture: 11 is munmap on x86-64 but execve on
      // i386. A filter therefore has to check the architecture before it compares numbers, and
      // even a harmless read is refused here.
      EXPECT_EQ(
          Decide(Stages(stages, leak_checker), Call(kForeignArch, SYS_read)),
          kEperm);
      // An architecture value that is neither native nor the foreign one: the filter has to accept
      // its own alone, not just reject a known other.
      EXPECT_EQ(Decide(Stages(stages, leak_checker), Call(0, SYS_read)),
                kEperm);
#if defined(__x86_64__)
      // x32 calls report the native architecture and differ only by bit 0x40000000 in the number,
      // so comparing with the plain numbers would match none of them.
      EXPECT_EQ(Decide(Stages(stages, leak_checker),
                       Call(kArch, 0x40000000 | SYS_read)),
                kEperm);
#endif
    }
  }
}

// Kernel-level checks: a child process installs the launcher's own filters
// and makes the calls. Under them lies a probe filter that answers every
// call of the unconditional families kPassed instead of running it: a call
// the launcher's filters let through comes back kPassed, so nothing the
// child asks for ever happens, and only the launcher's filters can answer
// EPERM or ENOSYS.
constexpr int kPassed = EHWPOISON;

// What happened to the child, when it did not end normally.
std::string Ended(int status) {
  // A normal end adds nothing, so a report can be compared as it stands.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  if (WIFSIGNALED(status)) {
    return "child died by signal " + std::to_string(WTERMSIG(status));
  }
  return "child exited with status " + std::to_string(WEXITSTATUS(status));
}

// Runs `body` in a child process; returns the lines it reported, then how it
// ended when that was not normally.
std::string InChild(const std::function<void(std::string& report)>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  // A filter stays for the life of the process and passes to its children, so it is installed in a
  // fork and the test process keeps all its calls.
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string report;
    body(report);
    // The report is sent only after the body has finished. A child killed on the way delivers none
    // of its lines, just the signal that Ended names.
    const char* p = report.data();
    size_t left = report.size();
    while (left > 0) {
      // write may take only part of the report, so the rest is offered again; a failed write shows
      // in the parent as exit status 3.
      const ssize_t n = write(fds[1], p, left);
      if (n <= 0) _exit(3);
      p += n;
      left -= static_cast<size_t>(n);
    }
    // _exit runs no exit handlers and flushes no stdio buffers copied from the parent, so no test
    // output appears twice.
    _exit(0);
  }
  // The parent's own write end must be closed first, or the read loop would never see the end of
  // the pipe.
  close(fds[1]);
  std::string report;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) report.append(buf, n);
  close(fds[0]);
  int status = 0;
  // Waiting comes after reading: a child with more to write than the pipe holds would block, and a
  // parent already waiting for it would never drain the pipe.
  waitpid(pid, &status, 0);
  return report + Ended(status);
}

// The report's "name errno" lines, keyed by name.
std::map<std::string, int> Outcomes(const std::string& report) {
  std::map<std::string, int> outcomes;
  size_t start = 0;
  while (start < report.size()) {
    size_t end = report.find('\n', start);
    // The last line may lack a newline, as the text from Ended does. "child died by signal 9"
    // becomes a key of its own, which no test expects, so the comparison fails.
    if (end == std::string::npos) end = report.size();
    const std::string line = report.substr(start, end - start);
    // Names contain spaces, so the split is at the last one: "clone of a process 1" gives "clone
    // of a process" and 1.
    const size_t space = line.rfind(' ');
    if (space != std::string::npos) {
      outcomes[line.substr(0, space)] = std::atoi(line.c_str() + space + 1);
    }
    start = end + 1;
  }
  return outcomes;
}

// Installs the probe beneath everything else, or says why it could not.
bool InstallProbe(const std::vector<long>& calls, std::string& report) {
  std::vector<sock_filter> probe = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  for (long nr : calls) {
    // On a match the jump is 0, to the return that follows; otherwise it is 1, past that return to
    // the next comparison. Two calls make six instructions: the load, two pairs and the final
    // allow. An empty list leaves a filter that allows everything and only shows whether filters
    // can be installed.
    probe.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(nr), 0, 1));
    probe.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | kPassed));
  }
  probe.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  if (InstallFilter(probe)) return true;
  // Replaces the report, since SkipWhenUnavailable looks for this 13-character prefix at its very
  // start and cuts it off to show the reason.
  report = std::string("unavailable: ") + std::strerror(errno);
  return false;
}

// The errno of a call that returned -1, or 0.
int ErrnoOf(long result) { return result == -1 ? errno : 0; }

// Writes the line format that Outcomes reads back: the name, a space, the errno, a newline.
void Note(std::string& report, const std::string& name, int err) {
  report += name + " " + std::to_string(err) + "\n";
}

void SkipWhenUnavailable(const std::string& report) {
  // GTEST_SKIP returns from this function only, so each caller must test IsSkipped() and return
  // itself, or it would go on to compare a report with no results in it.
  if (report.rfind("unavailable: ", 0) != 0) return;
#if defined(MORVENA_TEST_EMULATOR)
  GTEST_SKIP() << "under " << MORVENA_TEST_EMULATOR
               << ", which refuses seccomp filters (" << report.substr(13)
               << ")";
#else
  GTEST_SKIP() << "this kernel offers no seccomp filter (" << report.substr(13)
               << ")";
#endif
}

TEST(SandboxKernelTest, RefusesEachFamilyAndTheRunStillWorks) {
  const std::string report = InChild([](std::string& report) {
    // The calls that would change something if they ran.
    std::vector<long> unconditional;
    for (const Unconditional& call : UnconditionalRefusals()) {
      unconditional.push_back(call.nr);
    }
    // The probe has to go in first. It and the launcher's filters answer with the same action, an
    // errno, and the kernel then takes the latest filter's answer; installed last, the probe would
    // hide the launcher's errnos.
    if (!InstallProbe(unconditional, report)) return;
    // The filter of a build without the leak checker is used whatever the build, so the
    // expectations stay the same. The child leaves through _exit and runs no leak check that would
    // need more.
    if (!InstallFilter(SandboxFilter(SandboxStage::kAfterKillall, false))) {
      report = "the launcher's first filter was refused";
      return;
    }
    // syscall() bypasses the libc wrappers, which may use another call than the one named, so the
    // number tested is the number made.
    const auto call = [&](const char* name, long nr, long a = 0, long b = 0,
                          long c = 0, long d = 0, long e = 0) {
      Note(report, name, ErrnoOf(syscall(nr, a, b, c, d, e)));
    };
    for (const Unconditional& refused : UnconditionalRefusals()) {
      call(refused.name, refused.nr);
    }

    // Decided by their arguments; harmless should one run.
    const long child = syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    // Should the clone get through, the new process must leave at once, or it would carry on with
    // the body and write a second report into the same pipe.
    if (child == 0) _exit(0);
    if (child > 0) waitpid(pid_t(child), nullptr, 0);
    // waitpid runs only after a successful clone, so after a failed one errno is still the
    // clone's.
    Note(report, "clone of a process", ErrnoOf(child));
    // The process number is above the highest Linux can assign, so no real process is attached to,
    // and without the filter the error would be ESRCH and not EPERM.
    call("ptrace attach", SYS_ptrace, PTRACE_ATTACH, 0x3fffffff);
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    Note(report, "mmap of data", page == MAP_FAILED ? errno : 0);
    void* code = mmap(nullptr, 4096, PROT_READ | PROT_EXEC,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    Note(report, "mmap executable", code == MAP_FAILED ? errno : 0);
    call("mprotect to executable", SYS_mprotect, long(page), 4096,
         PROT_READ | PROT_EXEC);
    // A key of -1 makes the call act as mprotect does, so the result does not depend on the
    // processor having protection keys.
    call("pkey_mprotect to executable", SYS_pkey_mprotect, long(page), 4096,
         PROT_READ | PROT_EXEC, -1);
    call("mprotect to read-only", SYS_mprotect, long(page), 4096, PROT_READ);
    // System V segments outlive the process that made them, so this one is removed below whatever
    // the attach returned.
    const int shm = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    void* shared = shmat(shm, nullptr, SHM_EXEC);
    Note(report, "shmat executable", shared == (void*)-1 ? errno : 0);
    shmctl(shm, IPC_RMID, nullptr);
    // This value only asks for the current personality and changes nothing.
    call("personality query", SYS_personality, 0xffffffff);
    call("personality read-implies-exec", SYS_personality, READ_IMPLIES_EXEC);

    // The lookup's sockets, then none.
    const int before = socket(AF_UNIX, SOCK_STREAM, 0);
    Note(report, "socket during the lookup", before < 0 ? errno : 0);
    if (!InstallFilter(SandboxFilter(SandboxStage::kAfterLookup, false))) {
      report = "the launcher's second filter was refused";
      return;
    }
    call("socket", SYS_socket, AF_UNIX, SOCK_STREAM);
    int pair[2];
    call("socketpair", SYS_socketpair, AF_UNIX, SOCK_STREAM, 0, long(pair));
    // `before` was opened under the first filter and is still a valid descriptor: the second
    // filter takes away the calls, not what is already open.
    call("connect", SYS_connect, before);
    call("bind", SYS_bind, before);
    call("listen", SYS_listen, before);
    call("accept", SYS_accept, before);
    call("accept4", SYS_accept4, before);

    // What the rest of the run does: files, their flush, memory, a thread
    // (glibc's clone3, answered ENOSYS, falls back to clone).
    char path[] = "/tmp/sandbox_test.XXXXXX";
    // mkstemp writes the chosen name over the X's, so the path is an array that can be changed,
    // and unlink below gets the real name.
    const int fd = mkstemp(path);
    Note(report, "create a file", fd < 0 ? errno : 0);
    // write returns a count, so it is turned into the 0 or -1 that ErrnoOf understands.
    Note(report, "write", ErrnoOf(write(fd, "x", 1) == 1 ? 0 : -1));
    Note(report, "fdatasync", ErrnoOf(fdatasync(fd)));
    Note(report, "syncfs", ErrnoOf(syncfs(fd)));
    Note(report, "close", ErrnoOf(close(fd)));
    Note(report, "unlink", ErrnoOf(unlink(path)));
    Note(report, "munmap", ErrnoOf(munmap(page, 4096)));
    std::thread thread([] {});
    thread.join();
    // std::thread throws when it cannot start a thread, so this line is reached only after one has
    // run and been joined.
    Note(report, "a thread", 0);
  });
  SkipWhenUnavailable(report);
  if (IsSkipped()) return;

  // The whole map is compared, so each name noted in the child needs an entry here or in the loops
  // below; a line missing from the report fails the test as much as a wrong errno.
  std::map<std::string, int> expected = {
      {"mmap of data", 0},
      {"mprotect to read-only", 0},
      {"personality query", 0},
      {"socket during the lookup", 0},
      {"create a file", 0},
      {"write", 0},
      {"fdatasync", 0},
      {"syncfs", 0},
      {"close", 0},
      {"unlink", 0},
      {"munmap", 0},
      {"a thread", 0},
  };
  for (const Unconditional& refused : UnconditionalRefusals()) {
    expected[refused.name] = refused.err;
  }
  for (const char* refused :
       {"clone of a process", "ptrace attach", "mmap executable",
        "mprotect to executable", "pkey_mprotect to executable",
        "shmat executable", "personality read-implies-exec", "socket",
        "socketpair", "connect", "bind", "listen", "accept", "accept4"}) {
    expected[refused] = EPERM;
  }
  EXPECT_EQ(Outcomes(report), expected) << report;
}

#if defined(__x86_64__)
// An x32 call carries its ABI in its number, under x86-64's AUDIT_ARCH.
TEST(SandboxKernelTest, RefusesX32Calls) {
  const std::string report = InChild([](std::string& report) {
    // getpid changes nothing, so the probe has no calls to intercept and only finds out whether
    // filters are available.
    if (!InstallProbe({}, report)) return;
    InstallFilter(SandboxFilter(SandboxStage::kAfterKillall, false));
    // Filters run before the kernel looks up the number. A kernel without x32 would answer ENOSYS
    // by itself, so EPERM can only come from the filter.
    Note(report, "x32 getpid", ErrnoOf(syscall(0x40000000 | SYS_getpid)));
  });
  SkipWhenUnavailable(report);
  if (IsSkipped()) return;
  EXPECT_EQ(report, "x32 getpid " + std::to_string(EPERM) + "\n");
}

// i386's getpid through int 0x80, with and without the filter.
std::string I386Getpid(bool confined) {
  return InChild([confined](std::string& report) {
    if (confined) {
      if (!InstallProbe({}, report)) return;
      InstallFilter(SandboxFilter(SandboxStage::kAfterKillall, false));
    }
    // A kernel without the 32-bit entry faults: die of it, unreported.
    signal(SIGSEGV, SIG_DFL);
    long result;  // i386's getpid is 20; the kernel answers -errno
    asm volatile("int $0x80" : "=a"(result) : "a"(20L) : "memory");
    // No libc wrapper is involved, so errno is not set and the error is in the result: -1 is noted
    // as 1, EPERM, while a process number is noted as 0.
    Note(report, "i386 getpid", result < 0 ? int(-result) : 0);
  });
}

TEST(SandboxKernelTest, RefusesI386Calls) {
  // The unconfined run comes first to tell a kernel without this entry from a refusal. There the
  // child dies by a signal, the report differs from a plain success, and the test is skipped.
  if (I386Getpid(false) != "i386 getpid 0\n") {
    GTEST_SKIP() << "this kernel takes no i386 calls through int 0x80";
  }
  const std::string report = I386Getpid(true);
  SkipWhenUnavailable(report);
  if (IsSkipped()) return;
  EXPECT_EQ(report, "i386 getpid " + std::to_string(EPERM) + "\n");
}
#endif

}  // namespace
}  // namespace morvena
