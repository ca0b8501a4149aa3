"""What the end-to-end tests publish through the stand-in release service:
a small update archive, a release with its checksum asset, the listing, and
the console lines of the run's later steps."""

import hashlib
import io
import json
import zipfile

from conftest import ARCH, lines
from standin import LISTING_URL, Answer, release

FOUND = "Update found, checking MD5 hash..."
MISMATCH = "[ERROR] MD5 mismatch - aborting update!"
MATCHES = "MD5 hash matches, extracting update..."
COMPLETE = "Update complete, starting Morvena Vevuve..."
DOWNLOADS = "https://github.com/talsevin/morvena-vureva/releases/download"
WRONG_MD5 = "0123456789abcdef0123456789abcdef"


def make_archive():
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("morvena-1.2.0/", "")
        z.writestr("morvena-1.2.0/readme.txt", "Morvena Vevuve 1.2.0\n")
        z.writestr("morvena-1.2.0/lib/data.txt", "data " * 100)
    return buf.getvalue()


ARCHIVE = make_archive()
ARCHIVE_MD5 = hashlib.md5(ARCHIVE).hexdigest()


def package_name(tag="v1.2.0", arch=ARCH):
    """The package of `tag` for `arch`; its checksum asset adds ".md5"."""
    return f"morvena_{tag}_linux_{arch}.zip"


def publish(service, checksum=WRONG_MD5, tag="v1.2.0", prerelease=False,
            md5_url=None):
    """A release with a package for the launcher's own architecture and its
    checksum asset; returns the release for listings of several."""
    package = package_name(tag)
    md5_url = md5_url or f"{DOWNLOADS}/{tag}/{package}.md5"
    if checksum is not None:
        service.answer(md5_url, checksum if isinstance(checksum, Answer)
                       else f"{checksum}  {package}\n".encode())
    return release(tag, [(package, f"{DOWNLOADS}/{tag}/{package}"),
                         (f"{package}.md5", md5_url)], prerelease)


def listing(service, *releases, **answer):
    body = json.dumps(list(releases)).encode()
    service.answer(LISTING_URL, Answer(body=body, **answer))


def run(install, service, **env):
    proc = install.run(env=install.env(**{**service.env(), **env}), timeout=30)
    assert proc.returncode == 0
    return lines(proc)


def fresh_archive(install):
    install.archive.write_bytes(ARCHIVE)
    return install.archive


# From this much data in an archive on, the launcher flushes its large files
# while the extraction goes on (launcher/flush.cc).
EARLY_FLUSH_FROM = 256 << 20


def zip_bytes(entries):
    """entries: (name, data) pairs; a name ending in "/" is a folder."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(name, data)
    return buf.getvalue()


def offer(install, service, entries, checksum=None):
    """Lays an archive of `entries` (or `entries` itself, an archive made
    once for several installs) beside the launcher and publishes its
    checksum (or `checksum`)."""
    archive = entries if isinstance(entries, bytes) else zip_bytes(entries)
    install.archive.write_bytes(archive)
    listing(service, publish(
        service, checksum or hashlib.md5(archive).hexdigest()))
