"""Splits perf samples of one launcher run into the stages of its work: the
digest, inflate and CRC, the file writes, the flush and the rest. Used by
bench.py; pure text in, counts out."""

import os

STAGES = [
    ("MD5", "digest"),
    ("reading the archive (read)", "digest"),
    ("inflate", "inflate and CRC"),
    ("CRC-32", "inflate and CRC"),
    ("reading the archive (pread)", "inflate and CRC"),
    ("memory copies", "inflate and CRC"),
    ("inflate, CRC-32, copies (not told apart)", "inflate and CRC"),
    ("file data (write)", "file writes"),
    ("open, close, mkdir, stat", "file writes"),
    ("syncfs", "flush"),
    ("page faults, memory, exit", "other"),
    ("start-up, killall, lookup", "other"),
    ("other", "other"),
]

# Kernel and C library functions that tell which call a sample serves,
# looked for from the leaf up.
MARKERS = [
    (("__x64_sys_syncfs", "sync_filesystem", "syncfs"), "syncfs"),
    (("ksys_write", "__x64_sys_write", "__x64_sys_pwrite64", "__libc_write",
      "__GI___libc_write"), "file data (write)"),
    (("ksys_pread64", "__x64_sys_pread64", "__libc_pread"),
     "reading the archive (pread)"),
    (("ksys_read", "__x64_sys_read", "__libc_read"),
     "reading the archive (read)"),
    (("do_sys_openat2", "__x64_sys_openat", "__fput", "__x64_sys_close",
      "do_mkdirat", "__x64_sys_mkdir", "vfs_statx", "__do_sys_newfstatat",
      "__x64_sys_newfstatat", "__do_sys_newstat", "__x64_sys_fstat",
      "do_sys_ftruncate", "__x64_sys_ftruncate", "__libc_open64",
      "__open64", "__close", "__mkdir", "__GI___stat64", "__fstat64",
      "ftruncate64"), "open, close, mkdir, stat"),
    (("asm_exc_page_fault", "exc_page_fault", "do_exit", "__x64_sys_munmap",
      "__x64_sys_mmap", "__x64_sys_brk"), "page faults, memory, exit"),
]


def classify(frames, phase):
    """Stage of one sample from its phase and its call chain, leaf first."""
    if phase == "start":
        return "start-up, killall, lookup"
    names = {sym for sym, _ in frames}
    for marks, stage in MARKERS:
        if names.intersection(marks):
            if stage == "reading the archive (read)" and phase != "digest":
                return "other"
            return stage
    sym, dso = frames[0] if frames else ("", "")
    low = sym.lower()
    # A stripped static launcher names none of its functions: its own user
    # code is then told apart by phase alone.
    stripped = (os.path.basename(dso).startswith("morvena-launch")
                and sym in ("", "[unknown]"))
    if phase == "digest":
        # OpenSSL's MD5 core carries no exported symbol: in this phase its
        # library is the digest.
        return ("MD5" if "libcrypto" in dso or "md5" in low or stripped
                else "other")
    if stripped:
        return "inflate, CRC-32, copies (not told apart)"
    if "crc" in low:
        return "CRC-32"
    if ("inflate" in low or "huff" in low or "libisal" in dso
            or "libz." in dso):
        return "inflate"
    if "memcpy" in low or "memmove" in low:
        return "memory copies"
    return "other"


def split_stages(text, freq, found, matched):
    counts = {}
    frames, comm, when = [], None, 0.0

    def flush():
        if comm is not None and comm.startswith("morvena-launch"):
            phase = ("start" if when < found else
                     "digest" if when < matched else "extract")
            stage = classify(frames, phase)
            counts[stage] = counts.get(stage, 0) + 1

    for line in text.splitlines():
        if not line.strip():
            continue
        if not line[0].isspace():
            flush()
            head = line.split()
            comm, frames = head[0], []
            stamp = next((w for w in head[1:] if w.endswith(":")), "0:")
            when = float(stamp[:-1])
            continue
        parts = line.split(None, 1)
        if len(parts) < 2:
            continue
        rest = parts[1]
        dso = rest[rest.rfind("(") + 1:-1] if rest.endswith(")") else ""
        sym = rest[:rest.rfind("(")].strip() if dso else rest.strip()
        sym = sym.split("+0x")[0]
        frames.append((sym, dso))
    flush()
    total = sum(counts.values()) or 1
    return {"samples": total, "freq": freq,
            "stages": {name: counts.get(name, 0) for name, _ in STAGES}}


