#!/usr/bin/python3
"""Times the launcher's whole update run against the usual ways of doing the
same job, side by side in one run, and reports Markdown and a chart.

    /usr/bin/python3 bench/bench.py            # full: about 10 minutes
    /usr/bin/python3 bench/bench.py --quick    # small archives, seconds

Peers: `md5sum -c` then `unzip -oq` (the shell-script way), `bsdtar -xf` and
Python's zipfile extractall, each into an empty folder and over an existing
install. The launcher runs for real: `killall`, the release lookup against
the local stand-in service (tests/e2e/standin.py), the MD5 digest and the
extraction. Reports only; it asserts nothing about speed.
"""

import argparse
import datetime
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import gen  # noqa: E402

PACKAGE = "morvena_v9.9.9_linux_amd64.zip"
DOWNLOADS = "https://github.com/talsevin/morvena-vureva/releases/download/v9.9.9"
COMPLETE = "Update complete, starting Morvena Vevuve..."
TOOLS = ["launcher", "md5sum+unzip", "bsdtar", "python-zipfile"]
MODES = ["empty", "over"]
MODE_TEXT = {"empty": "empty folder", "over": "over an install"}
RSS_FILE = Path("/tmp/bench-rss")
WARM_BUFFER = bytearray(1 << 20)
PY_EXTRACT = ("import sys, zipfile; "
              "zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])")


def log(*args):
    print("bench:", *args, file=sys.stderr, flush=True)


def need(program, package):
    if shutil.which(program) is None:
        sys.exit(f"bench: {program} is missing; install the Debian package "
                 f"{package} (scripts/install-deps.sh lists it)")


# ------------------------------------------------------------------ building

def build_launcher(build_dir):
    if not (build_dir / "build.ninja").exists():
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir), "-G",
                        "Ninja", "-DCMAKE_BUILD_TYPE=Release"], check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build_dir), "--target",
                    "morvena-launcher"], check=True, stdout=subprocess.DEVNULL)
    cache = (build_dir / "CMakeCache.txt").read_text()
    build_type = next((line.split("=", 1)[1] for line in cache.splitlines()
                       if line.startswith("CMAKE_BUILD_TYPE:")), "?")
    return build_dir / "morvena-launcher", build_type


def build_kernels(work):
    source = ROOT / "bench" / "kernels.cc"
    binary = work / "kernels"
    if binary.exists() and binary.stat().st_mtime > source.stat().st_mtime:
        return binary
    if not Path("/usr/include/isa-l/igzip_lib.h").exists():
        sys.exit("bench: ISA-L headers are missing; install libisal-dev")
    subprocess.run(["g++", "-O2", "-std=c++17", str(source), "-o", str(binary),
                    "-lisal", "-lcrypto", "-lz"], check=True)
    return binary


# ------------------------------------------------------------------ running

class Timed:
    def __init__(self, seconds, rss_kib, out):
        self.seconds, self.rss_kib, self.out = seconds, rss_kib, out


def timed(cmd, env=None, capture=False):
    """Wall time and peak resident set of one command. The peak comes from
    /usr/bin/time: a child of this (large) Python process would report our
    own pages as its high-water mark."""
    rss_file = RSS_FILE
    start = time.perf_counter()
    proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", str(rss_file)] +
                          cmd, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE if capture else
                          subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if proc.returncode != 0 and not (cmd[0] == "killall" and
                                     proc.returncode == 1):
        raise RuntimeError(f"{cmd} failed ({proc.returncode}): "
                           f"{(proc.stdout or b'').decode(errors='replace')}"
                           f"{proc.stderr.decode(errors='replace')}")
    rss_kib = int(rss_file.read_text().split()[-1])
    return Timed(seconds, rss_kib, (proc.stdout or b"").decode(
        errors="replace"))


def clear(folder, keep=()):
    for child in folder.iterdir():
        if child.name in keep:
            continue
        if child.is_dir() and not child.is_symlink():
            shutil.rmtree(child)
        else:
            child.unlink()


def tree_size(folder, skip=()):
    files = size = 0
    for dirpath, _, names in os.walk(folder):
        for name in names:
            if name in skip and dirpath == str(folder):
                continue
            files += 1
            size += os.lstat(os.path.join(dirpath, name)).st_size
    return files, size


