#include "launcher/sandbox.h"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/shm.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace morvena {
namespace {

#if defined(__x86_64__)
constexpr uint32_t kNativeArch = AUDIT_ARCH_X86_64;
// x32 calls carry this bit in their number, under the same AUDIT_ARCH.
constexpr uint32_t kX32Bit = 0x40000000;
#elif defined(__aarch64__)
constexpr uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
#else
#error "the launcher is built for x86-64 or aarch64"
#endif

// Whether this build leaves the leak checker its room.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeakCheckerBuild = true;
#else
constexpr bool kLeakCheckerBuild = false;
#endif

constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr uint32_t kRefuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
constexpr uint32_t kNoSuchCall =
    SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);

// The one task LeakSanitizer clones at exit, and what it asks of ptrace.
constexpr uint32_t kLeakCheckerClone =
    CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_UNTRACED;
constexpr std::initializer_list<uint32_t> kLeakCheckerPtrace = {
    PTRACE_ATTACH,  PTRACE_DETACH,    PTRACE_CONT,
    PTRACE_KILL,    PTRACE_GETREGSET,
#if defined(__x86_64__)
    PTRACE_GETREGS, PTRACE_GETFPREGS,
#endif
};

// Refused once killall has run, whatever their arguments.
constexpr std::initializer_list<long> kNoPrograms = {
    // Starting programs and making processes (clone is decided by its flags).
    SYS_execve,
    SYS_execveat,
#if defined(SYS_fork)
    SYS_fork,
    SYS_vfork,
#endif
    // Reaching into other processes.
    SYS_process_vm_readv,
    SYS_process_vm_writev,
    SYS_kcmp,
    SYS_pidfd_getfd,
    // Mounts and namespaces.
    SYS_mount,
    SYS_umount2,
    SYS_fsopen,
    SYS_fsconfig,
    SYS_fsmount,
    SYS_fspick,
    SYS_move_mount,
    SYS_open_tree,
    SYS_mount_setattr,
    SYS_pivot_root,
    SYS_chroot,
    SYS_setns,
    SYS_unshare,
    // Kernel surfaces the run never needs.
    SYS_bpf,
    SYS_perf_event_open,
    SYS_userfaultfd,
    SYS_keyctl,
    SYS_add_key,
    SYS_request_key,
    SYS_io_uring_setup,
    SYS_io_uring_enter,
    SYS_io_uring_register,
    SYS_init_module,
    SYS_finit_module,
    SYS_delete_module,
    SYS_kexec_load,
    SYS_kexec_file_load,
    SYS_reboot,
    SYS_swapon,
    SYS_swapoff,
    SYS_acct,
    SYS_quotactl,
    SYS_quotactl_fd,
    SYS_clock_settime,
    SYS_clock_adjtime,
    SYS_settimeofday,
    SYS_adjtimex,
#if defined(SYS_ioperm)
    SYS_ioperm,
    SYS_iopl,
#endif
};

// Refused once the lookup has returned.
constexpr std::initializer_list<long> kNoSockets = {
    SYS_socket, SYS_socketpair, SYS_connect, SYS_bind,
    SYS_listen, SYS_accept,     SYS_accept4,
};

using Program = std::vector<sock_filter>;

sock_filter Op(uint16_t code, uint32_t k) { return BPF_STMT(code, k); }
sock_filter Jump(uint16_t code, uint32_t k, size_t yes, size_t no) {
  return BPF_JUMP(code, k, static_cast<uint8_t>(yes), static_cast<uint8_t>(no));
}

sock_filter LoadArgument(int i) {
  // The low half of the argument: both processors are little-endian, and
  // every flag tested here lies in it.
  return Op(BPF_LD | BPF_W | BPF_ABS,
            offsetof(seccomp_data, args) + 8 * static_cast<uint32_t>(i));
}

// Refused when argument `i` has any bit of `bits`.
Program RefuseWhenSet(int i, uint32_t bits) {
  return {LoadArgument(i), Jump(BPF_JMP | BPF_JSET | BPF_K, bits, 0, 1),
          Op(BPF_RET | BPF_K, kRefuse), Op(BPF_RET | BPF_K, kAllow)};
}

