#!/usr/bin/python3
"""Times the launcher's whole update run against the usual ways of doing the
same job, side by side in one run, and reports Markdown and a chart.

    /usr/bin/python3 bench/bench.py            # full: about 20 minutes
    /usr/bin/python3 bench/bench.py --quick    # small archives, seconds, no chart

Peers: `md5sum -c` then `unzip -oq` (the shell-script way), `bsdtar -xf` and
Python's zipfile extractall, each into an empty folder and over an existing
install, as users run them: none of them waits for the disk. Two more peers,
`md5sum -c && unzip -oq && sync` and `bsdtar -xf && sync`, make what they
wrote durable too, as the launcher does. The launcher runs for real:
`killall`, the release lookup against the local stand-in service
(tests/e2e/standin.py), the MD5 digest, the extraction and its flush.
`--peer LABEL=PATH` adds another launcher build (today's, say) to the same
repetitions. The timed runs are not traced; after them, one run of each
launcher per mode under `strace --seccomp-bpf -e trace=syncfs,io_getevents
-T`, which stops it only at those calls, tells how long it waited for the
flush at its end. Reports only; it asserts nothing about speed.
"""

import argparse
import datetime
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import gen  # noqa: E402
import report  # noqa: E402
from report import MODES  # noqa: E402
from stages import split_stages  # noqa: E402

PACKAGE = "morvena_v9.9.9_linux_amd64.zip"
DOWNLOADS = "https://github.com/talsevin/morvena-vureva/releases/download/v9.9.9"
COMPLETE = "Update complete, starting Morvena Vevuve..."
NO_UPDATE = "No updates to install, starting Morvena Vevuve..."
TOOLS = ["launcher", "md5sum+unzip", "bsdtar", "python-zipfile",
         "md5sum+unzip+sync", "bsdtar+sync"]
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
        subprocess.run(["cmake", "--preset", "release", "-B", str(build_dir)],
                       cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build_dir), "--target",
                    "morvena-launcher"], check=True, stdout=subprocess.DEVNULL)
    cache = (build_dir / "CMakeCache.txt").read_text().splitlines()

    def var(name):
        return next((line.split("=", 1)[1] for line in cache
                     if line.startswith(name + ":")), None)
    prefix = var("MORVENA_THIRD_PARTY_LINKED")
    return (build_dir / "morvena-launcher", var("CMAKE_BUILD_TYPE") or "?",
            Path(prefix) if prefix else None)


def linkage(binary):
    """How a binary loads its libraries, in words for the report."""
    out = subprocess.run(["readelf", "-d", str(binary)], capture_output=True,
                         text=True).stdout
    needed = re.findall(r"\(NEEDED\).*\[(.+)\]", out)
    if not needed:
        return "static (no NEEDED entry)"
    return "dynamic (" + ", ".join(needed) + ")"


def build_kernels(work, static_prefix=None):
    """The kernel timer, linked against Debian's shared libraries, or with
    `static_prefix` against the static archives the release launcher links
    (ISA-L from that prefix, Debian's libcrypto.a and libz.a)."""
    source = ROOT / "bench" / "kernels.cc"
    binary = work / ("kernels-static" if static_prefix else "kernels")
    # The static one is built anew each time: the prefix may have changed.
    if (not static_prefix and binary.exists()
            and binary.stat().st_mtime > source.stat().st_mtime):
        return binary
    if static_prefix:
        cmd = ["g++", "-O2", "-std=c++17", "-static",
               f"-I{static_prefix}/include", str(source), "-o", str(binary),
               f"{static_prefix}/lib/libisal.a", "-l:libcrypto.a",
               "-l:libz.a"]
    else:
        if not Path("/usr/include/isa-l/igzip_lib.h").exists():
            sys.exit("bench: ISA-L headers are missing; install libisal-dev")
        cmd = ["g++", "-O2", "-std=c++17", str(source), "-o", str(binary),
               "-lisal", "-lcrypto", "-lz"]
    # Static glibc's link warnings about NSS and dlopen concern OpenSSL code
    # the timer never calls; they are shown only if the link fails.
    built = subprocess.run(cmd, capture_output=True, text=True)
    if built.returncode != 0:
        sys.exit(f"bench: building {binary.name} failed:\n{built.stderr}")
    return binary


def build_spawn_floor(work):
    """The static stand-in that only runs killall (bench/spawn_floor.cc);
    the rows of the run without an update it gives, label -> command."""
    source = ROOT / "bench" / "spawn_floor.cc"
    binary = work / "spawn_floor"
    if not binary.exists() or binary.stat().st_mtime < source.stat().st_mtime:
        subprocess.run(["g++", "-O2", "-static", str(source), "-o",
                        str(binary)], check=True)
    return [(report.STUB_FORK, [str(binary), "fork"]),
            (report.STUB_SPAWN, [str(binary), "spawn"])]


