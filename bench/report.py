"""The benchmark's report: medians and paired ratios from bench.py's timings,
written as RESULTS.md and chart.png. Takes plain data, writes two files."""

import statistics

import gen
from stages import STAGES

MODES = ["empty", "over"]
MODE_TEXT = {"empty": "empty folder", "over": "over an install"}
LIKE_FOR_LIKE = "md5sum+unzip+sync"
# The peers that make what they wrote durable, as the launcher does.
DURABLE = ("bsdtar+sync", LIKE_FOR_LIKE)
# The plain extraction the launcher is held against: each peer's time over
# the launcher's, paired, with the flush in the launcher's time only.
PLAIN = "bsdtar"
TRACED = "launcher under strace"  # as bench.py names it
STUB_FORK = "static stub: fork, exec killall, wait"
STUB_SPAWN = "static stub: posix_spawn killall, wait"
STUBS = (STUB_FORK, STUB_SPAWN)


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


def summarise(manifest, results, kernels, tools, launchers=("launcher",)):
    """One row per (tool, mode): median, spread, the median of the paired
    ratios to the launcher (and in `vs`, to each of `launchers`, the launcher
    and its peer builds) and, for a traced launcher, how long it waited for
    the flush."""
    rows = []
    for mode in MODES:
        bases = {b: [r.seconds for r in results[b, mode]] for b in launchers
                 if b in tools}
        for tool in tools:
            runs = results[tool, mode]
            secs = [r.seconds for r in runs]
            flush = [r.syncfs for r in runs]
            traced = all(f is not None for f in flush)
            vs = {b: median([s / x for s, x in zip(secs, base)])
                  for b, base in bases.items()}
            rows.append(dict(
                tool=tool, mode=mode, median=median(secs), low=min(secs),
                high=max(secs), ratio=vs["launcher"], vs=vs,
                rss=max(r.rss_kib for r in runs) / 1024,
                syncfs=flush if traced else None,
                without_syncfs=median([s - f for s, f in zip(secs, flush)])
                if traced else None,
                secs=secs))
    return dict(rows=rows, floor=floor_seconds(manifest, kernels))


def mib(n):
    return f"{n / (1 << 20):.1f} MiB"


def ms(seconds):
    return f"{seconds * 1000:.0f} ms"


def spread(xs, unit=ms):
    return f"{unit(median(xs))} ({unit(min(xs))}–{unit(max(xs))})"


def header(info, args):
    md = ["# Benchmark: the launcher's update run against its peers", ""]
    md += [f"Run of {info['date']} on {info['cpu']} ({info['cores']} cores, "
           f"measured one run at a time), Linux {info['kernel']}; launcher "
           f"build type {info['build_type']}, {info['linkage']}; "
           f"{args.reps} repetitions after {args.warmup} warm-up, tools "
           "alternating within each repetition; everything on one disk, "
           "archives in the page cache, `sync` before each timed run. "
           f"Load average (1, 5, 15 min): {info['load_start']} at the start, "
           f"{info['load_end']} at the end.", "",
           f"Command: `{info['command']}`", ""]
    return md


def archives(manifests):
    md = ["## Archives", "",
          "| archive | what | size | unpacked | files | deflated / stored "
          "bytes |", "|---|---|---:|---:|---:|---:|"]
    for m in manifests:
        md.append(f"| {m['name']} | {gen.DESCRIPTION[m['name']]} | "
                  f"{mib(m['size'])} | {mib(m['unpacked'])} | {m['files']} | "
                  f"{mib(m['deflated_out'])} / {mib(m['stored'])} |")
    return md + [""]


