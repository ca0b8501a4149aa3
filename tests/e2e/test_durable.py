"""A finished update is on disk before the archive, the one copy from which
an install can be redone, goes; and a run killed at any point leaves an
install that one more run completes exactly."""

import functools
import hashlib
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import EMULATOR, OPENING, Install, lines, native_only
from releases import (COMPLETE, EARLY_FLUSH_FROM, FOUND, MATCHES, offer,
                      zip_bytes)


def entries(count, size):
    rng = hashlib.sha256(b"morvena")
    out = [("pkg/", "")]
    for i in range(count):
        rng.update(str(i).encode())
        data = rng.digest() * (size // 32)
        out.append((f"pkg/d{i % 7}/f{i}.bin", data))
    return out


def fresh_install(root):
    root.mkdir()
    return Install(root)


def tree(folder):
    """Every file and folder below `folder`, with content digests and
    modes; the launcher's own executable is left out."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(folder):
        for name in dirnames:
            path = os.path.join(dirpath, name)
            found[os.path.relpath(path, folder)] = ("dir",
                                                    os.stat(path).st_mode)
        for name in filenames:
            path = os.path.join(dirpath, name)
            with open(path, "rb") as f:
                digest = hashlib.file_digest(f, "md5").hexdigest()
            found[os.path.relpath(path, folder)] = (digest,
                                                    os.stat(path).st_mode)
    found.pop("morvena-launcher", None)
    return found


# A large file and small ones after it: in an archive this large, the large
# file is flushed while the extraction goes on, where Linux AIO is at hand.
LARGE_THEN_SMALL = [("pkg/large.bin", bytes(EARLY_FLUSH_FROM))] + entries(
    20, 4096)


@functools.cache
def large_then_small():
    """LARGE_THEN_SMALL's archive, made once for the tests that install it."""
    return zip_bytes(LARGE_THEN_SMALL)


def traced_update(install, service, *options):
    """Installs LARGE_THEN_SMALL under strace with `options`; returns the
    trace's lines, and a function that finds the last line matching a
    pattern, where the install folder's path is `{folder}`."""
    offer(install, service, large_then_small())
    trace = install.folder.parent / "strace.txt"
    proc = subprocess.run(
        ["/usr/bin/strace", "-f", "-y", "-qq", "-o", str(trace), *options,
         *install.command()],
        env=install.env(**service.env()), capture_output=True, timeout=60)
    assert lines(proc) == OPENING + [FOUND, MATCHES, COMPLETE]
    assert not install.archive.exists()
    calls = trace.read_text().splitlines()
    folder = re.escape(str(install.folder))

    def last(pattern):
        pattern = pattern.replace("{folder}", folder)
        found = [i for i, c in enumerate(calls) if re.search(pattern, c)]
        assert found, pattern
        return found[-1]

    return calls, last


LAST_WRITE = r"\b(write|pwrite64)\(\d+<{folder}/d\d/f\d+\.bin>"
SYNCFS = r"\bsyncfs\(\d+<{folder}>\) += 0"
UNLINK = r"\bunlink(at)?\(.*{folder}/morvena-update\.zip"


@native_only("qemu-user does not implement Linux AIO, so the launcher "
             "flushes nothing early and leaves it all to its final syncfs "
             "(test_without_linux_aio_the_final_syncfs_flushes_it_all)")
def test_flush_comes_after_the_last_write_and_before_the_archive_goes(
        install, service):
    """In a large archive, a large file's flush starts while the extraction
    goes on; the flush of the whole file system still comes after the last
    write, and the archive goes only then."""
    _, last = traced_update(
        install, service, "-e", "trace=write,pwrite64,close,syncfs,fsync,"
        "fdatasync,sync,io_submit,unlink,unlinkat")
    early = last(r"\bio_submit\(.*IOCB_CMD_FDSYNC.*<{folder}/large\.bin>")
    assert early < last(LAST_WRITE) < last(SYNCFS) < last(UNLINK)


def test_without_linux_aio_the_final_syncfs_flushes_it_all(install, service):
    """Where Linux AIO is missing (an old kernel, a sandbox that forbids it,
    qemu-user) the same archive installs whole, nothing flushed early: the
    final syncfs comes after the last write, and the archive goes only
    then."""
    calls, last = traced_update(
        install, service, "--seccomp-bpf",
        "-e", "inject=io_setup:error=ENOSYS",
        "-e", "trace=io_setup,io_submit,write,pwrite64,syncfs,fsync,"
        "fdatasync,unlink,unlinkat")
    if not EMULATOR:
        # Under qemu-user the launcher's io_setup never reaches the kernel:
        # the emulator answers ENOSYS itself.
        last(r"\bio_setup\(.*= -1 ENOSYS .*\(INJECTED\)")
    assert [c for c in calls if re.search(r"\b(io_submit|f(data)?sync)\(",
                                          c)] == []
    assert last(LAST_WRITE) < last(SYNCFS) < last(UNLINK)
    installed = {path: digest for path, (digest, _) in
                 tree(install.folder).items() if digest != "dir"}
    assert installed == {
        name.removeprefix("pkg/"): hashlib.md5(data).hexdigest()
        for name, data in LARGE_THEN_SMALL if data}


# Small files wait for the final flush; in a large archive, large ones are
# flushed while the extraction goes on, so a kill can come with such a flush
# under way.
@pytest.mark.parametrize("count,size", [(600, 16 << 10),
                                        (16, EARLY_FLUSH_FROM // 15)],
                         ids=["small files", "large files"])
def test_killed_at_any_point_then_rerun_gives_the_clean_tree(
        tmp_path, service, count, size):
    archive = zip_bytes(entries(count, size))
    clean = fresh_install(tmp_path / "clean")
    offer(clean, service, archive)
    proc = clean.run(env=clean.env(**service.env()), timeout=120)
    assert lines(proc) == OPENING + [FOUND, MATCHES, COMPLETE]
    expected = tree(clean.folder)
    files = sum(1 for v in expected.values() if v[0] != "dir")

    # Kill points by how far the extraction has got: before the first file,
    # early, half way, and nearly done (with large files: every file there,
    # the flush under way).
    for n, point in enumerate([0, files // 10, files // 2,
                               files - files // 30]):
        install = fresh_install(tmp_path / f"kill{n}")
        offer(install, service, archive)
        child = subprocess.Popen(install.command(),
                                 env=install.env(**service.env()),
                                 stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while (sum(len(f) for _, _, f in os.walk(install.folder)) - 2 < point
               and child.poll() is None and time.monotonic() < deadline):
            time.sleep(0.002)
        child.send_signal(signal.SIGKILL)
        child.wait()
        assert (point, install.archive.exists()) == (point, True)

        proc = install.run(env=install.env(**service.env()), timeout=120)
        assert (point, lines(proc)) == (
            point, OPENING + [FOUND, MATCHES, COMPLETE])
        assert (point, tree(install.folder)) == (point, expected)