class Stand:
    """The stand-in release service, publishing one release whose amd64
    checksum asset is set per archive."""

    def __init__(self):
        import standin
        listing = [{"tag_name": "v9.9.9", "prerelease": False, "assets": [
            {"name": PACKAGE, "browser_download_url": f"{DOWNLOADS}/{PACKAGE}"},
            {"name": PACKAGE + ".md5",
             "browser_download_url": f"{DOWNLOADS}/{PACKAGE}.md5"}]}]
        started = standin.start(listing, {})
        self.service = started[0] if isinstance(started, tuple) else started
        env = started[1] if isinstance(started, tuple) else self.service.env()
        self.env = {k: v for k, v in os.environ.items()
                    if not k.lower().endswith("_proxy")}
        self.env.update(env)

    def publish(self, md5):
        self.service.answer(f"{DOWNLOADS}/{PACKAGE}.md5",
                            f"{md5}  {PACKAGE}\n".encode())

    def close(self):
        self.service.close()


class Bench:
    def __init__(self, args, launcher, stand):
        self.args = args
        self.launcher = launcher
        self.stand = stand
        self.work = args.work / "run"
        if self.work.exists():
            shutil.rmtree(self.work)
        self.work.mkdir(parents=True)

    def folders(self, name):
        """Destination folder of each (tool, mode); the launcher's is its
        install folder, which holds its executable."""
        folders = {}
        for mode in MODES:
            for tool in TOOLS:
                folder = self.work / name / f"{tool}-{mode}"
                if tool == "launcher":
                    folder = folder / "app"
                folder.mkdir(parents=True, exist_ok=True)
                folders[tool, mode] = folder
            shutil.copy2(self.launcher,
                         folders["launcher", mode] / "morvena-launcher")
        return folders

    def command(self, tool, manifest, folder, md5_file):
        archive = manifest["path"]
        if tool == "launcher":
            return [str(folder / "morvena-launcher")]
        if tool == "md5sum+unzip":
            return ["sh", "-c", 'md5sum -c --quiet "$1" && unzip -oq "$2" -d "$3"',
                    "sh", str(md5_file), archive, str(folder)]
        if tool == "bsdtar":
            return ["bsdtar", "-xf", archive, "-C", str(folder)]
        return ["/usr/bin/python3", "-c", PY_EXTRACT, archive, str(folder)]

    def prepare(self, tool, mode, manifest, folder):
        if mode == "empty":
            clear(folder, keep=("morvena-launcher",))
        if tool == "launcher":
            target = folder / "morvena-update.zip"
            if target.exists():
                target.unlink()
            os.link(manifest["path"], target)
        # Nothing of the previous run may still be on its way to the disk.
        os.sync()
        # Every tool starts with the archive in the page cache, which this
        # machine may have reclaimed since the last run.
        with open(manifest["path"], "rb", buffering=0) as f:
            while f.readinto(WARM_BUFFER):
                pass

    def run_archive(self, manifest):
        name = manifest["name"]
        folders = self.folders(name)
        md5_file = self.work / name / "archive.md5"
        md5_file.write_text(f"{manifest['md5']}  {manifest['path']}\n")
        self.stand.publish(manifest["md5"])
        results = {(t, m): [] for t in TOOLS for m in MODES}
        total = self.args.warmup + self.args.reps
        for rep in range(total):
            # Rotate the order, so no tool always runs right after another.
            order = TOOLS[rep % len(TOOLS):] + TOOLS[:rep % len(TOOLS)]
            warmup = rep < self.args.warmup
            # The warm-up is there to lay down the install to write over.
            for mode in ["over"] if warmup else MODES:
                for tool in order:
                    folder = folders[tool, mode]
                    self.prepare(tool, mode, manifest, folder)
                    env = self.stand.env if tool == "launcher" else None
                    r = timed(self.command(tool, manifest, folder, md5_file),
                              env=env, capture=tool == "launcher")
                    if tool == "launcher":
                        self.check(r, folder, manifest)
                    if mode == "empty":
                        # Gone before it reaches the disk: the next sync
                        # then has nothing of it to write.
                        clear(folder, keep=("morvena-launcher",))
                    if not warmup:
                        results[tool, mode].append(r)
            log(f"{name}: repetition {rep + 1}/{total} done")
        return results

    def check(self, r, folder, manifest):
        if not r.out.rstrip("\n").endswith(COMPLETE):
            raise RuntimeError(f"launcher run failed:\n{r.out}")
        files, size = tree_size(folder, skip=("morvena-launcher",))
        if (files, size) != (manifest["files"], manifest["unpacked"]):
            raise RuntimeError(
                f"launcher wrote {files} files, {size} bytes; the archive "
                f"holds {manifest['files']}, {manifest['unpacked']}")

    def no_update(self, count):
        folder = self.work / "no-update" / "app"
        folder.mkdir(parents=True)
        shutil.copy2(self.launcher, folder / "morvena-launcher")
        times = {"launcher": [], "killall": []}
        env = {k: v for k, v in os.environ.items()
               if not k.lower().endswith("_proxy")}
        for _ in range(count):
            times["launcher"].append(timed([str(folder / "morvena-launcher")],
                                           env=env, capture=True))
            times["killall"].append(timed(["killall", "morvena-deploy"]))
        return times

    def profile(self, manifest):
        """perf samples of one launcher run into an empty folder, split by
        stage. None when perf cannot sample here."""
        if shutil.which("perf") is None:
            return None
        folders = self.folders(manifest["name"])
        folder = folders["launcher", "empty"]
        self.stand.publish(manifest["md5"])
        self.prepare("launcher", "empty", manifest, folder)
        data = self.work / "perf.data"
        # The launcher's own progress lines mark its phases: what comes
        # before "Update found" is start-up and lookup, then the digest,
        # then the extraction. perf stamps samples with the same clock.
        proc = subprocess.Popen(
            ["perf", "record", "-q", "-k", "CLOCK_MONOTONIC", "-F", "1999",
             "-g", "-o", str(data), "--", str(folder / "morvena-launcher")],
            env=self.stand.env, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, text=True)
        marks = {}
        for line in proc.stdout:
            marks.setdefault(line.strip(), time.clock_gettime(
                time.CLOCK_MONOTONIC))
        if proc.wait() != 0 or not data.exists():
            return None
        found = marks.get("Update found, checking MD5 hash...")
        matched = marks.get("MD5 hash matches, extracting update...")
        if found is None or matched is None:
            return None
        script = subprocess.run(
            ["perf", "script", "-i", str(data), "-F", "comm,time,ip,sym,dso"],
            capture_output=True, text=True, errors="replace")
        return split_stages(script.stdout, 1999, found, matched)