# ------------------------------------------------------------------ running

class Timed:
    def __init__(self, seconds, rss_kib, out):
        self.seconds, self.rss_kib, self.out = seconds, rss_kib, out
        self.syncfs = None      # seconds inside syncfs, when traced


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


# Stops only at syncfs and io_getevents (the filter runs in the kernel), so
# every other call runs at full speed; -T gives the time spent inside each
# call.
STRACE = ["strace", "-f", "--seccomp-bpf", "-e", "trace=syncfs,io_getevents",
          "-T", "-qq", "-o"]
SYNCFS_LINE = re.compile(r"syncfs.*= (-?\d+).*<(\d+\.\d+)>\s*$")
# A wait for the early flushes, which has no time-out (a poll has one).
WAIT_LINE = re.compile(r"io_getevents\(.*, NULL\) += \d+ <(\d+\.\d+)>\s*$")


TRACED = report.TRACED


def flush_seconds(trace):
    """How long one traced run waited for the flush: its time inside syncfs
    and in waits for early flushes; 0 when it called neither."""
    total = 0.0
    for line in trace.read_text().splitlines():
        m = SYNCFS_LINE.search(line) or WAIT_LINE.search(line)
        if m:
            total += float(m.groups()[-1])
    return total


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
    def __init__(self, args, launcher, stand, peers=()):
        self.args = args
        self.launcher = launcher
        # More launcher builds, label -> path, timed like the launcher.
        self.peers = dict(peers)
        self.launchers = {"launcher": launcher, **self.peers}
        self.tools = TOOLS[:1] + list(self.peers) + TOOLS[1:]
        self.stand = stand
        self.work = args.work / "run"
        if self.work.exists():
            shutil.rmtree(self.work)
        self.work.mkdir(parents=True)
        self.trace = (self.work / "strace.out"
                      if shutil.which("strace") and not args.no_strace
                      else None)

    def folders(self, name):
        """Destination folder of each (tool, mode); the launcher's is its
        install folder, which holds its executable."""
        folders = {}
        for mode in MODES:
            for tool in self.tools:
                folder = self.work / name / f"{tool}-{mode}"
                if tool in self.launchers:
                    folder = folder / "app"
                folder.mkdir(parents=True, exist_ok=True)
                folders[tool, mode] = folder
            for tool, path in self.launchers.items():
                shutil.copy2(path, folders[tool, mode] / "morvena-launcher")
        return folders

    def command(self, tool, manifest, folder, md5_file):
        archive = manifest["path"]
        if tool in self.launchers:
            return [str(folder / "morvena-launcher")]
        if tool in ("md5sum+unzip", "md5sum+unzip+sync"):
            script = 'md5sum -c --quiet "$1" && unzip -oq "$2" -d "$3"'
            if tool.endswith("+sync"):
                script += " && sync"
            return ["sh", "-c", script, "sh", str(md5_file), archive,
                    str(folder)]
        if tool == "bsdtar":
            return ["bsdtar", "-xf", archive, "-C", str(folder)]
        if tool == "bsdtar+sync":
            return ["sh", "-c", 'bsdtar -xf "$1" -C "$2" && sync', "sh",
                    archive, str(folder)]
        return ["/usr/bin/python3", "-c", PY_EXTRACT, archive, str(folder)]

    def prepare(self, tool, mode, manifest, folder):
        if mode == "empty":
            clear(folder, keep=("morvena-launcher",))
        if tool in self.launchers:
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
        tools = self.tools
        results = {(t, m): [] for t in tools for m in MODES}
        total = self.args.warmup + self.args.reps
        for rep in range(total):
            # Rotate the order, so no tool always runs right after another.
            order = tools[rep % len(tools):] + tools[:rep % len(tools)]
            warmup = rep < self.args.warmup
            # The warm-up is there to lay down the install to write over.
            for mode in ["over"] if warmup else MODES:
                for tool in order:
                    r = self.run(tool, mode, manifest, folders, md5_file)
                    if not warmup:
                        results[tool, mode].append(r)
            log(f"{name}: repetition {rep + 1}/{total} done")
        # The flush waits of each launcher, from runs of their own: tracing
        # costs a run some 30 ms, which the timed runs are spared.
        if self.trace:
            for mode in MODES:
                for tool in self.launchers:
                    r = self.run(tool, mode, manifest, folders, md5_file,
                                 traced=True)
                    for timed_run in results[tool, mode]:
                        timed_run.syncfs = r.syncfs
        return results

    def run(self, tool, mode, manifest, folders, md5_file, traced=False):
        folder = folders[tool, mode]
        self.prepare(tool, mode, manifest, folder)
        launcher = tool in self.launchers
        cmd = self.command(tool, manifest, folder, md5_file)
        if traced:
            cmd = STRACE + [str(self.trace)] + cmd
        r = timed(cmd, env=self.stand.env if launcher else None,
                  capture=launcher)
        if launcher:
            self.check(r, folder, manifest)
        if traced:
            r.syncfs = flush_seconds(self.trace)
        if mode == "empty":
            # Gone before it reaches the disk: the next sync then has
            # nothing of it to write.
            clear(folder, keep=("morvena-launcher",))
        return r

    def check(self, r, folder, manifest):
        if not r.out.rstrip("\n").endswith(COMPLETE):
            raise RuntimeError(f"launcher run failed:\n{r.out}")
        files, size = tree_size(folder, skip=("morvena-launcher",))
        if (files, size) != (manifest["files"], manifest["unpacked"]):
            raise RuntimeError(
                f"launcher wrote {files} files, {size} bytes; the archive "
                f"holds {manifest['files']}, {manifest['unpacked']}")

    def no_update(self, count, others=(), stubs=()):
        """The run users meet most, side by side with `killall` alone (which
        it runs first): `count` rounds, the commands in a rotating order.
        `others` are more launchers (label, path) for the same rounds, such as
        an earlier build; `stubs` more commands (label, argv)."""
        commands = {}
        for label, path in [("launcher", self.launcher)] + list(others):
            folder = self.work / "no-update" / label / "app"
            folder.mkdir(parents=True)
            shutil.copy2(path, folder / "morvena-launcher")
            commands[label] = [str(folder / "morvena-launcher")]
        if self.trace:
            # What tracing costs a run, which the update runs carry.
            commands[TRACED] = STRACE + [str(self.trace)] + commands[
                "launcher"]
        commands.update(stubs)
        commands["killall"] = ["killall", "morvena-deploy"]
        times = {label: [] for label in commands}
        env = {k: v for k, v in os.environ.items()
               if not k.lower().endswith("_proxy")}
        labels = list(commands)
        for rep in range(count):
            for label in labels[rep % len(labels):] + labels[:rep %
                                                             len(labels)]:
                launcher = label not in dict(stubs) and label != "killall"
                r = timed(commands[label], env=env, capture=launcher)
                if launcher and NO_UPDATE not in r.out:
                    raise RuntimeError(f"{label} without an archive said:\n"
                                       f"{r.out}")
                times[label].append(r)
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


