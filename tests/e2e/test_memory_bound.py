"""A listing within its 32 MiB bound costs the release launcher at most
twice that bound in resident memory, whatever its shape, gzip-encoded or not;
one whose decode keeps next to nothing (a lean one) costs at most 12 MiB,
whatever its size: the listing is decoded as it arrives, never held whole.

The bound is asserted against the release build alone (MORVENA_RELEASE_BUILD;
scripts/test.sh leaves this file out of the debug pass): AddressSanitizer's
shadow memory and quarantine make the debug build's peak say nothing about
the launcher's own."""

import ctypes
import json
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import ARCH, OPENING, RELEASE_LAUNCHER, native_only
from releases import (ARCHIVE_MD5, COMPLETE, FOUND, MATCHES, fresh_archive,
                      publish)
from standin import LISTING_URL, Answer

pytestmark = native_only(
    "qemu's own memory, its translated code and heap, is counted in the "
    "peak resident set (a lean listing peaks near 30 MiB there), so the "
    "peak says nothing of the launcher's own")

LISTING_BOUND = 32 << 20
RSS_BOUND = 2 * LISTING_BOUND
LEAN_RSS_BOUND = 12 << 20

_libc = ctypes.CDLL(None, use_errno=True)
_libc.ptrace.restype = ctypes.c_long
_libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p,
                         ctypes.c_void_p]
PTRACE_TRACEME = 0
PTRACE_CONT = 7
PTRACE_SETOPTIONS = 0x4200
PTRACE_O_TRACEEXIT = 0x40
PTRACE_O_EXITKILL = 0x100000
PTRACE_EVENT_EXIT = 6


def _ptrace(request, pid, data=0):
    if _libc.ptrace(request, pid, None, ctypes.c_void_p(data)) == -1:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


def _trace_me():
    _ptrace(PTRACE_TRACEME, 0)