// Allowed when argument `i` is one of `values`, refused otherwise.
Program AllowOnly(int i, std::initializer_list<uint32_t> values) {
  Program p{LoadArgument(i)};
  size_t left = values.size();
  for (uint32_t v : values)
    p.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, v, left--, 0));
  p.push_back(Op(BPF_RET | BPF_K, kRefuse));
  p.push_back(Op(BPF_RET | BPF_K, kAllow));
  return p;
}

// A clone that makes a thread; in a leak-checking build, also the checker's.
Program CloneRule(bool leak_checker) {
  Program p{LoadArgument(0)};
  p.push_back(
      Jump(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, leak_checker ? 2 : 1, 0));
  if (leak_checker) {
    p.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, kLeakCheckerClone, 1, 0));
  }
  p.push_back(Op(BPF_RET | BPF_K, kRefuse));
  p.push_back(Op(BPF_RET | BPF_K, kAllow));
  return p;
}

// personality(0xffffffff) only asks; any other value that reads as
// executable is refused.
Program PersonalityRule() {
  return {LoadArgument(0), Jump(BPF_JMP | BPF_JEQ | BPF_K, 0xffffffff, 2, 0),
          Jump(BPF_JMP | BPF_JSET | BPF_K, READ_IMPLIES_EXEC, 0, 1),
          Op(BPF_RET | BPF_K, kRefuse), Op(BPF_RET | BPF_K, kAllow)};
}

class Builder {
 public:
  // Every call from another ABI is refused before its number is read: the
  // same number names another call there.
  Builder() {
    p_.push_back(Op(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    p_.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, kNativeArch, 1, 0));
    p_.push_back(Op(BPF_RET | BPF_K, kRefuse));
    p_.push_back(Op(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
    p_.push_back(Jump(BPF_JMP | BPF_JGE | BPF_K, kX32Bit, 0, 1));
    p_.push_back(Op(BPF_RET | BPF_K, kRefuse));
#endif
  }

  void Answer(long nr, uint32_t action) {
    p_.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(nr), 0, 1));
    p_.push_back(Op(BPF_RET | BPF_K, action));
  }
  void Answer(std::initializer_list<long> nrs, uint32_t action) {
    for (long nr : nrs) Answer(nr, action);
  }
  // The call `nr` is decided by `rule`, which ends in returns.
  void Decide(long nr, const Program& rule) {
    // A jump skips at most 255 instructions; each rule is a handful.
    p_.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(nr), 0, rule.size()));
    p_.insert(p_.end(), rule.begin(), rule.end());
  }

  Program Finish() {
    p_.push_back(Op(BPF_RET | BPF_K, kAllow));
    return std::move(p_);
  }

 private:
  Program p_;
};

}  // namespace

std::vector<sock_filter> SandboxFilter(SandboxStage stage, bool leak_checker) {
  Builder b;
  if (stage == SandboxStage::kAfterLookup) {
    b.Answer(kNoSockets, kRefuse);
    return b.Finish();
  }
  b.Answer(kNoPrograms, kRefuse);
  b.Answer(SYS_clone3, kNoSuchCall);
  b.Decide(SYS_clone, CloneRule(leak_checker));
  if (leak_checker) {
    b.Decide(SYS_ptrace, AllowOnly(0, kLeakCheckerPtrace));
  } else {
    b.Answer(SYS_ptrace, kRefuse);
  }
  b.Decide(SYS_mmap, RefuseWhenSet(2, PROT_EXEC));
  b.Decide(SYS_mprotect, RefuseWhenSet(2, PROT_EXEC));
  b.Decide(SYS_pkey_mprotect, RefuseWhenSet(2, PROT_EXEC));
  b.Decide(SYS_shmat, RefuseWhenSet(2, SHM_EXEC));
  b.Decide(SYS_personality, PersonalityRule());
  return b.Finish();
}

bool InstallFilter(const std::vector<sock_filter>& filter) {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  sock_fprog program{static_cast<unsigned short>(filter.size()),
                     const_cast<sock_filter*>(filter.data())};
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

void EnterSandbox(SandboxStage stage) {
  // Not installed (no seccomp in this kernel, a container that forbids it,
  // an emulator that refuses it): the run goes on as it would, unconfined.
  (void)InstallFilter(SandboxFilter(stage, kLeakCheckerBuild));
}

}  // namespace morvena
