"""The run confines itself once killall has run: no new privileges, one
seccomp filter while it looks the release up, one more once the lookup has
returned. Read from /proc/PID/status of a launcher held at each point; the
filters' decisions themselves are the unit tests' (sandbox_test.cc)."""

import os
import subprocess
import threading
from pathlib import Path

from conftest import native_only
from releases import FOUND, listing, publish
from standin import LISTING_URL, Answer

QEMU_REFUSES = native_only("qemu-user refuses seccomp filters, so the "
                           "launcher runs unconfined there, as on a kernel "
                           "without them")


def confinement(pid):
    """NoNewPrivs, Seccomp and Seccomp_filters of process `pid`."""
    fields = dict(line.split(":\t", 1) for line in
                  Path(f"/proc/{pid}/status").read_text().splitlines()
                  if ":\t" in line)
    return (int(fields["NoNewPrivs"]), int(fields["Seccomp"]),
            int(fields["Seccomp_filters"]))


# The launcher inherits whatever filters its parent runs under.
_, _, INHERITED = confinement(os.getpid())


@QEMU_REFUSES
def test_one_filter_during_the_lookup(install, service):
    arrived, go = threading.Event(), threading.Event()

    def hold(request):
        arrived.set()
        go.wait(30)
        return Answer(body=b"[]")

    service.answer(LISTING_URL, hold)
    install.archive.write_bytes(b"an archive")
    proc = subprocess.Popen(install.command(),
                            env=install.env(**service.env()),
                            stdout=subprocess.DEVNULL)
    try:
        assert arrived.wait(30)
        held = confinement(proc.pid)
    finally:
        go.set()
        proc.wait(timeout=60)
    assert held == (1, 2, INHERITED + 1)
    assert proc.returncode == 0


@QEMU_REFUSES
def test_one_more_filter_once_the_lookup_has_returned(install, service):
    """Held in the digest of an archive too large to finish before we look:
    a sparse file, read as zeros at the speed of MD5, for seconds."""
    listing(service, publish(service))
    with open(install.archive, "wb") as f:
        f.truncate(16 << 30)
    proc = subprocess.Popen(install.command(),
                            env=install.env(**service.env()),
                            stdout=subprocess.PIPE, text=True)
    try:
        said = []
        for line in proc.stdout:
            said.append(line.rstrip("\n"))
            if said[-1] == FOUND:
                break
        assert said[-1:] == [FOUND], said
        held = confinement(proc.pid)
    finally:
        proc.kill()
        proc.wait(timeout=60)
    assert held == (1, 2, INHERITED + 2)