def kernel_table(manifests, kernels):
    """`kernels` maps a linkage ("shared", "static") to per-archive
    speeds; the static row is the one the launcher's own libraries give."""
    md = ["## Single-thread kernels, this run", "",
          "Inflate speeds are MB/s of output over the archive's own deflated "
          "entries (up to 128 MB); the others in MB/s of input.", ""]
    if len(kernels) > 1:
        md += ["Shared: linked against Debian's shared libcrypto, libisal "
               "and libz. Static: linked against the static archives the "
               "release launcher links (Debian's libcrypto.a and libz.a, "
               "ISA-L built from Debian's source package).", ""]
    md += ["| archive | libraries | MD5 (OpenSSL) | zlib inflate | ISA-L "
           "inflate | zlib crc32 | ISA-L crc32 | page-cache write | pread | "
           "per small file |", "|---|---|---:|---:|---:|---:|---:|---:|---:|"
           "---:|"]
    for m in manifests:
        for linkage, speeds in kernels.items():
            k = speeds[m["name"]]
            md.append(f"| {m['name']} | {linkage} | {k['md5_mbs']:.0f} | "
                      f"{k['zlib_inflate_mbs']:.0f} | "
                      f"{k['isal_inflate_mbs']:.0f} | "
                      f"{k['zlib_crc_mbs']:.0f} | {k['isal_crc_mbs']:.0f} | "
                      f"{k['write_mbs']:.0f} | {k['read_mbs']:.0f} | "
                      f"{k['small_file_us']:.1f} µs |")
    md += ["", "The floor of one run is: the digest at MD5 speed, two reads "
           "of the archive (digest, extraction), inflate at the faster "
           "library, CRC-32 at the faster library, the page-cache writes of "
           "every byte and the creation of every file. It holds no flush.",
           ""]
    return md


def wall_time(manifests, summaries, peers=()):
    md = ["## Wall time", "",
          "Ratio: each tool's time over the launcher's in the same "
          "repetition, median over the repetitions (above 1: the launcher "
          "is faster)"
          + "".join(f"; over {p}'s, the same against that build" for p in peers)
          + ". The launcher's time includes its flush; the first "
          "three peers, as users run them, leave their data to the kernel's "
          f"writeback; {' and '.join(f'`{d}`' for d in DURABLE)} make it "
          "durable too. Flush wait: how long the launcher waited for the "
          "flush at its end, from a traced run of its own (see below). "
          "Peak RSS: the largest process of the command.", ""]
    for m in manifests:
        s = summaries[m["name"]]
        md += [f"### {m['name']} ({mib(m['size'])}, {m['files']} files)", "",
               "| tool | into | median | spread (min–max) | ratio to launcher "
               + "".join(f"| ratio to {p} " for p in peers) +
               "| flush wait | peak RSS |",
               "|---|---|---:|---:|---:|" + "---:|" * len(peers) + "---:|---:|"]
        for r in s["rows"]:
            flush = (f"{median(r['syncfs']):.3f} s" if r["syncfs"] else "—")
            md.append(f"| {r['tool']} | {MODE_TEXT[r['mode']]} | "
                      f"{r['median']:.3f} s | {r['low']:.3f}–{r['high']:.3f} s "
                      f"| {r['ratio']:.2f} | "
                      + "".join(f"{r['vs'][p]:.2f} | " for p in peers) +
                      f"{flush} | {r['rss']:.1f} MiB |")
        launcher = row(s, "launcher", "empty")
        md += ["", f"Floor from this run's kernels: {s['floor']:.3f} s; the "
               f"launcher into an empty folder takes "
               f"{launcher['median'] / s['floor']:.2f} times the floor"]
        if launcher["without_syncfs"] is not None:
            md[-1] += (f", {launcher['without_syncfs'] / s['floor']:.2f} "
                       "without its flush wait")
        md[-1] += "."
        md.append("")
    return md


def row(summary, tool, mode):
    return next(r for r in summary["rows"]
                if r["tool"] == tool and r["mode"] == mode)


def flush_table(manifests, summaries, traced, peers=()):
    md = ["## The flush", "",
          "The launcher makes what it wrote durable before it deletes the "
          "archive: large files are flushed while the extraction goes on "
          "(an fdatasync through Linux AIO), and one syncfs per file system "
          "follows the last write. Flush wait: the time the launcher spent "
          "waiting for both at its end, from one run of each launcher build "
          "per archive and mode after the timed ones, under `strace -f "
          "--seccomp-bpf -e trace=syncfs,io_getevents -T`, which stops it "
          "only at those calls (every other call runs untraced); -T gives "
          "the time inside each call, and a wait counts when it has no "
          "time-out. Share: of the launcher's median time. The `sync` of a "
          "durable peer is its paired difference to the same tool without "
          "it (two different runs, so it carries their noise).", ""]
    if not traced:
        return md + ["Not measured in this run (no strace, or --no-strace).",
                     ""]
    builds = ["launcher"] + list(peers)
    md += ["| archive | into | build | median | flush wait | share | "
           "`sync` of md5sum+unzip | `sync` of bsdtar |",
           "|---|---|---|---:|---:|---:|---:|---:|"]
    for m in manifests:
        s = summaries[m["name"]]
        for mode in MODES:
            syncs = []
            for plain, synced in (("md5sum+unzip", LIKE_FOR_LIKE),
                                  ("bsdtar", "bsdtar+sync")):
                a, b = row(s, plain, mode), row(s, synced, mode)
                syncs.append(ms(median([y - x for x, y in zip(a["secs"],
                                                               b["secs"])])))
            for build in builds:
                launcher = row(s, build, mode)
                if launcher["syncfs"] is None:
                    flush, share = "—", "—"
                else:
                    wait = median(launcher["syncfs"])
                    flush = ms(wait) if wait else "never"
                    share = f"{100 * wait / launcher['median']:.0f} %"
                md.append(f"| {m['name']} | {MODE_TEXT[mode]} | {build} | "
                          f"{launcher['median']:.3f} s | {flush} | {share} | "
                          f"{syncs[0]} | {syncs[1]} |")
    return md + [""]


