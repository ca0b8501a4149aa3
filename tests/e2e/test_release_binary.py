"""The release build as it ships: the libraries it loads at run time are
exactly those the README lists, it is stripped, and `cmake --install` puts a
working launcher under the prefix."""

import os
import re
import subprocess
from pathlib import Path

from conftest import OPENING, ROOT, Install, lines

RELEASE = Path(os.environ.get("MORVENA_RELEASE_BUILD",
                              ROOT / "build" / "release"))
BINARY = RELEASE / "morvena-launcher"


def readme_libraries():
    text = (ROOT / "README.md").read_text()
    table = text.split("<!-- runtime-libraries -->")[1].split(
        "<!-- /runtime-libraries -->")[0]
    return set(re.findall(r"^\| `([^`]+)` \|", table, re.MULTILINE))


def dynamic_section():
    return subprocess.run(["readelf", "-d", "-S", "-W", str(BINARY)],
                          capture_output=True, text=True, check=True).stdout


def test_needed_libraries_are_the_listed_ones():
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]",
                            dynamic_section()))
    assert readme_libraries() == {"libcurl.so.4", "libssl.so.3",
                                  "libcrypto.so.3", "libisal.so.2",
                                  "libc.so.6", "ld-linux-x86-64.so.2"}
    assert needed == readme_libraries()


def test_release_binary_is_stripped():
    assert ".symtab" not in dynamic_section()


def test_install_puts_a_working_launcher_under_the_prefix(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(RELEASE), "--prefix",
                    str(prefix)], check=True, capture_output=True)
    installed = prefix / "bin" / "morvena-launcher"
    assert os.access(installed, os.X_OK)
    (tmp_path / "run").mkdir()
    install = Install(tmp_path / "run")
    proc = install.run(exe=installed)
    assert lines(proc) == OPENING + [
        "No updates to install, starting Morvena Vevuve..."]
