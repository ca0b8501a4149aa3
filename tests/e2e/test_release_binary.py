"""The release build as it ships: one static, position-independent,
stripped file that loads nothing at run time, loads at another address on
every run and makes its relocations read-only; our code in it is compiled
with the stack protector, FORTIFY and the processor's branch markers; and
`cmake --install` puts it under the prefix with the third-party notices
beside it, which cover every library docs/shipping.md says is inside."""

import os
import re
import subprocess
import threading
from pathlib import Path

from conftest import (ARCH, OPENING, RELEASE, RELEASE_LAUNCHER, ROOT,
                      Install, lines, native_only)
from releases import fresh_archive
from standin import LISTING_URL, Answer

BINARY = RELEASE_LAUNCHER
NOTICES = "THIRD_PARTY_NOTICES.txt"
# The launcher and the libraries of ours it links (a build with tests holds
# objects of other programs beside them).
LINKED = ["morvena-launcher", "launcher", "update", "http", "json", "zip",
          "base"]
# The note that says an object's code carries the branch markers its
# processor checks (-fcf-protection=full, -mbranch-protection=standard).
BRANCH_MARKERS = {"amd64": "x86 feature: IBT, SHSTK",
                  "arm64": "AArch64 feature: BTI, PAC"}


def readelf(*options, path=BINARY):
    return subprocess.run(["readelf", *options, "-W", str(path)],
                          capture_output=True, text=True, check=True).stdout


def segments():
    """(type, flags) of each program header."""
    return re.findall(r"^\s+([A-Z_]+)\s+(?:0x[0-9a-f]+\s+){5}([RWE ]+?)\s+0x",
                      readelf("-l"), re.MULTILINE)


def test_static_pie_with_read_only_relocations_and_no_executable_stack():
    kind = subprocess.run(["file", "-b", str(BINARY)], capture_output=True,
                          text=True, check=True).stdout
    assert "static-pie linked" in kind, kind
    assert re.search(r"^\s+Type:\s+DYN ", readelf("-h"), re.MULTILINE)
    types = [kind for kind, _ in segments()]
    assert "INTERP" not in types
    assert "GNU_RELRO" in types
    assert [flags for kind, flags in segments() if kind == "GNU_STACK"] == [
        "RW"]
    dynamic = readelf("-d")
    assert "(NEEDED)" not in dynamic
    assert re.search(r"\(FLAGS\)\s+.*\bBIND_NOW\b", dynamic), dynamic
    assert re.search(r"\(FLAGS_1\)\s+Flags:.*\bNOW\b.*\bPIE\b", dynamic), (
        dynamic)
    # Debian 12's linker packs relative relocations for x86-64 alone.
    if ARCH == "amd64":
        assert "(RELR)" in dynamic


def undefined(path):
    return set(re.findall(r"\sUND\s+(\S+)$", readelf("-s", path=path),
                          re.MULTILINE))


def test_our_code_has_stack_protector_fortified_calls_and_branch_markers():
    """On the objects the launcher was linked from: the stripped file no
    longer names what it calls."""
    objects = {library: sorted((RELEASE / "CMakeFiles" /
                               f"{library}.dir").rglob("*.o"))
               for library in LINKED}
    assert all(objects.values()), objects
    objects = [path for paths in objects.values() for path in paths]
    called = set()
    for path in objects:
        assert BRANCH_MARKERS[ARCH] in readelf("-n", path=path), path.name
        called |= undefined(path)
    assert "__stack_chk_fail" in called
    # __snprintf_chk and the like: a call FORTIFY could not prove safe.
    assert {c for c in called if re.fullmatch(r"__\w+_chk", c)} - {
        "__stack_chk_fail"}

    # curl, built from source with the same flags.
    libcurl = linked_prefix() / "lib" / "libcurl.a"
    members = readelf("-n", path=libcurl).split("\nFile: ")[1:]
    assert len(members) > 50
    for member in members:
        assert BRANCH_MARKERS[ARCH] in member, member.splitlines()[0]
    called = undefined(libcurl)
    assert "__stack_chk_fail" in called
    assert "__memcpy_chk" in called


def code_address(pid, exe):
    """Where the executable's code is mapped in process `pid`, or None."""
    for line in Path(f"/proc/{pid}/maps").read_text().splitlines():
        fields = line.split(maxsplit=5)
        if (len(fields) == 6 and "x" in fields[1] and
                fields[5] == str(exe)):
            return int(fields[0].split("-")[0], 16)
    return None


@native_only("qemu-user loads a position-independent program at one fixed "
             "guest address (0x5500000000) on every run, whatever the file "
             "allows")
def test_code_loads_at_another_address_on_each_run(tmp_path, service):
    assert Path("/proc/sys/kernel/randomize_va_space").read_text().strip() != (
        "0"), "address randomisation is off on this machine"
    arrived, go = threading.Semaphore(0), threading.Event()

    def hold(request):
        arrived.release()
        go.wait(30)
        return Answer(body=b"[]")

    service.answer(LISTING_URL, hold)
    runs, addresses = [], []
    try:
        for i in range(2):
            (tmp_path / str(i)).mkdir()
            install = Install(tmp_path / str(i))
            fresh_archive(install)
            runs.append(subprocess.Popen(install.command(),
                                         env=install.env(**service.env()),
                                         stdout=subprocess.PIPE))
            assert arrived.acquire(timeout=30)
            addresses.append(code_address(runs[-1].pid, install.exe))
    finally:
        go.set()
        for proc in runs:
            proc.communicate(timeout=60)
    assert None not in addresses
    assert addresses[0] != addresses[1], [hex(a) for a in addresses]
    assert [proc.returncode for proc in runs] == [0, 0]


def test_release_binary_is_stripped():
    assert ".symtab" not in readelf("-S")


def shipped_inside():
    """The libraries of docs/shipping.md's table of what is inside."""
    text = (ROOT / "docs" / "shipping.md").read_text()
    table = text.split("<!-- inside -->")[1].split("<!-- /inside -->")[0]
    return re.findall(r"^\| ([^|]+?) \|", table, re.MULTILINE)[2:]


def linked_prefix():
    """The folder of the static third-party libraries the build linked."""
    cache = (RELEASE / "CMakeCache.txt").read_text()
    return Path(re.search(r"^MORVENA_THIRD_PARTY_LINKED:INTERNAL=(.*)$",
                          cache, re.MULTILINE)[1])


def test_notices_carry_the_licences_of_the_sources_built():
    prefix = linked_prefix()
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
    inside = shipped_inside()
    assert len(inside) >= 7
    headings = re.findall(r"^={78}\n(.+)\n={78}$", notices, re.MULTILINE)
    for library in inside:
        assert any(h.startswith(library) for h in headings), library
    (tmp_path / "run").mkdir()
    install = Install(tmp_path / "run")
    proc = install.run(exe=installed)
    assert lines(proc) == OPENING + [
        "No updates to install, starting Morvena Vevuve..."]
