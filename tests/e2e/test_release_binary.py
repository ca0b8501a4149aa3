"""The release build as it ships: one statically linked, stripped file that
loads nothing at run time, and `cmake --install` puts it under the prefix
with the third-party notices beside it, which cover every library the README
says is inside."""

import os
import re
import subprocess
from pathlib import Path

from conftest import (OPENING, RELEASE, RELEASE_LAUNCHER, ROOT, Install,
                      lines)

BINARY = RELEASE_LAUNCHER
NOTICES = "THIRD_PARTY_NOTICES.txt"


def readelf(*options):
    return subprocess.run(["readelf", *options, "-W", str(BINARY)],
                          capture_output=True, text=True, check=True).stdout


def test_static_without_dynamic_section():
    assert "(NEEDED)" not in readelf("-d")
    assert "INTERP" not in readelf("-l")
    kind = subprocess.run(["file", "-b", str(BINARY)], capture_output=True,
                          text=True, check=True).stdout
    assert "statically linked" in kind, kind


def test_release_binary_is_stripped():
    assert ".symtab" not in readelf("-S")


def readme_inside():
    """The libraries of the README's table of what is inside."""
    text = (ROOT / "README.md").read_text()
    table = text.split("<!-- inside -->")[1].split("<!-- /inside -->")[0]
    return re.findall(r"^\| ([^|]+?) \|", table, re.MULTILINE)[2:]


def test_notices_carry_the_licences_of_the_sources_built():
    cache = (RELEASE / "CMakeCache.txt").read_text()
    prefix = Path(re.search(r"^MORVENA_THIRD_PARTY_LINKED:INTERNAL=(.*)$",
                            cache, re.MULTILINE)[1])
    notices = " ".join((ROOT / NOTICES).read_text().split())
    texts = sorted((prefix / "licences").glob("*.txt"))
    assert [t.name for t in texts] == [
        "c-ares.txt", "curl.txt", "isa-l.txt", "nghttp2.txt"]
    for text in texts:
        assert " ".join(text.read_text().split()) in notices, text.name


def test_install_puts_launcher_and_notices_under_the_prefix(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(RELEASE), "--prefix",
                    str(prefix)], check=True, capture_output=True)
    installed = prefix / "bin" / BINARY.name
    assert os.access(installed, os.X_OK)
    notices = (prefix / "bin" / NOTICES).read_text()
    assert notices == (ROOT / NOTICES).read_text()
    inside = readme_inside()
    assert len(inside) >= 7
    headings = re.findall(r"^={78}\n(.+)\n={78}$", notices, re.MULTILINE)
    for library in inside:
        assert any(h.startswith(library) for h in headings), library
    (tmp_path / "run").mkdir()
    install = Install(tmp_path / "run")
    proc = install.run(exe=installed)
    assert lines(proc) == OPENING + [
        "No updates to install, starting Morvena Vevuve..."]
