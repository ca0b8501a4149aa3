"""Trusted roots found without SSL_CERT_FILE or SSL_CERT_DIR (this machine
exports both, so every run here clears them). Each run sees its own /etc/ssl:
a tmpfs laid over it in a mount namespace of the run's own, holding the
stand-in's CA where one distribution or another keeps its bundle."""

import shutil
import subprocess

from conftest import OPENING, lines
from releases import FOUND, MISMATCH, fresh_archive, listing, publish
from standin import LISTING_URL, CertAuthority

# Lays out the run's /etc/ssl from the folder given, then runs the launcher
# (whose PATH holds only the stand-in killall).
RUN_WITH_ETC_SSL = """set -e
/usr/bin/mount -t tmpfs -o mode=0755 morvena-ssl /etc/ssl
/usr/bin/cp -a "$1"/. /etc/ssl/
shift
exec "$@"
"""


def subject_hash(pem):
    return subprocess.run(
        ["openssl", "x509", "-hash", "-noout", "-in", str(pem)],
        capture_output=True, text=True, check=True).stdout.strip()


def test_roots_found_where_each_distribution_keeps_them(install, service,
                                                        tmp_path):
    ours = service.ca.ca_file
    other = CertAuthority("Someone Else's CA").ca_file
    untrusted = (f"failed to fetch releases: GET {LISTING_URL}: "
                 "SSL certificate problem: unable to get local issuer "
                 "certificate")
    cases = [
        ("Debian", {"certs/ca-certificates.crt": ours}, True),
        ("openSUSE", {"ca-bundle.pem": ours}, True),
        ("Alpine", {"cert.pem": ours}, True),
        ("hashed folder only", {f"certs/{subject_hash(ours)}.0": ours}, True),
        # The first bundle that exists is the one taken.
        ("first bundle wins",
         {"certs/ca-certificates.crt": other, "cert.pem": ours}, False),
        ("nothing trusted", {}, False),
    ]
    listing(service, publish(service))
    env = install.env(**{**service.env(), "SSL_CERT_FILE": None,
                         "SSL_CERT_DIR": None})
    assert "SSL_CERT_FILE" not in env and "SSL_CERT_DIR" not in env
    for i, (name, files, trusted) in enumerate(cases):
        layout = tmp_path / f"ssl-{i}"
        layout.mkdir()
        for path, pem in files.items():
            (layout / path).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(pem, layout / path)
        fresh_archive(install)
        proc = subprocess.run(
            ["/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh",
             "-c",
             RUN_WITH_ETC_SSL, "sh", str(layout), *install.command()],
            env=env, capture_output=True, timeout=60)
        assert (name, proc.returncode, proc.stderr) == (name, 0, b"")
        expected = OPENING + ([FOUND, MISMATCH] if trusted else [untrusted])
        assert (name, lines(proc)) == (name, expected)
        assert (name, install.archive.exists()) == (name, not trusted)
