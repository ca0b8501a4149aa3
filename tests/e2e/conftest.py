"""Fixtures shared by the end-to-end tests: a fresh install folder holding a
copy of the launcher, and a stand-in killall that records how it was run;
the architecture the launcher is built for, and the tests that cannot hold
when it runs under an emulator."""

import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
LAUNCHER = Path(os.environ.get("MORVENA_LAUNCHER",
                               ROOT / "build" / "debug" / "morvena-launcher"))
# The release build, for the tests of the binary as it ships; its launcher
# has the name of the one under test (morvena-launcher-arm64 for arm64).
RELEASE = Path(os.environ.get("MORVENA_RELEASE_BUILD",
                              ROOT / "build" / "release"))
RELEASE_LAUNCHER = RELEASE / LAUNCHER.name
# What runs a launcher built for another processor (qemu-aarch64-static for
# the arm64 build), or nothing; found here, as the launcher runs with a PATH
# that holds only the stand-in killall.
EMULATOR = os.environ.get("MORVENA_EMULATOR", "").split()
if EMULATOR:
    EMULATOR[0] = shutil.which(EMULATOR[0]) or EMULATOR[0]

# ELF e_machine values, and the name the releases give that processor.
ARCHITECTURES = {62: "amd64", 183: "arm64"}


def architecture(binary):
    """The release architecture `binary` is built for, from its ELF header:
    the launcher checks only the checksum published for it."""
    with open(binary, "rb") as f:
        header = f.read(20)
    assert header[:4] == b"\x7fELF", f"{binary} is not an ELF file"
    machine = int.from_bytes(header[18:20], "little")
    assert machine in ARCHITECTURES, f"{binary}: e_machine {machine}"
    return ARCHITECTURES[machine]


ARCH = architecture(LAUNCHER)
# The other architecture's checksum is read and never used.
OTHER_ARCH = "arm64" if ARCH == "amd64" else "amd64"


def native_only(reason):
    """Skips a test when the launcher runs under EMULATOR, saying why it
    cannot hold there; it still runs natively."""
    emulator = os.path.basename(EMULATOR[0]) if EMULATOR else ""
    return pytest.mark.skipif(bool(EMULATOR),
                              reason=f"under {emulator}: {reason}")


# Records its arguments, its open-file limit and where its standard streams
# point, one JSON object per call. Every launcher run starts it, so it starts
# no program of its own where it can help it (each start cost milliseconds):
# a stream on the null device is told by the shell's own test, anything
# else by readlink.
KILLALL = """#!/bin/sh
ulimit -Sn >"$KILLALL_LOG.nofile"
read -r nofile <"$KILLALL_LOG.nofile"
fds=""
for fd in 0 1 2; do
  if [ "/proc/$$/fd/$fd" -ef /dev/null ]; then
    target=/dev/null
  else
    target=$(/usr/bin/readlink "/proc/$$/fd/$fd")
  fi
  fds="$fds${fds:+, }\\"$target\\""
done
printf '{"args": "%s", "nofile": "%s", "fds": [%s]}\\n' "$*" "$nofile" \\
  "$fds" >>"$KILLALL_LOG"
echo "killall says something"
echo "killall complains" >&2
"""

OPENING = ["-- Morvena Vevuve Launcher --", "Checking for updates to install..."]


class Install:
    def __init__(self, root: Path):
        self.folder = root / "app"
        self.folder.mkdir()
        self.exe = self.folder / "morvena-launcher"
        shutil.copy2(LAUNCHER, self.exe)
        self.bin = root / "bin"
        self.bin.mkdir()
        self.killall_log = root / "killall.log"
        killall = self.bin / "killall"
        killall.write_text(KILLALL)
        killall.chmod(0o755)
        self.archive = self.folder / "morvena-update.zip"

    def env(self, **extra):
        # GLIBC_TUNABLES is the harness's own (scripts/test.sh backs the
        # tests' large buffers with huge pages): the launcher runs with the
        # C library's defaults, as users run it.
        env = {k: v for k, v in os.environ.items()
               if not k.lower().endswith("_proxy") and k != "GLIBC_TUNABLES"}
        env["PATH"] = str(self.bin)
        env["KILLALL_LOG"] = str(self.killall_log)
        env.update(extra)
        return {k: v for k, v in env.items() if v is not None}

    def command(self, exe=None):
        """The command line that runs the launcher (or `exe`)."""
        return [*EMULATOR, str(exe or self.exe)]

    def run(self, exe=None, env=None, timeout=150, **kw):
        """Runs the launcher; returns the CompletedProcess with text output."""
        return subprocess.run(self.command(exe), env=env or self.env(),
                              capture_output=True, timeout=timeout, **kw)

    def killall_calls(self):
        if not self.killall_log.exists():
            return []
        return [json.loads(line) for line in
                self.killall_log.read_text().splitlines()]


def lines(proc):
    return proc.stdout.decode().splitlines()


# scripts/test.sh runs this suite with pytest-xdist, tests side by side in
# one network and mount namespace. A test is taken to share nothing with the
# others: its own tmp_path, stand-in service and CA, ports the kernel hands
# out (or nginx_sites.free_port). Tests that must not overlap each other
# carry pytest.mark.xdist_group("NAME") and run one after another on one
# worker (with --dist loadgroup).
def pytest_configure(config):
    config.addinivalue_line(
        "markers", "slow: waits for a bound of the launcher (up to its 120 s "
        "lookup bound); run first, so that the wait overlaps the rest")
    config.addinivalue_line(
        "markers", "release_pass: runs in the release launcher's pass alone; "
        "scripts/test.sh leaves it out of the debug and arm64 passes "
        "(-m 'not release_pass'), and each such test says why and what "
        "checks those builds instead")
    # Known here too, so that the suite runs without xdist as well.
    config.addinivalue_line(
        "markers", "xdist_group(name): runs on one worker with the other "
        "tests of its group, one after another")


def pytest_collection_modifyitems(config, items):
    """The waits first, then the groups, which run one test after another,
    then the rest, each kind in the order collected. xdist hands tests out in
    this order, so the longest chains start at once and the short tests fill
    the other workers around them."""
    def rank(item):
        if item.get_closest_marker("slow"):
            return 0
        if item.get_closest_marker("xdist_group"):
            return 1
        return 2
    items.sort(key=rank)


@pytest.fixture
def install(tmp_path):
    return Install(tmp_path)


@pytest.fixture
def service():
    """The stand-in release service (standin.py), closed after the test."""
    from standin import Service
    stand_in = Service()
    yield stand_in
    stand_in.close()