# ------------------------------------------------------------------ profile

STAGES = [
    ("MD5", "digest"),
    ("reading the archive (read)", "digest"),
    ("inflate", "inflate and CRC"),
    ("CRC-32", "inflate and CRC"),
    ("reading the archive (pread)", "inflate and CRC"),
    ("memory copies", "inflate and CRC"),
    ("file data (write)", "file writes"),
    ("open, close, mkdir, stat", "file writes"),
    ("page faults, memory, exit", "other"),
    ("start-up, killall, lookup", "other"),
    ("other", "other"),
]

# Kernel and C library functions that tell which call a sample serves,
# looked for from the leaf up.
MARKERS = [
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
    if phase == "digest":
        # OpenSSL's MD5 core carries no exported symbol: in this phase its
        # library is the digest.
        return "MD5" if "libcrypto" in dso or "md5" in low else "other"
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


# ------------------------------------------------------------------ report

def median(xs):
    return statistics.median(xs)


def floor_seconds(m, k):
    mb = 1e6
    return (m["size"] / mb / k["md5_mbs"]
            + 2 * m["size"] / mb / k["read_mbs"]
            + m["deflated_out"] / mb / max(k["zlib_inflate_mbs"],
                                           k["isal_inflate_mbs"])
            + m["unpacked"] / mb / max(k["zlib_crc_mbs"], k["isal_crc_mbs"])
            + m["files"] * k["small_file_us"] / 1e6
            + m["unpacked"] / mb / k["write_mbs"])


def summarise(manifest, results, kernels):
    rows = []
    for mode in MODES:
        base = [r.seconds for r in results["launcher", mode]]
        for tool in TOOLS:
            runs = results[tool, mode]
            secs = [r.seconds for r in runs]
            ratios = [s / b for s, b in zip(secs, base)]
            rows.append(dict(tool=tool, mode=mode, median=median(secs),
                             low=min(secs), high=max(secs),
                             ratio=median(ratios),
                             rss=max(r.rss_kib for r in runs) / 1024))
    floor = floor_seconds(manifest, kernels)
    return dict(rows=rows, floor=floor)


def mib(n):
    return f"{n / (1 << 20):.1f} MiB"


def write_report(args, env_info, manifests, kernels, summaries, idle, prof,
                 out):
    md = ["# Benchmark: the launcher's update run against its peers", ""]
    md += [f"Run of {env_info['date']} on {env_info['cpu']} "
           f"({env_info['cores']} cores, measured one run at a time), "
           f"Linux {env_info['kernel']}; launcher build type "
           f"{env_info['build_type']}; {args.reps} repetitions after "
           f"{args.warmup} warm-up, tools alternating within each "
           "repetition; everything on one disk, archives in the page cache, "
           "`sync` before each timed run.", "",
           f"Command: `{env_info['command']}`", ""]
    md += ["## Archives", "",
           "| archive | what | size | unpacked | files | deflated / stored bytes |",
           "|---|---|---:|---:|---:|---:|"]
    for m in manifests:
        md.append(f"| {m['name']} | {gen.DESCRIPTION[m['name']]} | "
                  f"{mib(m['size'])} | {mib(m['unpacked'])} | {m['files']} | "
                  f"{mib(m['deflated_out'])} / {mib(m['stored'])} |")
    md += ["", "## Single-thread kernels, this run", "",
           "Inflate speeds are MB/s of output over the archive's own deflated "
           "entries (up to 128 MB); the others in MB/s of input.", "",
           "| archive | MD5 (OpenSSL) | zlib inflate | ISA-L inflate | zlib crc32 "
           "| ISA-L crc32 | page-cache write | pread | per small file |",
           "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for m in manifests:
        k = kernels[m["name"]]
        md.append(f"| {m['name']} | {k['md5_mbs']:.0f} | "
                  f"{k['zlib_inflate_mbs']:.0f} | {k['isal_inflate_mbs']:.0f} | "
                  f"{k['zlib_crc_mbs']:.0f} | {k['isal_crc_mbs']:.0f} | "
                  f"{k['write_mbs']:.0f} | {k['read_mbs']:.0f} | "
                  f"{k['small_file_us']:.1f} µs |")
    md += ["", "The floor of one run is: the digest at MD5 speed, two reads of "
           "the archive (digest, extraction), inflate at the faster library, "
           "CRC-32 at the faster library, the page-cache writes of every byte "
           "and the creation of every file.", ""]
    md += ["## Wall time", "",
           "Ratio: each peer's time over the launcher's in the same "
           "repetition, median over the repetitions (above 1: the launcher "
           "is faster). Peak RSS: the largest process of the command.", ""]
    for m in manifests:
        s = summaries[m["name"]]
        md += [f"### {m['name']} ({mib(m['size'])}, {m['files']} files)", "",
               "| tool | into | median | spread (min–max) | ratio to launcher "
               "| peak RSS |", "|---|---|---:|---:|---:|---:|"]
        for r in s["rows"]:
            md.append(f"| {r['tool']} | {MODE_TEXT[r['mode']]} | "
                      f"{r['median']:.3f} s | {r['low']:.3f}–{r['high']:.3f} s "
                      f"| {r['ratio']:.2f} | {r['rss']:.1f} MiB |")
        launcher = next(r for r in s["rows"]
                        if r["tool"] == "launcher" and r["mode"] == "empty")
        md += ["", f"Floor from this run's kernels: {s['floor']:.3f} s; the "
               f"launcher into an empty folder takes "
               f"{launcher['median'] / s['floor']:.2f} times the floor.", ""]
    md += ["## Goals, as measured in this run", "",
           "| archive | unzip ÷ launcher (≥ 3, or ≥ 1 on small) | bsdtar ÷ "
           "launcher (≥ 1.4, or ≥ 1 on small) | launcher ÷ floor (≤ 1.25) | "
           "peak RSS (≤ 16 MiB) |", "|---|---:|---:|---:|---:|"]
    for m in manifests:
        s = summaries[m["name"]]
        get = {(r["tool"], r["mode"]): r for r in s["rows"]}
        lo = min(get["md5sum+unzip", mo]["ratio"] for mo in MODES)
        lb = min(get["bsdtar", mo]["ratio"] for mo in MODES)
        lf = get["launcher", "empty"]["median"] / s["floor"]
        rss = max(get["launcher", mo]["rss"] for mo in MODES)
        md.append(f"| {m['name']} | {lo:.2f} | {lb:.2f} | {lf:.2f} | "
                  f"{rss:.1f} MiB |")
    md += ["", "Ratios here are the lower of the two modes.", ""]
    md += ["## The run without an update", "",
           "| command | median | spread (min–max) | peak RSS |",
           "|---|---:|---:|---:|"]
    for name, runs in idle.items():
        secs = [r.seconds * 1000 for r in runs]
        md.append(f"| {'launcher, no archive' if name == 'launcher' else 'killall morvena-deploy alone'} "
                  f"| {median(secs):.1f} ms | {min(secs):.1f}–{max(secs):.1f} ms "
                  f"| {max(r.rss_kib for r in runs) / 1024:.1f} MiB |")
    md += [""]
    if prof:
        name, p = prof
        md += [f"## Where the launcher's time goes ({name}, into an empty "
               "folder)", "",
               f"From `perf record -g` at {p['freq']} Hz: "
               f"{p['samples']} samples of the launcher's own process; "
               "kernel time is put to the system call it serves.", "",
               "| stage | part | CPU time | share |", "|---|---|---:|---:|"]
        groups = {}
        for stage, group in STAGES:
            n = p["stages"][stage]
            groups[group] = groups.get(group, 0) + n
            if n:
                md.append(f"| {group} | {stage} | {n / p['freq']:.3f} s | "
                          f"{100 * n / p['samples']:.1f} % |")
        md += ["", "By stage: " + ", ".join(
            f"{g} {100 * n / p['samples']:.0f} %" for g, n in
            sorted(groups.items(), key=lambda x: -x[1])) + ".", ""]
    (out / "RESULTS.md").write_text("\n".join(md))
    write_chart(manifests, summaries, out / "chart.png")


def write_chart(manifests, summaries, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(2, len(manifests),
                             figsize=(4.6 * len(manifests), 7.5),
                             squeeze=False)
    colours = {"empty": "#4477aa", "over": "#ee6677"}
    for col, m in enumerate(manifests):
        s = summaries[m["name"]]
        for row, key in ((0, "median"), (1, "rss")):
            ax = axes[row][col]
            for i, mode in enumerate(MODES):
                rows = [r for r in s["rows"] if r["mode"] == mode]
                xs = [t + (i - 0.5) * 0.38 for t in range(len(TOOLS))]
                ys = [r[key] for r in rows]
                err = None
                if key == "median":
                    err = [[r["median"] - r["low"] for r in rows],
                           [r["high"] - r["median"] for r in rows]]
                ax.bar(xs, ys, 0.38, yerr=err, capsize=3,
                       color=colours[mode], label=MODE_TEXT[mode])
            ax.set_xticks(range(len(TOOLS)))
            ax.set_xticklabels(["launcher", "md5sum\n+unzip", "bsdtar",
                                "python\nzipfile"], fontsize=8)
            if key == "median":
                ax.axhline(s["floor"], color="black", linestyle="--",
                           linewidth=1, label="floor")
                ax.set_title(f"{m['name']}: {mib(m['size'])}, "
                             f"{m['files']} files", fontsize=10)
                ax.set_ylabel("wall time, s (median, min–max)")
            else:
                ax.axhline(16, color="black", linestyle=":", linewidth=1,
                           label="16 MiB")
                ax.set_ylabel("peak RSS, MiB")
            ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


# ------------------------------------------------------------------ main

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="small archives and one repetition: a smoke run")
    parser.add_argument("--reps", type=int, help="timed repetitions (3; 1 "
                        "with --quick)")
    parser.add_argument("--warmup", type=int,
                        help="untimed repetitions first (1; 0 with --quick)")
    parser.add_argument("--build-dir", type=Path,
                        default=ROOT / "build" / "release",
                        help="release build folder to use (build/release)")
    parser.add_argument("--launcher", type=Path,
                        help="a built launcher to time instead of building")
    parser.add_argument("--work", type=Path, default=ROOT / "build" / "bench",
                        help="generated archives and scratch (build/bench)")
    parser.add_argument("--results", type=Path,
                        default=ROOT / "bench" / "results",
                        help="where RESULTS.md and chart.png go")
    parser.add_argument("--archives", default="mixed,small,huge",
                        help="which archives, comma-separated")
    parser.add_argument("--no-profile", action="store_true",
                        help="skip the perf stage split")
    args = parser.parse_args()
    if args.reps is None:
        args.reps = 1 if args.quick else 3
    if args.warmup is None:
        args.warmup = 0 if args.quick else 1
    args.work = args.work.resolve()
    global RSS_FILE
    RSS_FILE = args.work / "rss"

    for program, package in (("unzip", "unzip"), ("bsdtar", "libarchive-tools"),
                             ("md5sum", "coreutils"), ("killall", "psmisc"),
                             ("/usr/bin/time", "time"),
                             ("g++", "g++"), ("cmake", "cmake")):
        need(program, package)
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        sys.exit("bench: matplotlib is missing; install python3-matplotlib")

    started = time.time()
    if args.launcher:
        launcher, build_type = args.launcher.resolve(), "as given"
    else:
        launcher, build_type = build_launcher(args.build_dir.resolve())
    args.work.mkdir(parents=True, exist_ok=True)
    kernels_bin = build_kernels(args.work)

    params = gen.QUICK if args.quick else gen.FULL
    names = [n for n in args.archives.split(",") if n]
    log("generating archives (kept for later runs)")
    data = args.work / ("data-quick" if args.quick else "data")
    import concurrent.futures
    with concurrent.futures.ProcessPoolExecutor(len(names)) as pool:
        futures = [pool.submit(gen.make, n, params[n], data) for n in names]
        manifests = [f.result() for f in futures]

    log("measuring kernels")
    kernels = {}
    scratch = args.work / "scratch"
    scratch.mkdir(exist_ok=True)
    for m in manifests:
        out = subprocess.run([str(kernels_bin), m["path"], m["entries"],
                              str(scratch)], check=True, capture_output=True,
                             text=True).stdout
        kernels[m["name"]] = json.loads(out)

    stand = Stand()
    try:
        bench = Bench(args, launcher, stand)
        summaries, prof = {}, None
        for m in manifests:
            log(f"timing {m['name']}")
            results = bench.run_archive(m)
            summaries[m["name"]] = summarise(m, results, kernels[m["name"]])
        log("timing the run without an update")
        idle = bench.no_update(5 if args.quick else 30)
        if not args.no_profile:
            target = next((m for m in manifests if m["name"] == "mixed"),
                          manifests[0])
            log(f"profiling {target['name']}")
            p = bench.profile(target)
            prof = (target["name"], p) if p else None
    finally:
        stand.close()

    cpu = platform.processor() or "?"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    env_info = dict(
        date=datetime.datetime.now(datetime.timezone.utc).strftime(
            "%Y-%m-%d %H:%M UTC"),
        cpu=cpu, cores=os.cpu_count(), kernel=platform.release(),
        build_type=build_type,
        command=" ".join(["bench/run.sh"] + sys.argv[1:]))
    args.results.mkdir(parents=True, exist_ok=True)
    write_report(args, env_info, manifests, kernels, summaries, idle, prof,
                 args.results)
    shutil.rmtree(bench.work, ignore_errors=True)
    log(f"done in {time.time() - started:.0f} s: "
        f"{args.results / 'RESULTS.md'}, {args.results / 'chart.png'}")


if __name__ == "__main__":
    main()
