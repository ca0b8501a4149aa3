// A classic-BPF evaluator for seccomp filters, as the kernel runs them over a
// call's seccomp_data: enough of the instruction set for the filters the
// launcher builds (absolute word loads, the constant jumps, returns), so
// that their decisions can be checked for any processor and any call, under
// an emulator too. An instruction it does not know, a load outside the data,
// a jump past the end or a program that falls off its end evaluate to
// nothing, which a test takes as a failure.
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <vector>

namespace morvena {

inline seccomp_data Call(uint32_t arch, long nr,
                         std::initializer_list<uint64_t> args = {}) {
  seccomp_data data{};
  data.arch = arch;
  data.nr = static_cast<int>(nr);
  int i = 0;
  for (uint64_t a : args) data.args[i++] = a;
  return data;
}

inline std::optional<uint32_t> Evaluate(const std::vector<sock_filter>& program,
                                        const seccomp_data& data) {
  // The kernel takes at most BPF_MAXINSNS instructions.
  if (program.empty() || program.size() > BPF_MAXINSNS) return std::nullopt;
  uint32_t a = 0;
  for (size_t pc = 0; pc < program.size(); ++pc) {
    const sock_filter& op = program[pc];
    size_t skip = 0;
    switch (op.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        if (op.k % 4 != 0 || op.k + 4 > sizeof(data)) return std::nullopt;
        std::memcpy(&a, reinterpret_cast<const char*>(&data) + op.k, 4);
        continue;
      case BPF_JMP | BPF_JA:
        skip = op.k;
        break;
      case BPF_JMP | BPF_JEQ | BPF_K:
        skip = a == op.k ? op.jt : op.jf;
        break;
      case BPF_JMP | BPF_JGT | BPF_K:
        skip = a > op.k ? op.jt : op.jf;
        break;
      case BPF_JMP | BPF_JGE | BPF_K:
        skip = a >= op.k ? op.jt : op.jf;
        break;
      case BPF_JMP | BPF_JSET | BPF_K:
        skip = (a & op.k) != 0 ? op.jt : op.jf;
        break;
      case BPF_RET | BPF_K:
        return op.k;
      default:
        return std::nullopt;
    }
    if (pc + 1 + skip >= program.size()) return std::nullopt;
    pc += skip;
  }
  return std::nullopt;
}

}  // namespace morvena
