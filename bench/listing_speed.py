#!/usr/bin/env python3
"""Times two builds of the listing decode's driver (bench/listing_decode.cc)
side by side on the same listings, in interleaved rounds, and prints a
table: the median time and MB/s of each, and how many times faster the
second is.

    bench/listing_speed.py BEFORE AFTER LISTING... [--rounds N] [--cpu N]

BEFORE and AFTER are driver executables; each round runs each of them once
per listing (three timed decodes a run), alternating, so that a change in
the machine's load falls on both alike. With --cpu both run on that one
processor: on a shared machine processors can differ twofold in speed, and
the scheduler would place the two anywhere. The load average before and
after is printed with the table.
"""

import argparse
import os
import statistics
import subprocess
from pathlib import Path


def runs(driver, listing, cpu):
    pin = [] if cpu is None else ["taskset", "-c", str(cpu)]
    out = subprocess.run(pin + [driver, str(listing), "3"],
                         capture_output=True, text=True, check=True).stdout
    return [float(ms) for ms in out.split("runs:")[1].split()]


def load():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("listings", nargs="+", type=Path)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cpu", type=int)
    args = parser.parse_args()

    where = "" if args.cpu is None else f", both on processor {args.cpu}"
    print(f"load average at the start: {load()}{where}")
    print("| listing | MB | before | after | before MB/s | after MB/s | "
          "after is faster |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for listing in args.listings:
        before, after = [], []
        for _ in range(args.rounds):
            before += runs(args.before, listing, args.cpu)
            after += runs(args.after, listing, args.cpu)
        mb = listing.stat().st_size / 1e6
        b, a = statistics.median(before), statistics.median(after)
        print(f"| {listing.stem} | {mb:.1f} | {b:.0f} ms | {a:.0f} ms | "
              f"{mb * 1e3 / b:.0f} | {mb * 1e3 / a:.0f} | {b / a:.1f}× |",
              flush=True)
    print(f"load average at the end: {load()}")


if __name__ == "__main__":
    main()
