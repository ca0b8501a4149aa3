// The run's confinement. Once killall has been waited for, the run starts no
// program, makes no process, traces nothing, maps no code and mounts
// nothing; once the lookup has returned, it opens no socket either. Each
// stage is a seccomp filter that answers those calls EPERM (clone3, whose
// flags a filter cannot read, ENOSYS, so the C library falls back to clone)
// and lets every other call through: a call that some rare path needs and
// that a list of allowed calls missed would stop every update on that
// machine for good, while the calls refused here are ones no path of the
// run makes. A call from another ABI than the launcher's own is refused
// whole.
//
// Installing reports nothing: where the kernel, a container or an emulator
// offers no seccomp, the run goes on unconfined and says nothing.
#pragma once

#include <linux/filter.h>

#include <vector>

namespace morvena {

enum class SandboxStage {
  kAfterKillall,  // no programs, processes, tracing, code or mounts
  kAfterLookup,   // stacked on the first: no sockets
};

// The stage's filter for this processor. `leak_checker` leaves room for
// LeakSanitizer's check at exit, which clones a task (CLONE_VM, CLONE_FS,
// CLONE_FILES and CLONE_UNTRACED, nothing else) that attaches to the process
// with ptrace and reads its registers: the sanitized builds ask for it.
std::vector<sock_filter> SandboxFilter(SandboxStage stage, bool leak_checker);

// Installs `filter` on the calling thread, after PR_SET_NO_NEW_PRIVS, and
// returns whether the kernel took it.
bool InstallFilter(const std::vector<sock_filter>& filter);

// Installs the stage's filter of this build (with the leak checker's room
// in a sanitized one). A refusal is dropped on purpose: the run is the same
// without it.
void EnterSandbox(SandboxStage stage);

}  // namespace morvena
