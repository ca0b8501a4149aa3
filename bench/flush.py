#!/usr/bin/python3
"""Which flush makes a finished extraction durable at the lower cost: one
syncfs(2) on the folder's file system, or fsync(2) of every file written and
every folder that gained an entry.

    /usr/bin/python3 bench/flush.py                 # mixed and small archives
    /usr/bin/python3 bench/flush.py --reps 7 --archives small

Each repetition extracts the archive twice with `unzip -o -q`, each time into a
fresh folder with nothing flushed, and times one way of flushing right after
each extraction. The two ways alternate their order from one repetition to the
next, and `sync` runs before every extraction, so each flush finds only its own
extraction's data dirty (and whatever else the machine wrote meanwhile, which
the report shows as the dirty page count when the flush began). Page caches
are not dropped. Reports medians and the paired ratio in Markdown; asserts
nothing.
"""

import argparse
import ctypes
import datetime
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))

import gen  # noqa: E402

LIBC = ctypes.CDLL(None, use_errno=True)
WAYS = ["syncfs", "fsync-each"]


def log(*args):
    print("flush:", *args, file=sys.stderr, flush=True)


def dirty_kib():
    for line in Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("Dirty:"):
            return int(line.split()[1])
    return -1


def syncfs(folder, _tree):
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        if LIBC.syncfs(fd) != 0:
            err = ctypes.get_errno()
            raise OSError(err, os.strerror(err), str(folder))
    finally:
        os.close(fd)


def fsync_each(_folder, tree):
    """Files first, then their folders, deepest first: a folder's entry is
    worth flushing only once what it names is on the disk."""
    files, folders = tree
    for path in files:
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
    for path in folders:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)


def open_close(tree):
    """What fsync-each spends outside fsync itself: opening and closing each
    path (the launcher would fsync the descriptors it already holds)."""
    files, folders = tree
    start = time.perf_counter()
    for path in files:
        os.close(os.open(path, os.O_RDONLY))
    for path in folders:
        os.close(os.open(path, os.O_RDONLY | os.O_DIRECTORY))
    return time.perf_counter() - start


FLUSH = {"syncfs": syncfs, "fsync-each": fsync_each}


def walk(folder):
    """Every file written and every folder that gained an entry (the
    destination folder included), listed before the clock starts."""
    files, folders = [], []
    for dirpath, _, names in os.walk(folder):
        folders.append(dirpath)
        files.extend(os.path.join(dirpath, n) for n in names)
    folders.sort(key=lambda p: -p.count(os.sep))
    return files, folders


def one(way, manifest, folder):
    if folder.exists():
        shutil.rmtree(folder)
    folder.mkdir(parents=True)
    # Nothing of earlier runs, the removal above included, may be left to
    # write: the flush then pays for this extraction only.
    os.sync()
    start = time.perf_counter()
    subprocess.run(["unzip", "-o", "-q", manifest["path"], "-d", str(folder)],
                   check=True, stdin=subprocess.DEVNULL)
    extract = time.perf_counter() - start
    tree = walk(folder)
    dirty = dirty_kib()
    start = time.perf_counter()
    FLUSH[way](folder, tree)
    flush = time.perf_counter() - start
    return dict(extract=extract, flush=flush, dirty_kib=dirty,
                files=len(tree[0]), folders=len(tree[1]),
                open_close=open_close(tree))


def measure(manifest, work, reps):
    runs = {w: [] for w in WAYS}
    for rep in range(reps):
        order = WAYS if rep % 2 == 0 else WAYS[::-1]
        for way in order:
            r = one(way, manifest, work / manifest["name"] / way)
            runs[way].append(r)
            log(f"{manifest['name']} {rep + 1}/{reps} {way}: flush "
                f"{r['flush'] * 1000:.0f} ms, {r['dirty_kib'] // 1024} MiB "
                f"dirty, extraction {r['extract']:.2f} s")
    shutil.rmtree(work / manifest["name"], ignore_errors=True)
    os.sync()
    return runs


def med(runs, key):
    return statistics.median(r[key] for r in runs)


def report(manifests, results, args):
    load = Path("/proc/loadavg").read_text().split()[:3]
    when = datetime.datetime.now(datetime.timezone.utc).strftime(
        "%Y-%m-%d %H:%M UTC")
    md = ["# The flush: one syncfs against fsync of each file and folder", "",
          f"Run of {when}, {args.reps} repetitions per archive, the two ways "
          "alternating their order; load average at the end "
          f"{' '.join(load)}. Each flush follows an `unzip -o -q` into a fresh "
          "folder, with `sync` before the extraction and no cache dropped.", "",
          "Command: `" + " ".join(["bench/flush.py"] + sys.argv[1:]) + "`", "",
          "| archive | files + folders | dirty at flush | syncfs | "
          "fsync-each | fsync-each ÷ syncfs (paired) | of which open+close "
          "| extraction (unzip) |",
          "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for m in manifests:
        runs = results[m["name"]]
        a, b = runs["syncfs"], runs["fsync-each"]
        ratios = [y["flush"] / x["flush"] for x, y in zip(a, b)]
        md.append(
            f"| {m['name']} | {a[0]['files']} + {a[0]['folders']} | "
            f"{med(a + b, 'dirty_kib') / 1024:.0f} MiB | "
            f"{med(a, 'flush') * 1000:.0f} ms "
            f"({min(r['flush'] for r in a) * 1000:.0f}–"
            f"{max(r['flush'] for r in a) * 1000:.0f}) | "
            f"{med(b, 'flush') * 1000:.0f} ms "
            f"({min(r['flush'] for r in b) * 1000:.0f}–"
            f"{max(r['flush'] for r in b) * 1000:.0f}) | "
            f"{statistics.median(ratios):.2f} | "
            f"{med(b, 'open_close') * 1000:.0f} ms | "
            f"{med(a + b, 'extract'):.2f} s |")
    md += ["", "Times are medians (min–max). The ratio is taken within each "
           "repetition, then its median; above 1, syncfs is faster. "
           "\"Of which open+close\" is the cost of opening and closing every "
           "path once, which fsync-each pays here and a writer that already "
           "holds its descriptors would not. Dirty at flush: the machine's "
           "dirty page cache when the flush began; above the archive's own "
           "unpacked size, other work on the machine was writing too, and "
           "syncfs writes that as well (the whole file system), while "
           "fsync-each writes only its own files.", ""]
    return "\n".join(md)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--archives", default="mixed,small")
    parser.add_argument("--quick", action="store_true",
                        help="the small archives of a smoke run")
    parser.add_argument("--work", type=Path, default=ROOT / "build" / "bench")
    parser.add_argument("--out", type=Path,
                        help="also write the report to this file (such as "
                        "bench/results/FLUSH.md)")
    args = parser.parse_args()
    if shutil.which("unzip") is None:
        sys.exit("flush: unzip is missing; install the Debian package unzip")
    work = args.work.resolve()
    params = gen.QUICK if args.quick else gen.FULL
    data = work / ("data-quick" if args.quick else "data")
    manifests = [gen.make(n, params[n], data)
                 for n in args.archives.split(",") if n]
    results = {m["name"]: measure(m, work / "flush", args.reps)
               for m in manifests}
    text = report(manifests, results, args)
    if args.out:
        args.out.write_text(text)
    print(text)


if __name__ == "__main__":
    main()
