"""File system faults under a whole update: an install folder that fills up
during the extraction, and one mounted read-only. The tests mount, so they
run only as root in a mount namespace of their own (scripts/test.sh), where
the mounts go with the namespace; elsewhere they skip.

Covered elsewhere: a folder the launcher may not write, as an unprivileged
user (test_update.py: test_folder_the_launcher_may_not_write).
Not staged: the archive deleted between the lookup and the digest, which no
test can time reliably.
"""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import EMULATOR, LAUNCHER, OPENING, Install, lines
from releases import (COMPLETE, EARLY_FLUSH_FROM, FOUND, MATCHES, MISMATCH,
                      WRONG_MD5, offer)

CANNOT_MOUNT = "this machine does not allow the mount"


def run(install, service):
    proc = subprocess.run(install.command(),
                          env=install.env(**service.env()),
                          capture_output=True, timeout=60)
    assert proc.returncode == 0, proc.stderr.decode()[-2000:]
    return lines(proc)


class Mounts:
    """mount(8) and umount(8) on targets below the test's folder; whatever
    is still mounted at the end of the test is undone."""

    def __init__(self):
        self.made = []

    def mount(self, *args, target):
        proc = subprocess.run(["/usr/bin/mount", *args, str(target)],
                              capture_output=True, text=True)
        if proc.returncode != 0:
            pytest.skip(f"{CANNOT_MOUNT}: mount {' '.join(args)}: "
                        f"{proc.stderr.strip()}")
        if "remount" not in ",".join(args):
            self.made.append(target)

    def umount(self, target):
        subprocess.run(["/usr/bin/umount", str(target)], check=True)
        self.made.remove(target)

    def undo(self):
        for target in reversed(self.made):
            subprocess.run(["/usr/bin/umount", "-l", str(target)], check=True)


def in_own_mount_namespace():
    """Whether some ancestor of this process, up to init, lies in another
    mount namespace: then the test run got a namespace of its own, and its
    mounts stay out of the machine's. A chain that cannot be read counts as
    no."""
    mine = os.readlink("/proc/self/ns/mnt")
    pid = os.getppid()
    while pid > 0:
        try:
            if os.readlink(f"/proc/{pid}/ns/mnt") != mine:
                return True
            status = Path(f"/proc/{pid}/status").read_text()
        except OSError:
            return False
        pid = int(status.split("\nPPid:")[1].split()[0])
    return False


@pytest.fixture
def mounts():
    if os.geteuid() != 0:
        pytest.skip(f"{CANNOT_MOUNT}: the tests do not run as root")
    if not in_own_mount_namespace():
        pytest.skip(f"{CANNOT_MOUNT}: the tests do not run in a mount "
                    "namespace of their own (scripts/test.sh gives them one)")
    made = Mounts()
    yield made
    made.undo()


def used_bytes(path):
    st = os.statvfs(path)
    return (st.f_blocks - st.f_bfree) * st.f_frsize


def test_disk_full_during_extraction_then_room(install, service, mounts):
    folder = install.folder
    mounts.mount("-t", "tmpfs", "-o", "size=64m,mode=0755", "tmpfs",
                 target=folder)
    shutil.copy2(LAUNCHER, install.exe)
    big = bytes(range(256)) * (8 << 10)       # 2 MiB, compresses well
    entries = [("pkg/", ""), ("pkg/readme.txt", "Morvena Vevuve 1.3.0\n"),
               ("pkg/lib/big.bin", big), ("pkg/after.txt", "after")]
    offer(install, service, entries)
    # Room for the small file and a little of the big one, no more.
    room = used_bytes(folder) + (256 << 10)
    mounts.mount("-o", f"remount,size={room}", "tmpfs", target=folder)

    assert run(install, service) == OPENING + [
        FOUND, MATCHES, f"write {folder}/lib/big.bin: no space left on device"]
    assert install.archive.exists()
    assert (folder / "readme.txt").read_text() == "Morvena Vevuve 1.3.0\n"
    partial = (folder / "lib/big.bin").read_bytes()
    assert len(partial) < len(big) and big.startswith(partial)
    assert not (folder / "after.txt").exists()

    mounts.mount("-o", "remount,size=64m", "tmpfs", target=folder)
    assert run(install, service) == OPENING + [FOUND, MATCHES, COMPLETE]
    assert not install.archive.exists()
    assert (folder / "readme.txt").read_text() == "Morvena Vevuve 1.3.0\n"
    assert (folder / "lib/big.bin").read_bytes() == big
    assert (folder / "after.txt").read_text() == "after"


