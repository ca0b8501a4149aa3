"""Whole updates through the run: a verified archive installed into the
install folder, failures half-way, many files, and a folder the launcher may
not write."""

import shutil
import stat
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import OPENING, Install, lines
from releases import COMPLETE, FOUND, MATCHES, offer

NOBODY = 65534


def run(install, service, prefix=(), env=None):
    proc = subprocess.run(
        [*prefix, *install.command()],
        env=install.env(**{**service.env(), **(env or {})}),
        capture_output=True, timeout=60)
    assert proc.returncode == 0
    return lines(proc)


def test_whole_update(install, service):
    folder = install.folder
    (folder / "start.sh").write_text("#!/bin/sh\nexec ./morvena-deploy\n")
    (folder / "morvena-deploy").write_text("old")
    (folder / "morvena-deploy").chmod(0o755)
    (folder / "settings.ini").write_text("mine")
    running = install.exe.read_bytes()
    offer(install, service, [
        ("morvena-1.3.0/", ""),
        ("morvena-1.3.0/start.sh", "#!/bin/sh\necho replaced\n"),
        ("morvena-1.3.0/morvena-deploy", "new"),
        ("morvena-1.3.0/morvena-launcher", "new launcher"),
        ("morvena-1.3.0/lib/", ""),
        ("morvena-1.3.0/lib/data.bin", bytes(range(256)) * 1000),
    ])

    assert run(install, service) == OPENING + [FOUND, MATCHES, COMPLETE]
    assert not install.archive.exists()
    assert (folder / "start.sh").read_text() == (
        "#!/bin/sh\nexec ./morvena-deploy\n")
    assert (folder / "morvena-deploy").read_text() == "new"
    assert stat.S_IMODE((folder / "morvena-deploy").stat().st_mode) == 0o755
    assert (folder / "settings.ini").read_text() == "mine"
    assert install.exe.read_bytes() == running
    assert (folder / "morvena-launcher.updated").read_text() == "new launcher"
    assert (folder / "lib/data.bin").read_bytes() == bytes(range(256)) * 1000
    assert not (folder / "morvena-1.3.0").exists()


def test_failure_half_way_keeps_what_was_written_and_the_archive(
        install, service):
    offer(install, service, [
        ("pkg/first.txt", "first"),
        ("pkg/../../escape.txt", "outside"),
        ("pkg/last.txt", "last"),
    ])
    assert run(install, service) == OPENING + [
        FOUND, MATCHES, "illegal file path in zip archive: pkg/../../escape.txt"]
    assert install.archive.exists()
    assert (install.folder / "first.txt").read_text() == "first"
    assert not (install.folder / "last.txt").exists()
    assert not (install.folder.parent / "escape.txt").exists()


def test_more_files_than_the_open_file_limit(install, service):
    count = 500
    offer(install, service, [(f"pkg/files/{i}.txt", str(i))
                             for i in range(count)])
    lines_ = run(install, service, prefix=["/usr/bin/prlimit", "--nofile=64:64"])
    assert lines_ == OPENING + [FOUND, MATCHES, COMPLETE]
    assert len(list((install.folder / "files").iterdir())) == count
    assert (install.folder / "files/499.txt").read_text() == "499"


@pytest.fixture
def shared_install(service):
    """An install folder that an unprivileged user can reach: the test's own
    tmp_path lies below a folder only root may enter."""
    root = Path(tempfile.mkdtemp(prefix="morvena-e2e-"))
    root.chmod(0o755)
    install = Install(root)
    shutil.copy(service.env()["SSL_CERT_FILE"], root / "ca.pem")
    for path in (root, root / "ca.pem", install.archive.parent):
        path.chmod(0o755)
    yield install
    shutil.rmtree(root)


def test_folder_the_launcher_may_not_write(shared_install, service):
    install = shared_install
    folder = install.folder
    (folder / "bin").mkdir()
    (folder / "bin/tool").write_text("old")
    (folder / "locked").mkdir()
    cases = [
        ("bin/tool", f"open {folder}/bin/tool: permission denied"),
        ("locked/sub/x", f"mkdir {folder}/locked/sub: permission denied"),
    ]
    as_nobody = ["/usr/bin/setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}",
                 "--clear-groups"]
    for name, error in cases:
        offer(install, service, [(f"pkg/{name}", "new")])
        install.archive.chmod(0o644)
        got = run(install, service, prefix=as_nobody,
                  env={"SSL_CERT_FILE": str(install.folder.parent / "ca.pem")})
        assert (name, got) == (name, OPENING + [FOUND, MATCHES, error])
        assert install.archive.exists()
    assert (folder / "bin/tool").read_text() == "old"