# ------------------------------------------------------------------ main

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="small archives and one repetition, the tables "
                        "without the chart: a smoke run")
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
                        help="where RESULTS.md and chart.png go (bench/results"
                        ", whose summary docs/benchmark.md quotes)")
    parser.add_argument("--archives", default="mixed,small,huge",
                        help="which archives, comma-separated")
    parser.add_argument("--no-profile", action="store_true",
                        help="skip the perf stage split")
    parser.add_argument("--no-strace", action="store_true",
                        help="run the launcher untraced (no time in syncfs)")
    parser.add_argument("--idle-rounds", type=int,
                        help="rounds of the run without an update (40; 2 "
                        "with --quick)")
    parser.add_argument("--idle-also", action="append", default=[],
                        metavar="LABEL=PATH",
                        help="another launcher (an earlier build, say) to "
                        "time in the same rounds of the run without an "
                        "update; repeatable")
    parser.add_argument("--peer", action="append", default=[],
                        metavar="LABEL=PATH",
                        help="another launcher build (today's, say) to time "
                        "beside the launcher in the same repetitions, and "
                        "in the rounds of the run without an update; "
                        "repeatable")
    parser.add_argument("--idle-only", action="store_true",
                        help="time only the run without an update and print "
                        "its table (RESULTS.md is left as it is)")
    parser.add_argument("--static-prefix", type=Path,
                        help="also time the kernels linked against the static "
                        "libraries in this prefix (scripts/third_party.sh "
                        "prints it; default: the one the release build "
                        "linked)")
    args = parser.parse_args()
    if args.reps is None:
        args.reps = 1 if args.quick else 3
    if args.warmup is None:
        args.warmup = 0 if args.quick else 1
    if args.idle_rounds is None:
        args.idle_rounds = 2 if args.quick else 40
    def launchers(items, option):
        found = []
        for item in items:
            label, sep, path = item.partition("=")
            if not sep or not Path(path).is_file():
                sys.exit(f"bench: {option} wants LABEL=PATH of a launcher, "
                         f"not {item}")
            if label in TOOLS + [TRACED, "killall"] + list(report.STUBS):
                sys.exit(f"bench: {option}: {label} names a tool already")
            found.append((label, Path(path).resolve()))
        return found
    peers = launchers(args.peer, "--peer")
    idle_also = launchers(args.idle_also, "--idle-also") + peers
    args.work = args.work.resolve()
    global RSS_FILE
    RSS_FILE = args.work / "rss"

    for program, package in (("unzip", "unzip"), ("bsdtar", "libarchive-tools"),
                             ("md5sum", "coreutils"), ("killall", "psmisc"),
                             ("/usr/bin/time", "time"),
                             ("g++", "g++"), ("cmake", "cmake")):
        need(program, package)
    # The chart alone needs matplotlib, whose install compiles a large
    # Python tree: a quick run goes without it.
    if not args.quick:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            sys.exit("bench: matplotlib is missing; install python3-matplotlib "
                     "(scripts/install-deps.sh bench)")

    started = time.time()
    load_start = " ".join(Path("/proc/loadavg").read_text().split()[:3])
    if args.launcher:
        launcher, build_type = args.launcher.resolve(), "as given"
    else:
        launcher, build_type, linked = build_launcher(
            args.build_dir.resolve())
        # The kernels also run on the static libraries this build linked.
        if args.static_prefix is None and linked is not None:
            args.static_prefix = linked
    args.work.mkdir(parents=True, exist_ok=True)
    if args.idle_only:
        bench = Bench(args, launcher, stand=None)
        try:
            idle = bench.no_update(args.idle_rounds, idle_also,
                                   build_spawn_floor(args.work))
        finally:
            shutil.rmtree(bench.work, ignore_errors=True)
        print(f"Launcher: {launcher} ({linkage(launcher)}); load average "
              f"{load_start} at the start, "
              f"{' '.join(Path('/proc/loadavg').read_text().split()[:3])} "
              "at the end.\n")
        print("\n".join(report.no_update(idle)))
        return
    kernels_bins = {"shared": build_kernels(args.work)}
    if args.static_prefix:
        kernels_bins["static"] = build_kernels(args.work,
                                               args.static_prefix.resolve())

    params = gen.QUICK if args.quick else gen.FULL
    names = [n for n in args.archives.split(",") if n]
    log("generating archives (kept for later runs)")
    data = args.work / ("data-quick" if args.quick else "data")
    import concurrent.futures
    with concurrent.futures.ProcessPoolExecutor(len(names)) as pool:
        futures = [pool.submit(gen.make, n, params[n], data) for n in names]
        manifests = [f.result() for f in futures]

    log("measuring kernels")
    kernels = {linked: {} for linked in kernels_bins}
    scratch = args.work / "scratch"
    scratch.mkdir(exist_ok=True)
    for m in manifests:
        for linked, binary in kernels_bins.items():
            out = subprocess.run([str(binary), m["path"], m["entries"],
                                  str(scratch)], check=True,
                                 capture_output=True, text=True).stdout
            kernels[linked][m["name"]] = json.loads(out)
    # The floor takes the speeds of the libraries the launcher links.
    own = kernels.get("static" if "static" in linkage(launcher) else "shared",
                      kernels["shared"])

    stand = Stand()
    try:
        bench = Bench(args, launcher, stand, peers)
        summaries, prof = {}, None
        for m in manifests:
            log(f"timing {m['name']}")
            results = bench.run_archive(m)
            summaries[m["name"]] = report.summarise(
                m, results, own[m["name"]], bench.tools, list(bench.launchers))
        log("timing the run without an update")
        idle = bench.no_update(args.idle_rounds, idle_also,
                               build_spawn_floor(args.work))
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
        build_type=build_type, linkage=linkage(launcher),
        load_start=load_start,
        load_end=" ".join(Path("/proc/loadavg").read_text().split()[:3]),
        command=" ".join(["bench/run.sh"] + sys.argv[1:]))
    args.results.mkdir(parents=True, exist_ok=True)
    # A run into the committed results is the one docs/benchmark.md quotes.
    shipped = args.results.resolve() == (ROOT / "bench" / "results").resolve()
    doc = ROOT / "docs" / "benchmark.md" if shipped else None
    report.write_report(args, env_info, manifests, kernels, summaries, idle,
                        prof, args.results, traced=bench.trace is not None,
                        peers=[label for label, _ in peers],
                        doc=doc, chart=not args.quick)
    shutil.rmtree(bench.work, ignore_errors=True)
    log(f"done in {time.time() - started:.0f} s: "
        f"{args.results / 'RESULTS.md'}" +
        ("" if args.quick else f", {args.results / 'chart.png'}"))


if __name__ == "__main__":
    main()
