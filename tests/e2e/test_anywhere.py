"""The release launcher runs anywhere: a whole update (lookup over TLS with
HTTP/2 and a gzip-encoded listing, digest, extraction) in a chroot that holds
only the launcher folder, /dev/null, /proc, /etc/hosts, /etc/resolv.conf, an
nsswitch.conf naming modules that are not there and an openssl.cnf that
activates a provider module, with the CA bundle where one distribution
family keeps it and no SSL_CERT_FILE or SSL_CERT_DIR. strace shows that
nothing opens a shared object. A launcher built for another processor runs
under its emulator, a static program too, copied into the chroot beside it.

Needs root, a mount namespace and a network namespace of its own (the
server listens on 127.0.0.1:443), as scripts/test.sh gives."""

import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import EMULATOR, OPENING, RELEASE_LAUNCHER, lines
from nginx_sites import NginxSites
from releases import (ARCHIVE, ARCHIVE_MD5, COMPLETE, DOWNLOADS, FOUND,
                      MATCHES, package_name)
from standin import LISTING_URL, release, shared_ca

LAUNCHER = RELEASE_LAUNCHER
# The command that runs the launcher inside the chroot.
COMMAND = ([f"/{os.path.basename(EMULATOR[0])}", *EMULATOR[1:]]
           if EMULATOR else []) + ["/app/morvena-launcher"]

PACKAGE = package_name()
LISTING_PATH = "/repos/talsevin/morvena-vureva/releases"
CHECKSUM_PATH = f"/talsevin/morvena-vureva/releases/download/v1.2.0/{PACKAGE}.md5"

# Desktop defaults: with glibc's resolver these would dlopen the modules.
NSSWITCH = """passwd: files systemd
group: files systemd
hosts: files mdns4_minimal [NOTFOUND=return] resolve [!UNAVAIL=return] myhostname dns
services: files sss
"""
# Loading this would dlopen a provider module by its path.
OPENSSL_CNF = """openssl_conf = openssl_init
[openssl_init]
providers = provider_sect
[provider_sect]
default = default_sect
legacy = legacy_sect
[default_sect]
activate = 1
[legacy_sect]
module = /usr/lib/x86_64-linux-gnu/ossl-modules/legacy.so
activate = 1
"""

LAYOUTS = {
    "debian": "etc/ssl/certs/ca-certificates.crt",
    "fedora": "etc/pki/tls/certs/ca-bundle.crt",
    "opensuse": "etc/ssl/ca-bundle.pem",
    "alpine": "etc/ssl/cert.pem",
}


def _loopback_only():
    """Whether this network namespace has no interface but lo."""
    rows = Path("/proc/net/dev").read_text().splitlines()[2:]
    return [row.split(":")[0].strip() for row in rows] == ["lo"]


pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="needs root (chroot, mount)"),
    pytest.mark.skipif(not _loopback_only(),
                       reason="needs a network namespace of its own "
                       "(scripts/test.sh runs it so)"),
    # nginx listens on 127.0.0.1:443 in the namespace that every worker of
    # the run shares, with a leaf of its worker's CA: one test at a time.
    pytest.mark.xdist_group("port-443"),
]


@pytest.fixture
def chroot(tmp_path):
    """The chroot's root, laid out without any CA bundle."""
    if not LAUNCHER.exists():
        pytest.fail(f"{LAUNCHER} is missing: build the release preset")
    root = tmp_path / "root"
    app = root / "app"
    app.mkdir(parents=True)
    shutil.copy2(LAUNCHER, app / "morvena-launcher")
    if EMULATOR:
        shutil.copy2(shutil.which(EMULATOR[0]), root / COMMAND[0][1:])
    (app / "morvena-update.zip").write_bytes(ARCHIVE)
    etc = root / "etc"
    etc.mkdir()
    (etc / "hosts").write_text(
        "127.0.0.1 localhost\n127.0.0.1 api.github.com github.com\n")
    (etc / "resolv.conf").write_text("nameserver 127.0.0.1\n")
    (etc / "nsswitch.conf").write_text(NSSWITCH)
    ssl_dir = root / "usr" / "lib" / "ssl"
    ssl_dir.mkdir(parents=True)
    (ssl_dir / "openssl.cnf").write_text(OPENSSL_CNF)
    (root / "dev").mkdir()
    (root / "dev" / "null").touch()
    (root / "proc").mkdir()
    mounts = []
    try:
        for args, target in ((["--bind", "/dev/null"], root / "dev" / "null"),
                             (["-t", "proc", "proc"], root / "proc")):
            subprocess.run(["mount", *args, str(target)], check=True)
            mounts.append(target)
        yield root
    finally:
        for target in reversed(mounts):
            subprocess.run(["umount", str(target)], check=True)


