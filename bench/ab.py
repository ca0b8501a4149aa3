#!/usr/bin/python3
"""Paired A/B runs of launcher builds, shorter than the whole benchmark:
only the launchers and `bsdtar -xf` (no flush), with bench.py's archives,
preparation and checks.

    /usr/bin/python3 bench/ab.py --peer base=PATH [--launcher PATH]

Two parts, both in rounds whose order rotates:
  lookup  the run that ends after the lookup because the release publishes
          no amd64 checksum, with the mixed archive beside the launcher: the
          lookup and what it costs to read the archive meanwhile;
  update  whole update runs on each archive and mode, beside bsdtar.
Prints medians and paired ratios as Markdown; the load average is printed
with every table. Reports only; it asserts nothing about speed.
"""

import argparse
import os
import shutil
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import bench  # noqa: E402
import gen  # noqa: E402
from standin import Answer  # noqa: E402

NO_CHECKSUM = "Checking for updates to install..."


def load():
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


def median(xs):
    return statistics.median(xs)


def rotated(items, rep):
    k = rep % len(items)
    return items[k:] + items[:k]


def lookup(b, manifest, rounds):
    """Each launcher's run that ends after the lookup, the archive beside
    it; label -> seconds per round."""
    b.stand.service.answer(f"{bench.DOWNLOADS}/{bench.PACKAGE}.md5",
                           Answer(404, b"not found\n"))
    folders = b.folders("lookup")
    times = {label: [] for label in b.launchers}
    for rep in range(rounds + 1):
        for label in rotated(list(b.launchers), rep):
            folder = folders[label, "over"]
            b.prepare(label, "over", manifest, folder)
            r = bench.timed([str(folder / "morvena-launcher")],
                            env=b.stand.env, capture=True)
            if r.out.splitlines()[-1:] != [NO_CHECKSUM]:
                raise RuntimeError(f"{label} said:\n{r.out}")
            if rep > 0:  # the first round warms up
                times[label].append(r.seconds)
    return times


def update(b, manifest, modes, reps, warmup):
    """(tool, mode) -> seconds per repetition."""
    folders = b.folders(manifest["name"])
    md5_file = b.work / manifest["name"] / "archive.md5"
    md5_file.write_text(f"{manifest['md5']}  {manifest['path']}\n")
    b.stand.publish(manifest["md5"])
    times = {(t, m): [] for t in b.tools for m in modes}
    for rep in range(warmup + reps):
        for mode in ["over"] if rep < warmup else modes:
            for tool in rotated(b.tools, rep):
                r = b.run(tool, mode, manifest, folders, md5_file)
                if rep >= warmup:
                    times[tool, mode].append(r.seconds)
        bench.log(f"{manifest['name']}: repetition {rep + 1}/"
                  f"{warmup + reps} done")
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--launcher", type=Path,
                        help="the launcher under test (default: build "
                        "build/release)")
    parser.add_argument("--peer", action="append", default=[],
                        metavar="LABEL=PATH", required=True,
                        help="another launcher build; repeatable")
    parser.add_argument("--archives", default="mixed,small,huge")
    parser.add_argument("--modes", default="empty,over")
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--warmup", type=int, default=1)
    parser.add_argument("--lookup-rounds", type=int, default=20,
                        help="rounds of the lookup part (0 skips it)")
    parser.add_argument("--work", type=Path,
                        default=ROOT / "build" / "bench")
    args = parser.parse_args()
    args.no_strace = True
    args.work = args.work.resolve()
    bench.RSS_FILE = args.work / "rss"
    peers = []
    for item in args.peer:
        label, _, path = item.partition("=")
        if not Path(path).is_file():
            sys.exit(f"ab: --peer wants LABEL=PATH of a launcher, not {item}")
        peers.append((label, Path(path).resolve()))
    launcher = (args.launcher.resolve() if args.launcher else
                bench.build_launcher(ROOT / "build" / "release")[0])
    names = [n for n in args.archives.split(",") if n]
    if args.lookup_rounds and "mixed" not in names:
        names.append("mixed")
    args.work.mkdir(parents=True, exist_ok=True)
    manifests = {n: gen.make(n, gen.FULL[n], args.work / "data")
                 for n in names}
    stand = bench.Stand()
    b = bench.Bench(args, launcher, stand, peers)
    # Only the launchers and the plain extraction.
    b.tools = list(b.launchers) + ["bsdtar"]
    modes = [m for m in args.modes.split(",") if m]
    print(f"Launcher {launcher}; " + ", ".join(
        f"{label} {path}" for label, path in peers) + "\n")
    try:
        if args.lookup_rounds:
            started = load()
            times = lookup(b, manifests["mixed"], args.lookup_rounds)
            base = times["launcher"]
            print(f"## Ending after the lookup, mixed archive beside it "
                  f"({args.lookup_rounds} rounds; load {started} at the "
                  f"start, {load()} at the end)\n")
            print("| build | median | min–max | paired difference to "
                  "launcher |\n|---|---:|---:|---:|")
            for label, secs in times.items():
                diff = median([s - x for s, x in zip(secs, base)])
                print(f"| {label} | {median(secs) * 1000:.1f} ms | "
                      f"{min(secs) * 1000:.1f}–{max(secs) * 1000:.1f} ms | "
                      f"{diff * 1000:+.1f} ms |")
            print()
        for name in [n for n in args.archives.split(",") if n]:
            m = manifests[name]
            started = load()
            times = update(b, m, modes, args.reps, args.warmup)
            print(f"## {name} ({m['size'] / 1e6:.0f} MB, {m['files']} files; "
                  f"{args.reps} repetitions after {args.warmup} warm-up; "
                  f"load {started} at the start, {load()} at the end)\n")
            print("| tool | into | median | min–max | ÷ launcher | "
                  + " | ".join(f"÷ {p}" for p, _ in peers) +
                  " |\n|---|---|---:|---:|---:|" + "---:|" * len(peers))
            for mode in modes:
                for tool in b.tools:
                    secs = times[tool, mode]
                    ratios = [median([s / x for s, x in zip(
                        secs, times[other, mode])])
                        for other in ["launcher"] + [p for p, _ in peers]]
                    print(f"| {tool} | {mode} | {median(secs):.3f} s | "
                          f"{min(secs):.3f}–{max(secs):.3f} s | "
                          + " | ".join(f"{r:.2f}" for r in ratios) + " |")
            print(flush=True)
    finally:
        stand.close()
        shutil.rmtree(b.work, ignore_errors=True)


if __name__ == "__main__":
    main()