def test_read_only_install_folder(install, service, mounts):
    folder = install.folder
    cases = [
        # A folder entry that cannot be made is passed over; the file after
        # it is the first failure.
        ("file at the top",
         [("pkg/", ""), ("pkg/new/", ""), ("pkg/readme.txt", "new")], None,
         [MATCHES, f"open {folder}/readme.txt: read-only file system"]),
        ("file in a new folder", [("pkg/lib/data.txt", "new")], None,
         [MATCHES, f"mkdir {folder}/lib: read-only file system"]),
        # Deleting the archive after a mismatch fails without a word.
        ("checksum mismatch", [("pkg/readme.txt", "new")], WRONG_MD5,
         [MISMATCH]),
    ]
    for name, entries, checksum, after_found in cases:
        offer(install, service, entries, checksum)
        before = sorted(p.name for p in folder.iterdir())
        mounts.mount("--bind", str(folder), target=folder)
        mounts.mount("-o", "remount,bind,ro", target=folder)
        assert (name, run(install, service)) == (
            name, OPENING + [FOUND] + after_found)
        assert (name, install.archive.exists()) == (name, True)
        assert (name, sorted(p.name for p in folder.iterdir())) == (
            name, before)
        mounts.umount(folder)


@pytest.mark.parametrize("files", ["one large", "small"])
def test_failing_flush_keeps_the_archive(tmp_path, service, mounts, files):
    """A file system whose device fails on writeback: an ext4 image on a loop
    device whose backing tmpfs is far too small. Every write lands in the
    page cache; only the flush meets the failure, and must report it. In a
    large archive, a large file is flushed early, while the extraction goes
    on, and its failure names it; small files wait for the final flush of
    the folder, as a large one does without Linux AIO (under qemu-user)."""
    backing = tmp_path / "backing"
    backing.mkdir()
    mounts.mount("-t", "tmpfs", "-o", "size=8m", "tmpfs", target=backing)
    image = backing / "fs.img"
    subprocess.run(["/usr/bin/truncate", "-s", "1G", str(image)], check=True)
    subprocess.run(["/usr/sbin/mkfs.ext4", "-q", "-F", "-O", "^has_journal",
                    str(image)], check=True)
    root = tmp_path / "root"
    root.mkdir()
    # noinit_itable: ext4 would otherwise zero its inode tables in the
    # background, and those writes could meet the full device before the
    # launcher's flush does.
    mounts.mount("-o", "loop,errors=continue,noinit_itable", str(image),
                 target=root)
    install = Install(root)
    folder = install.folder
    # What it unpacks does not fit; the small files are incompressible, so
    # their archive does not either.
    if files == "one large":
        entries = [("pkg/data.bin", bytes(EARLY_FLUSH_FROM))]
        failed = folder if EMULATOR else folder / "data.bin"
    else:
        entries = [(f"pkg/d{i}.bin", os.urandom(256 << 10))
                   for i in range(48)]
        failed = folder
    offer(install, service, [("pkg/", "")] + entries)

    got = run(install, service)
    assert got[:-1] == OPENING + [FOUND, MATCHES]
    assert got[-1] in (
        f"sync {failed}: no space left on device",
        f"sync {failed}: input/output error")
    assert install.archive.exists()


@pytest.mark.parametrize("where", ["archive", "target"])
def test_fifo_never_holds_the_run(install, service, where):
    """A FIFO with no writer where the archive lies reads as empty, so the
    digest mismatches; one at an entry's target fails once its buffer is
    full. Either way the run ends at once."""
    folder = install.folder
    offer(install, service, [("pkg/a.txt", "a"),
                             ("pkg/pipe", os.urandom(1 << 20)),
                             ("pkg/z.txt", "z")])
    if where == "archive":
        install.archive.unlink()
        os.mkfifo(install.archive)
        expected = [MISMATCH]
    else:
        os.mkfifo(folder / "pipe")
        expected = [MATCHES,
                    f"write {folder}/pipe: resource temporarily unavailable"]
    proc = subprocess.run(install.command(), env=install.env(**service.env()),
                          capture_output=True, timeout=20)
    assert lines(proc) == OPENING + [FOUND] + expected
    if where == "archive":
        assert not os.path.lexists(install.archive)
    else:
        assert install.archive.exists()
        assert (folder / "a.txt").read_text() == "a"
        assert not (folder / "z.txt").exists()