def _vm_hwm(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
    raise AssertionError(f"no VmHWM for {pid}")


def run_for_peak(install, env, timeout=60):
    """Runs the launcher to its end; returns (exit status, stdout lines, peak
    resident set in bytes).

    The peak is VmHWM of /proc/PID/status, read while the launcher is held
    at its exit under ptrace: at that point its memory is still mapped, and
    the counter is that of the launcher's own address space alone. wait4's
    ru_maxrss would be simpler, but it also counts the address space that
    exec replaced, that is this Python process as forked, which holds the
    listing and would swamp the figure."""
    stdout = install.folder.parent / "stdout.txt"
    with open(stdout, "wb") as out:
        # preexec_fn makes subprocess fork rather than vfork, so the traced
        # child stops at its exec as PTRACE_TRACEME asks.
        proc = subprocess.Popen(install.command(), env=env,
                                stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.DEVNULL,
                                preexec_fn=_trace_me)
    pid = proc.pid
    deadline = time.monotonic() + timeout
    peak = None
    status = None
    try:
        _, status = os.waitpid(pid, 0)
        assert os.WIFSTOPPED(status) and os.WSTOPSIG(status) == signal.SIGTRAP
        _ptrace(PTRACE_SETOPTIONS, pid, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL)
        _ptrace(PTRACE_CONT, pid)
        while True:
            while True:
                waited, status = os.waitpid(pid, os.WNOHANG)
                if waited:
                    break
                assert time.monotonic() < deadline, "launcher did not end"
                time.sleep(0.01)
            if not os.WIFSTOPPED(status):
                break
            if status >> 16 == PTRACE_EVENT_EXIT:
                peak = _vm_hwm(pid)
                _ptrace(PTRACE_CONT, pid)
            else:
                # A signal on its way to the launcher (SIGCHLD of killall).
                _ptrace(PTRACE_CONT, pid, os.WSTOPSIG(status))
    finally:
        if status is None or os.WIFSTOPPED(status):
            proc.kill()
            while os.WIFSTOPPED(os.waitpid(pid, 0)[1]):
                _ptrace(PTRACE_CONT, pid)
        proc.returncode = 0  # reaped here; keeps Popen from waiting again
    assert peak is not None, "the launcher ended without its exit stop"
    code = os.waitstatus_to_exitcode(status)
    return code, stdout.read_bytes().decode().splitlines(), peak


def one_release(service):
    """The release that counts: its checksum matches the archive."""
    return json.dumps(publish(service, ARCHIVE_MD5)).encode()


def after_the_release(service, n):
    """The release that counts, then `n` empty objects."""
    return b"[" + one_release(service) + b",{}" * n + b"]"


def nulls(service, n):
    return b"[" + b"null," * (n - 1) + b"null]"


def many_assets(service, n):
    """One release with `n` assets before its package and checksum assets."""
    release = one_release(service)
    head, found, tail = release.partition(b'"assets": [')
    assert found
    filler = b'{"name":"f1","browser_download_url":"u1"},'
    return b"[" + head + b'"assets": [' + filler * n + tail + b"]"


def prereleases_first(service, n):
    """`n` pre-releases, each with a package, then the release that
    counts."""
    pre = (b'{"tag_name":"v1.2.0-rc","prerelease":true,"assets":[{"name":'
           b'"morvena_' + ARCH.encode() + b'.zip","browser_download_url":'
           b'"u"}]},')
    return b"[" + pre * n + one_release(service) + b"]"


def _count(room, unit):
    """How many `unit`s fill `room` bytes of the bound, with a little to
    spare."""
    return (LISTING_BOUND - room - 64) // len(unit)


def spaces_between(service):
    """The release that counts, a run of spaces, then a release without
    assets."""
    head, tail = b"[" + one_release(service) + b",", b"{}]"
    return head + b" " * _count(len(head) + len(tail), b" ") + tail


def spaces_inside(service):
    """A run of spaces inside the release that counts, before its first
    key."""
    release = one_release(service)
    return b"[{" + b" " * _count(len(release) + 2, b" ") + release[1:] + b"]"


def member(service, key, value):
    """The release that counts, with a member before its own."""
    release = one_release(service)
    return (b"[{" + json.dumps(key).encode() + b":" + value + b"," +
            release[1:] + b"]")


def fill_member(service, key, head, unit, tail):
    room = len(one_release(service)) + len(json.dumps(key)) + 4
    n = _count(room + len(head) + len(tail), unit)
    return member(service, key, head + unit * n + tail)


def long_key(service):
    n = _count(len(one_release(service)) + 10, b"k")
    return member(service, "k" * n, b"1")


def nested_arrays(service):
    n = _count(len(one_release(service)) + 10, b"[]")
    return member(service, "x", b"[" * n + b"]" * n)


def long_tag_skipped(service):
    """A pre-release with a long tag before the release that counts."""
    head, tail = b'[{"prerelease":true,"tag_name":"', b'"},'
    release = one_release(service)
    n = _count(len(head) + len(tail) + len(release) + 1, b"v")
    return head + b"v" * n + tail + release + b"]"


def long_tag_chosen(service):
    release = json.loads(one_release(service))
    release["tag_name"] = ""
    text = json.dumps([release]).encode()
    head, found, tail = text.partition(b'"tag_name": ""')
    assert found
    n = _count(len(text), b"v")
    return head + b'"tag_name": "' + b"v" * n + b'"' + tail


def long_asset_field(service, field, name="other.txt"):
    """The release that counts, with one more asset first, named `name`,
    whose `field` is long."""
    release = one_release(service)
    head, found, tail = release.partition(b'"assets": [')
    assert found
    asset = {"name": name, "browser_download_url": "u"}
    asset[field] = ""
    text = json.dumps(asset).encode()
    before, _, after = text.partition(b'""')
    n = _count(len(release) + len(text) + 3, b"x")
    return (b"[" + head + found + before + b'"' + b"x" * n + b'"' + after +
            b"," + tail + b"]")


def overflowing_number(service):
    return fill_member(service, "n", b"1", b"0", b"")


def repeated_members(service, unit):
    """The release that counts, its own members after as many `unit`s as
    fill the bound: each says again what the release holds, and the
    release's own members, last, say it for good."""
    release = one_release(service)
    head, tail = b"[{", release[1:] + b"]"
    return head + unit * _count(len(head) + len(tail), unit) + tail


REPEATED_ASSETS = (f'"assets":[{{"name":"a_{ARCH}.zip","browser_download_url":'
                   f'"u"}},{{"name":"a_{ARCH}.zip.md5","browser_download_url":'
                   f'"u"}}],').encode()


INSTALLED = OPENING + [FOUND, MATCHES, COMPLETE]
LEAN, KEEPS = True, False

# (name, listing(service), outcome: lines and whether the archive stays,
# whether the decode keeps next to nothing)
SHAPES = [
    ("11 million empty objects after the release",
     lambda s: after_the_release(s, 11_000_000), INSTALLED, False, LEAN),
    # The first null is a release without assets: nothing to check against.
    ("6.7 million nulls", lambda s: nulls(s, 6_700_000), OPENING, True, LEAN),
    ("780,000 assets, the checksum last",
     lambda s: many_assets(s, 780_000), INSTALLED, False, LEAN),
    ("300,000 pre-releases before the release",
     lambda s: prereleases_first(s, 300_000), INSTALLED, False, LEAN),
    # What the decode checks without keeping.
    ("spaces between two releases", spaces_between, INSTALLED, False, LEAN),
    ("spaces inside the release", spaces_inside, INSTALLED, False, LEAN),
    ("a string under an ignored key",
     lambda s: fill_member(s, "body", b'"', b"x", b'"'), INSTALLED, False,
     LEAN),
    ("nested arrays under an ignored key", nested_arrays, INSTALLED, False,
     LEAN),
    ("a run of null under an ignored key",
     lambda s: fill_member(s, "x", b"[null", b",null", b"]"), INSTALLED,
     False, LEAN),
    ("a run of [] under an ignored key",
     lambda s: fill_member(s, "x", b"[[]", b",[]", b"]"), INSTALLED, False,
     LEAN),
    ("a long key", long_key, INSTALLED, False, LEAN),
    # A number is checked, never valued: any length and size will do.
    ("a long finite number under an ignored key",
     lambda s: fill_member(s, "n", b"0.", b"0", b"1e-5"), INSTALLED, False,
     LEAN),
    ("a long number out of range under an ignored key", overflowing_number,
     INSTALLED, False, LEAN),
    # An asset's name is tested as it arrives, never kept.
    ("a long asset name", lambda s: long_asset_field(s, "name"), INSTALLED,
     False, LEAN),
    # Each repetition replaces what the one before it said.
    ("290,000 assets lists in the release",
     lambda s: repeated_members(s, REPEATED_ASSETS), INSTALLED, False, LEAN),
    ("1.6 million tags in the release",
     lambda s: repeated_members(s, b'"tag_name":"v0.0.1",'), INSTALLED,
     False, LEAN),
    # What the release being read holds until its element ends, and what
    # the lookup keeps of the chosen one: a string as long as the listing,
    # held once.
    ("a long tag of a skipped pre-release", long_tag_skipped, INSTALLED,
     False, KEEPS),
    ("a long tag of the release", long_tag_chosen, INSTALLED, False, KEEPS),
    ("a long asset address",
     lambda s: long_asset_field(s, "browser_download_url"), INSTALLED, False,
     KEEPS),
    # A checksum asset's address is kept to be fetched after the listing;
    # one this long is no address libcurl takes, so the checksum asset after
    # it counts.
    ("a long checksum address",
     lambda s: long_asset_field(s, "browser_download_url",
                                f"morvena_linux_{ARCH}.zip.md5"), INSTALLED,
     False, KEEPS),
    # A package's address is kept in the lookup's result, not fetched.
    ("a long package address",
     lambda s: long_asset_field(s, "browser_download_url",
                                f"morvena_linux_{ARCH}.zip"), INSTALLED, False,
     KEEPS),
]


def _peak(install, service, body, gzip):
    shutil.copy2(RELEASE_LAUNCHER, install.exe)
    service.answer(LISTING_URL, Answer(body=body, gzip=gzip))
    fresh_archive(install)
    return run_for_peak(install, install.env(**service.env()))


@pytest.mark.parametrize("gzip", [False, True], ids=["plain", "gzip"])
@pytest.mark.parametrize("name,make,want_lines,archive_stays,lean", SHAPES,
                         ids=[s[0] for s in SHAPES])
def test_listing_within_bound_costs_at_most_twice_it(
        install, service, name, make, want_lines, archive_stays, lean, gzip,
        record_property):
    body = make(service)
    # Near the bound, or the shape proves little.
    assert LISTING_BOUND * 0.95 < len(body) <= LISTING_BOUND
    code, got, peak = _peak(install, service, body, gzip)
    record_property("peak_bytes", peak)

    assert code == 0
    assert got == want_lines
    assert install.archive.exists() == archive_stays
    if not archive_stays:
        assert (install.folder / "readme.txt").exists()
    bound = LEAN_RSS_BOUND if lean else RSS_BOUND
    assert peak <= bound, f"peak resident set {peak / 2**20:.1f} MiB"


def test_one_release_costs_what_a_lean_listing_does(install, service,
                                                    record_property):
    body = b"[" + one_release(service) + b"]"
    code, got, peak = _peak(install, service, body, False)
    record_property("peak_bytes", peak)
    assert code == 0
    assert got == INSTALLED
    assert peak <= LEAN_RSS_BOUND, f"peak resident set {peak / 2**20:.1f} MiB"
