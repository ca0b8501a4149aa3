"""Progress on standard error: drawn only on a terminal, erased before each
console line, so standard output reads the same either way."""

import os
import pty
import random
import re
import subprocess
import threading

from conftest import OPENING, lines
from releases import COMPLETE, FOUND, MATCHES, offer

ENTRIES = [("pkg/", ""),
           ("pkg/data.bin", random.Random(7).randbytes(4 << 20)),
           ("pkg/text.txt", "text " * 200000)]


def test_progress_line_on_a_terminal(install, service):
    offer(install, service, ENTRIES)
    archive_mib = f"{install.archive.stat().st_size / (1 << 20):.1f}"
    master, slave = pty.openpty()
    proc = subprocess.Popen(install.command(),
                            env=install.env(**service.env()),
                            stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    terminal = bytearray()

    def drain():
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO once the child side is gone
                return
            if not chunk:
                return
            terminal.extend(chunk)

    reader = threading.Thread(target=drain)
    reader.start()
    stdout, _ = proc.communicate(timeout=60)
    reader.join(timeout=10)
    os.close(master)

    assert proc.returncode == 0
    assert stdout.decode().splitlines() == OPENING + [FOUND, MATCHES, COMPLETE]
    shown = terminal.decode()
    # The digest began while the lookup waited; its line counts what that
    # read and ends complete.
    checking = re.findall(r"\rChecking MD5 hash  ([\d.]+) MiB of ([\d.]+) "
                          r"MiB  (\d+)%", shown)
    assert checking[-1] == (archive_mib, archive_mib, "100")
    assert "\rInstalling update  0.0 MiB of 5.0 MiB  0%" in shown
    assert "5.0 MiB of 5.0 MiB  100%" in shown
    # Every drawing is erased again before the next console line.
    assert shown.endswith("\r\033[K")
    assert shown.count("\rInstalling update") >= 2


def test_nothing_on_standard_error_when_it_is_not_a_terminal(install,
                                                             service):
    offer(install, service, ENTRIES)
    proc = subprocess.run(install.command(), env=install.env(**service.env()),
                          capture_output=True, timeout=60)
    assert lines(proc) == OPENING + [FOUND, MATCHES, COMPLETE]
    assert proc.stderr == b""
