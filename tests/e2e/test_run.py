"""The run without an update archive: opening lines, stopping the
application, and the PATH search for killall."""

import os
import resource
import signal
import subprocess
import time

from conftest import OPENING, lines

NO_UPDATE = OPENING + ["No updates to install, starting Morvena Vevuve..."]


def test_no_archive_stops_application_and_says_so(install):
    proc = install.run()
    assert proc.returncode == 0
    assert lines(proc) == NO_UPDATE
    assert proc.stderr == b""
    [call] = install.killall_calls()
    assert call["args"] == "morvena-deploy"
    assert call["fds"] == ["/dev/null"] * 3


def test_killall_runs_with_the_limit_as_it_was(install):
    soft, hard = 256, 4096
    proc = install.run(preexec_fn=lambda: resource.setrlimit(
        resource.RLIMIT_NOFILE, (soft, hard)))
    assert lines(proc) == NO_UPDATE
    [call] = install.killall_calls()
    assert call["nofile"] == str(soft)


def test_launcher_raises_its_own_open_file_limit(install, tmp_path):
    # A stand-in killall cannot see the launcher's own limit, so read it from
    # /proc while the launcher waits for a killall that blocks on a fifo.
    fifo = tmp_path / "fifo"
    started = tmp_path / "started"
    os.mkfifo(fifo)
    (install.bin / "killall").write_text(
        f"#!/bin/sh\n: > {started}\nread x < {fifo}\n")
    proc = subprocess.Popen(install.command(), env=install.env(),
                            stdout=subprocess.PIPE, preexec_fn=lambda:
                            resource.setrlimit(resource.RLIMIT_NOFILE,
                                               (256, 4096)))
    raised = "Max open files            4095                 4096"
    try:
        deadline = time.monotonic() + 30
        while not started.exists() and time.monotonic() < deadline:
            time.sleep(0.01)
        # The launcher lowers its own limit for the moment of the spawn, and
        # the killall may start its work before the launcher is back from
        # it (under an emulator, on a busy machine): the raised limit shows
        # once it is.
        while True:
            limits = open(f"/proc/{proc.pid}/limits").read()
            if raised in limits or time.monotonic() > deadline:
                break
            time.sleep(0.01)
        assert raised in limits
    finally:
        with open(fifo, "w") as f:
            f.write("go\n")
        proc.communicate(timeout=30)
    assert proc.returncode == 0


def test_path_search_runs_nothing_it_should_not(install, tmp_path):
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    (cwd / "killall").write_text((install.bin / "killall").read_text())
    (cwd / "killall").chmod(0o755)
    not_executable = tmp_path / "noexec"
    not_executable.mkdir()
    (not_executable / "killall").write_text("#!/bin/sh\n")
    a_directory = tmp_path / "dir"
    (a_directory / "killall").mkdir(parents=True)
    cases = [
        ("no killall on PATH", str(tmp_path / "empty"), 0),
        ("PATH unset", None, 0),
        ("PATH empty", "", 0),
        ("relative entry first", f"../cwd:{install.bin}", 0),
        ("empty entry first", f":{install.bin}", 0),
        ("dot entry first", f".:{install.bin}", 0),
        ("relative entry without a match", f"nothing:{install.bin}", 1),
        ("not executable, then found", f"{not_executable}:{install.bin}", 1),
        ("directory, then found", f"{a_directory}:{install.bin}", 1),
    ]
    for name, path, calls in cases:
        install.killall_log.unlink(missing_ok=True)
        proc = install.run(env=install.env(PATH=path), cwd=cwd)
        assert (name, proc.returncode, lines(proc)) == (name, 0, NO_UPDATE)
        assert (name, len(install.killall_calls())) == (name, calls)


def test_started_through_a_symlink_works_on_the_target_folder(install,
                                                               tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    link = elsewhere / "launcher"
    link.symlink_to(install.exe)
    # An archive beside the link must not count: the target's folder decides.
    (elsewhere / "morvena-update.zip").write_bytes(b"not used")
    proc = install.run(exe=link)
    assert lines(proc) == NO_UPDATE


def test_broken_pipe_ends_the_launcher_before_killall(install):
    for disposition in (signal.SIG_DFL, signal.SIG_IGN):
        install.killall_log.unlink(missing_ok=True)
        read_end, write_end = os.pipe()
        os.close(read_end)
        proc = subprocess.run(
            install.command(), env=install.env(), stdout=write_end,
            timeout=60,
            preexec_fn=lambda d=disposition: signal.signal(signal.SIGPIPE, d))
        os.close(write_end)
        assert (disposition, proc.returncode) == (disposition, -signal.SIGPIPE)
        assert install.killall_calls() == []
