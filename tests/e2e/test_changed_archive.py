"""An archive that changes while the lookup waits on the network: the run
digests what the name leads to when it asks for the digest, and installs the
very file it digested. Whichever archive the release publishes, a run
installs that archive's files or none, never the other's."""

import functools
import hashlib
import io
import json
import os
import subprocess
import threading
import time
import zipfile

import pytest

from conftest import OPENING
from releases import COMPLETE, FOUND, MATCHES, MISMATCH, listing, publish
from standin import LISTING_URL, Answer

SMALL = 4 << 10
# Large enough that its digest is still going when the listing or the
# checksum is asked for, against the local stand-in.
LARGE = 96 << 20


def archive(which, size):
    """A valid archive naming `which` in its files; two archives of one size
    differ in their bytes alone, not in their length."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        for name, data in [("pkg/", b""), ("pkg/which.txt", which.encode()),
                           ("pkg/fill.bin", bytes(size))]:
            z.writestr(zipfile.ZipInfo(name, (2026, 1, 1, 0, 0, 0)), data)
    return buf.getvalue()


@functools.cache
def archives(size):
    """The original archive of `size` and the one it changes into; made on
    first use, as the large ones take 200 MB."""
    return archive("original", size), archive("changed!", size)


def read_offset(pid, path):
    """The launcher's read offset in `path`, from /proc, or None while it
    does not hold the file."""
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == str(path):
                with open(f"/proc/{pid}/fdinfo/{fd}") as info:
                    return int(info.readline().split()[1])
        except OSError:
            continue
    return None


def offset_once(pid, path, reached):
    """The launcher's read offset in `path` once `reached(offset)` holds, or
    after 30 s. Natively the launcher has read that far by the time it asks
    for the held answer; under an emulator, which slows its own work far
    more than the stand-in's answers, it may start reading only while the
    answer is held."""
    deadline = time.monotonic() + 30
    while True:
        offset = read_offset(pid, path)
        if (offset is not None and reached(offset)) or (
                time.monotonic() > deadline):
            return offset
        time.sleep(0.001)


def write_in_place(path, data):
    with open(path, "r+b") as f:
        f.write(data)


# (change, answer held while it is made, archive size, archive published)
CASES = [("unchanged", "listing", size, "original")
         for size in ("small", "large")] + [
    (change, held, size, published)
    for change in ("renamed", "in place")
    for held in ("listing", "checksum")
    for size in ("small", "large")
    for published in ("original", "changed")]


@pytest.mark.parametrize("change,held,size,published", CASES,
                         ids=["-".join(c) for c in CASES])
def test_changed_archive_installs_only_what_was_checked(
        install, service, change, held, size, published):
    original, changed = archives(SMALL if size == "small" else LARGE)
    now = original if change == "unchanged" else changed
    md5 = hashlib.md5(original if published == "original" else now)
    install.archive.write_bytes(original)
    if change == "renamed":
        # Laid beside it before the run, so the change is a rename alone.
        install.folder.joinpath("incoming.zip").write_bytes(changed)

    release = publish(service, md5.hexdigest())
    checksum_url = release["assets"][1]["browser_download_url"]
    held_url = LISTING_URL if held == "listing" else checksum_url
    plain = (json.dumps([release]).encode() if held == "listing"
             else f"{md5.hexdigest()}  package.zip\n".encode())
    if held == "checksum":
        listing(service, release)
    arrived, go = threading.Event(), threading.Event()

    def hold(request):
        arrived.set()
        go.wait(30)
        return Answer(body=plain)

    service.answer(held_url, hold)
    trace = install.folder.parent / "opens.txt"
    proc = subprocess.Popen(
        ["/usr/bin/strace", "-f", "-qq", "--seccomp-bpf", "-e", "trace=open,openat",
         "-o", str(trace), *install.command()],
        # The sanitized build's leak check cannot run under ptrace.
        env=install.env(**service.env(), ASAN_OPTIONS="detect_leaks=0"),
        stdout=subprocess.PIPE)
    try:
        assert arrived.wait(30)
        pid = launcher_pid(proc.pid)
        offset = offset_once(pid, install.archive,
                             (lambda at: at == len(original)) if size ==
                             "small" else (lambda at: at > 0))
        if change == "renamed":
            os.rename(install.folder / "incoming.zip", install.archive)
        elif change == "in place":
            write_in_place(install.archive, changed)
    finally:
        go.set()
    out, _ = proc.communicate(timeout=60)
    assert proc.returncode == 0

    # The small archive was digested whole before the change, the large one
    # only in part.
    full = len(original)
    assert (offset == full) if size == "small" else (0 < offset < full), (
        offset, full)
    installed = (install.folder / "which.txt").read_bytes() if (
        install.folder / "which.txt").exists() else None
    if published == "original" and change != "unchanged":
        assert out.decode().splitlines() == OPENING + [FOUND, MISMATCH]
        assert installed is None
    else:
        assert out.decode().splitlines() == OPENING + [FOUND, MATCHES,
                                                     COMPLETE]
        assert installed == (b"original" if change == "unchanged"
                             else b"changed!")
    assert not install.archive.exists()
    opens = [line for line in trace.read_text().splitlines()
             if f'"{install.archive}"' in line]
    assert len(opens) == (1 if change == "unchanged" else 2), opens


def launcher_pid(strace_pid):
    """The launcher under strace: its child (emulated or not)."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{strace_pid}/task/{strace_pid}/children") as f:
                children = f.read().split()
        except OSError:
            children = []
        if children:
            return int(children[0])
        time.sleep(0.001)
    raise AssertionError("the launcher did not start under strace")