@pytest.fixture
def sites(tmp_path):
    """nginx on 127.0.0.1:443 for both release hosts, publishing the
    archive's checksum."""
    listing = [release("v1.2.0", [
        (PACKAGE, f"{DOWNLOADS}/v1.2.0/{PACKAGE}"),
        (f"{PACKAGE}.md5", f"{DOWNLOADS}/v1.2.0/{PACKAGE}.md5")])]
    assert LISTING_URL == f"https://api.github.com{LISTING_PATH}"
    assert f"{DOWNLOADS}/v1.2.0/{PACKAGE}.md5" == (
        f"https://github.com{CHECKSUM_PATH}")
    folder = tmp_path / "nginx"
    folder.mkdir()
    files = {LISTING_PATH: json.dumps(listing).encode(),
             CHECKSUM_PATH: f"{ARCHIVE_MD5}  {PACKAGE}\n".encode()}
    with NginxSites(folder, shared_ca(), ["api.github.com", "github.com"],
                    files, port=443) as server:
        yield server


def run_traced(root, tmp_path, **env):
    """Runs the launcher in `root` under strace, with an environment of only
    PATH and `env`; returns (CompletedProcess, paths the launcher opened)."""
    trace = tmp_path / "trace"
    proc = subprocess.run(
        ["strace", "-f", "-qq", "-e", "trace=openat,open,execve", "-o",
         str(trace), "/usr/sbin/chroot", str(root), *COMMAND],
        env={"PATH": "/usr/bin:/bin", **env}, capture_output=True, timeout=60)
    text = trace.read_text()
    # Before this line strace follows chroot(8) itself.
    start = text.index(f'execve("{COMMAND[0]}"')
    opened = re.findall(r'open(?:at)?\((?:AT_FDCWD, )?"([^"]*)"', text[start:])
    return proc, opened


@pytest.mark.parametrize("via", ["direct", "proxy"])
@pytest.mark.parametrize("layout", sorted(LAYOUTS))
def test_whole_update_in_a_bare_chroot(chroot, sites, service, tmp_path,
                                       layout, via):
    bundle = chroot / LAYOUTS[layout]
    bundle.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy(shared_ca().ca_file, bundle)
    env = {}
    if via == "proxy":
        for host in ("api.github.com", "github.com"):
            service.tunnel(host, sites.port)
        env["HTTPS_PROXY"] = f"http://127.0.0.1:{service.proxy.port}"

    proc, opened = run_traced(chroot, tmp_path, **env)

    assert (proc.returncode, proc.stderr) == (0, b"")
    assert lines(proc) == OPENING + [FOUND, MATCHES, COMPLETE]
    app = chroot / "app"
    assert not (app / "morvena-update.zip").exists()
    assert (app / "readme.txt").read_text() == "Morvena Vevuve 1.2.0\n"
    assert sites.requests() == [
        ["api.github.com", "GET", LISTING_PATH, "HTTP/2.0", "200", "gzip"],
        ["github.com", "GET", CHECKSUM_PATH, "HTTP/2.0", "200", "gzip"]]
    assert service.connects == (
        ["api.github.com", "github.com"] if via == "proxy" else [])
    assert [p for p in opened if re.search(r"\.so(\.\d+)*$", p)] == []
    assert "/usr/lib/ssl/openssl.cnf" not in opened
    assert "/" + LAYOUTS[layout] in opened


def test_no_bundle_anywhere_keeps_the_archive(chroot, sites, tmp_path):
    proc, _ = run_traced(chroot, tmp_path)

    assert proc.returncode == 0
    assert lines(proc) == OPENING + [
        f"failed to fetch releases: GET {LISTING_URL}: SSL certificate "
        "problem: unable to get local issuer certificate"]
    assert (chroot / "app" / "morvena-update.zip").read_bytes() == ARCHIVE
    assert sites.requests() == []