def goals(manifests, summaries, peers=()):
    md = ["## Goals, as measured in this run", "",
          "| archive | unzip ÷ launcher (≥ 3, or ≥ 1 on small) | bsdtar ÷ "
          "launcher (≥ 1.4, or ≥ 1 on small) | bsdtar ÷ launcher, empty "
          "folder (≥ 1.25) | "
          + "".join(f"{p} ÷ launcher, empty folder (≥ 1) | " for p in peers)
          + "unzip+sync ÷ launcher | "
          "launcher ÷ floor (≤ 1.25) | the same without its flush wait | "
          "peak RSS (≤ 16 MiB) |",
          "|---|---:|---:|---:|" + "---:|" * len(peers) + "---:|---:|---:|"
          "---:|"]
    for m in manifests:
        s = summaries[m["name"]]
        lo = min(row(s, "md5sum+unzip", mo)["ratio"] for mo in MODES)
        lb = min(row(s, PLAIN, mo)["ratio"] for mo in MODES)
        le = row(s, PLAIN, "empty")["ratio"]
        lp = "".join(f"{row(s, p, 'empty')['ratio']:.2f} | " for p in peers)
        ls = min(row(s, LIKE_FOR_LIKE, mo)["ratio"] for mo in MODES)
        launcher = row(s, "launcher", "empty")
        lf = launcher["median"] / s["floor"]
        lw = ("—" if launcher["without_syncfs"] is None else
              f"{launcher['without_syncfs'] / s['floor']:.2f}")
        rss = max(row(s, "launcher", mo)["rss"] for mo in MODES)
        md.append(f"| {m['name']} | {lo:.2f} | {lb:.2f} | {le:.2f} | {lp}"
                  f"{ls:.2f} | {lf:.2f} | {lw} | {rss:.1f} MiB |")
    return md + ["", "Ratios here are the lower of the two modes unless "
                 "they say otherwise; the floor ratios are into an empty "
                 "folder.", ""]


def no_update(idle):
    """`idle` maps a label to its runs; "killall" is the baseline and
    "launcher" the build under test."""
    count = len(idle["killall"])
    md = ["## The run without an update", "",
          f"{count} rounds; each round runs every command below once, in an "
          "order that rotates from round to round. Difference: the command's "
          "time minus killall's in the same round, median over the rounds "
          "(goal for the launcher: at most 2 ms).", "",
          "| command | median | spread (min–max) | difference to killall "
          "(paired) | peak RSS |", "|---|---:|---:|---:|---:|"]
    base = [r.seconds for r in idle["killall"]]
    for label, runs in idle.items():
        secs = [r.seconds for r in runs]
        name = {"launcher": "launcher, no archive",
                "killall": "killall morvena-deploy alone"}.get(
                    label, label if label in STUBS else f"{label}, no archive")
        diff = ("—" if label == "killall" else
                f"{median([s - b for s, b in zip(secs, base)]) * 1000:+.1f} ms")
        md.append(f"| {name} | {median(secs) * 1000:.1f} ms | "
                  f"{min(secs) * 1000:.1f}–{max(secs) * 1000:.1f} ms | "
                  f"{diff} | {max(r.rss_kib for r in runs) / 1024:.1f} MiB |")
    md.append("")
    if STUB_FORK in idle:
        md += ["The static stubs (bench/spawn_floor.cc) do nothing but run "
               "killall and wait for it: what any program that runs killall "
               "as a child pays on this machine, whether it forks or "
               "spawns it (as the launcher does).", ""]
    if TRACED in idle:
        md += [f"Tracing costs the run {strace_cost(idle) * 1000:+.1f} ms "
               "(the launcher under strace minus the launcher, paired); the "
               "launcher's update times above carry this cost, and their "
               "ratios are the lower for it.", ""]
    return md


def strace_cost(idle):
    return median([t.seconds - p.seconds
                   for t, p in zip(idle[TRACED], idle["launcher"])])


def profile_table(prof):
    name, p = prof
    md = [f"## Where the launcher's time goes ({name}, into an empty "
          "folder)", "",
          f"From `perf record -g` at {p['freq']} Hz: {p['samples']} samples "
          "of the launcher's own process; kernel time is put to the system "
          "call it serves. CPU time only: the time syncfs waits for the disk "
          "takes no samples.", "",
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
    return md


def short_name(m):
    if m["name"] == "small":
        return f"{m['files']:,} files"
    if m["name"] == "huge":
        size = m["unpacked"]
        return (f"one {size >> 30} GiB file" if size % (1 << 30) == 0 else
                f"one {mib(size)} file")
    return m["name"]


def summary(info, manifests, summaries, idle, peers=()):
    """The short table docs/benchmark.md quotes: the launcher's median and,
    for each peer, its time over the launcher's, paired, with its median."""
    present = [r["tool"] for r in summaries[manifests[0]["name"]]["rows"]
               if r["mode"] == MODES[0]]
    first = [t for t in (PLAIN,) + DURABLE if t in present]
    tools = first + [t for t in present
                     if t not in first and t != "launcher"]

    def cell(s, tool, mode, build):
        r = row(s, tool, mode)
        return f"{r['vs'][build]:.2f}× ({r['median']:.2f} s)"

    def flush(r):
        return (f" ({median(r['syncfs']):.2f} s)" if r["syncfs"] is not None
                else "")

    def title(t):
        return f"÷ {t} without flush" if t == PLAIN else f"÷ {t}"

    md = ["## Summary", "",
          f"Run of {info['date']}, launcher {info['linkage'].split(' (')[0]}, "
          f"load average {info['load_start'].split()[0]} at the start and "
          f"{info['load_end'].split()[0]} at the end. The launcher's median "
          "time, its lookup and flush included, and in brackets how long it "
          "waited for the flush at its end; then each tool's time over the "
          "launcher's, paired by repetition (above 1: the launcher is "
          "faster), with the tool's median in brackets. "
          f"{' and '.join(f'`{d}`' for d in DURABLE if d in present)} make "
          "what they wrote durable, as the launcher does; the others leave "
          "it to the kernel's writeback.", "",
          "| archive | launcher | " + " | ".join(title(t) for t in tools) +
          " | launcher peak RSS |",
          "|---|---:|" + "---:|" * len(tools) + "---:|"]
    for m in manifests:
        s = summaries[m["name"]]
        for mode in MODES:
            launcher = row(s, "launcher", mode)
            md.append(f"| {short_name(m)}, {MODE_TEXT[mode]} | "
                      f"{launcher['median']:.2f} s{flush(launcher)} | "
                      + " | ".join(cell(s, t, mode, "launcher")
                                   for t in tools) +
                      f" | {launcher['rss']:.1f} MiB |")
    for peer in peers:
        md += ["", f"The same tools over {peer}'s time, in the same "
               "repetitions, into an empty folder:", "",
               f"| archive | {peer} | "
               + " | ".join(title(t) for t in first) + " |",
               "|---|---:|" + "---:|" * len(first)]
        for m in manifests:
            s = summaries[m["name"]]
            r = row(s, peer, "empty")
            md.append(f"| {short_name(m)} | {r['median']:.2f} s{flush(r)} | "
                      + " | ".join(cell(s, t, "empty", peer) for t in first)
                      + " |")
    base = [r.seconds for r in idle["killall"]]
    secs = [r.seconds for r in idle["launcher"]]
    md += ["", f"Without an update: the launcher {median(secs) * 1000:.1f} ms, "
           f"`killall morvena-deploy` alone {median(base) * 1000:.1f} ms, "
           "paired difference "
           f"{median([a - b for a, b in zip(secs, base)]) * 1000:+.1f} ms "
           f"(median of {len(base)} rounds)."]
    if STUB_FORK in idle:
        md[-1] += (" A static program that does nothing but run killall "
                   "takes " + " and ".join(
                       "%+.1f ms (%s)" % (median(
                           [r.seconds - b for r, b in zip(idle[stub], base)])
                           * 1000, how) for stub, how in
                       ((STUB_FORK, "fork and exec"),
                        (STUB_SPAWN, "posix_spawn, as the launcher does"))) + ".")
    for label, runs in idle.items():
        if label not in ("launcher", "killall", TRACED) + STUBS:
            md[-1] += (f" In the same rounds, {label}: " + "%+.1f ms." % (
                median([r.seconds - b for r, b in zip(runs, base)]) * 1000))
    if TRACED in idle:
        md[-1] += (" The timed update runs are not traced; the flush waits "
                   "come from one traced run of each launcher per archive and "
                   "mode, tracing costing a run "
                   f"{strace_cost(idle) * 1000:+.0f} ms.")
    return md + [""]


def quote_in_doc(doc, lines):
    """Puts `lines` between the bench-summary markers of `doc`."""
    text = doc.read_text()
    start, end = "<!-- bench-summary -->\n", "<!-- /bench-summary -->"
    if start not in text or end not in text:
        return
    head, rest = text.split(start, 1)
    tail = rest.split(end, 1)[1]
    doc.write_text(head + start + "\n".join(lines).rstrip("\n") + "\n" +
                   end + tail)


def write_report(args, info, manifests, kernels, summaries, idle, prof, out,
                 traced, peers=(), doc=None, chart=True):
    """Writes RESULTS.md and, with `chart`, chart.png into `out`; with
    `doc`, also quotes the summary there. `peers` are the labels of more
    launcher builds timed beside the launcher."""
    md = header(info, args) + summary(info, manifests, summaries, idle, peers)
    md += archives(manifests)
    md += kernel_table(manifests, kernels)
    md += wall_time(manifests, summaries, peers)
    md += flush_table(manifests, summaries, traced, peers)
    md += goals(manifests, summaries, peers)
    md += no_update(idle)
    if prof:
        md += profile_table(prof)
    (out / "RESULTS.md").write_text("\n".join(md))
    if doc:
        quote_in_doc(doc,
                     summary(info, manifests, summaries, idle, peers)[2:])
    if chart:
        write_chart(manifests, summaries, out / "chart.png")


def write_chart(manifests, summaries, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    tools = list(dict.fromkeys(r["tool"] for r in
                               summaries[manifests[0]["name"]]["rows"]))
    labels = {"md5sum+unzip": "md5sum\n+unzip", "python-zipfile":
              "python\nzipfile", LIKE_FOR_LIKE: "md5sum\n+unzip\n+sync",
              "bsdtar+sync": "bsdtar\n+sync"}
    fig, axes = plt.subplots(2, len(manifests),
                             figsize=(5.2 * len(manifests), 7.8),
                             squeeze=False)
    colours = {"empty": "#4477aa", "over": "#ee6677"}
    width = 0.38
    for col, m in enumerate(manifests):
        s = summaries[m["name"]]
        for line, key in ((0, "median"), (1, "rss")):
            ax = axes[line][col]
            for i, mode in enumerate(MODES):
                rows = [r for r in s["rows"] if r["mode"] == mode]
                xs = [t + (i - 0.5) * width for t in range(len(tools))]
                ys = [r[key] for r in rows]
                err = None
                if key == "median":
                    err = [[r["median"] - r["low"] for r in rows],
                           [r["high"] - r["median"] for r in rows]]
                ax.bar(xs, ys, width, yerr=err, capsize=3,
                       color=colours[mode], label=MODE_TEXT[mode])
                # Every launcher build's flush wait, hatched over its bar.
                waits = [(x, median(r["syncfs"])) for x, r in zip(xs, rows)
                         if key == "median" and r["syncfs"]]
                for j, (x, wait) in enumerate(waits):
                    ax.bar(x, wait, width, color="none", edgecolor="black",
                           hatch="///", linewidth=0.5,
                           label="flush wait" if i == 0 and j == 0 else None)
            ax.set_xticks(range(len(tools)))
            ax.set_xticklabels([labels.get(t, t) for t in tools], fontsize=7)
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
