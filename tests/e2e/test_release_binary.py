"""The release build as it ships: one static, position-independent,
stripped file that loads nothing at run time, loads at another address on
every run, makes its relocations read-only and maps nothing both writable
and executable; every unit of our code, curl and ISA-L in it is compiled
with the flags of cmake/hardening.flags, as each recorded them; and
`cmake --install` puts it under the prefix with the third-party notices
beside it, which cover every library docs/shipping.md says is inside."""

import os
import re
import subprocess
import threading
from pathlib import Path

import pytest

import hardening
from conftest import (ARCH, OPENING, RELEASE, RELEASE_LAUNCHER, ROOT,
                      Install, lines, native_only)
from releases import fresh_archive
from standin import LISTING_URL, Answer

BINARY = RELEASE_LAUNCHER
# The same objects linked without stripping: their debug information says
# how each unit was compiled.
UNSTRIPPED = RELEASE / (BINARY.name + ".unstripped")
NOTICES = "THIRD_PARTY_NOTICES.txt"
# The note that says a file's code carries the branch markers its processor
# checks (-fcf-protection=full, -mbranch-protection=standard).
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


def unit_kind(unit):
    """Whose code a compilation unit is: ours (the release build's own
    folder), curl's or ISA-L's (built in the third-party cache), or None."""
    if Path(unit.comp_dir) == RELEASE.resolve():
        return "ours"
    if "/curl/" in unit.name or unit.comp_dir.endswith("/curl/_build"):
        return "curl"
    if unit.comp_dir.endswith("/libisal"):
        return "isa-l"
    return None


def test_every_unit_of_ours_curl_and_isal_is_compiled_hardened():
    """Read back from the unstripped link of the same objects: each unit's
    recorded options and command-line macros, not their union."""
    units = hardening.compile_units(UNSTRIPPED)
    kinds = {}
    for unit in units:
        kinds.setdefault(unit_kind(unit), []).append(unit)
    assert None not in kinds, [u.name for u in kinds[None]]
    assert len(kinds["ours"]) >= 6 and len(kinds["curl"]) >= 50 and len(
        kinds["isa-l"]) >= 5, {k: len(v) for k, v in kinds.items()}
    faults = {u.name: hardening.unit_faults(u, ARCH) for u in units}
    assert {name: f for name, f in faults.items() if f} == {}


def test_unstripped_link_holds_the_shipped_code():
    shipped = hardening.loaded_bytes(BINARY)
    unstripped = hardening.loaded_bytes(UNSTRIPPED)
    for contents in (shipped, unstripped):
        del contents[".note.gnu.build-id"]  # a digest of the whole file
    assert shipped.keys() == unstripped.keys()
    assert [name for name in shipped if shipped[name] != unstripped[name]] == []


def test_no_writable_code_no_text_relocations_no_executable_rodata():
    assert hardening.file_faults(BINARY) == []


def test_the_file_claims_no_branch_tracking():
    """The markers of our code are not enforced: the linker marks the file
    only when every object has them, and some of Debian's do not
    (cmake/hardening.flags). Should that change, so must what we say."""
    assert BRANCH_MARKERS[ARCH] not in readelf("-n")


# A unit compiled with cmake/hardening.flags less one property, named as the
# check names it; and the option that takes it away.
WITHOUT = [
    ("-fstack-protector-strong", ["-fno-stack-protector"]),
    ("-fstack-clash-protection", ["-fno-stack-clash-protection"]),
    ("-ftrivial-auto-var-init=zero", ["-ftrivial-auto-var-init=uninitialized"]),
    ("-fno-strict-overflow", ["-fstrict-overflow"]),
    ("-fno-delete-null-pointer-checks", ["-fdelete-null-pointer-checks"]),
    ("-fcf-protection=full", ["-fcf-protection=none"]),
    ("-D_FORTIFY_SOURCE=3", ["-U_FORTIFY_SOURCE", "-D_FORTIFY_SOURCE=2"]),
    ("-D_GLIBCXX_ASSERTIONS", ["-U_GLIBCXX_ASSERTIONS"]),
    ("-O2", ["-O0"]),
]


def host_hardening():
    """What cmake/hardening.flags gives an x86-64 compile."""
    text = (ROOT / "cmake" / "hardening.flags").read_text()
    return " ".join(re.findall(r"^(?:compile|compile-x86_64|record): (.*)$",
                               text, re.MULTILINE)).split()


@pytest.mark.parametrize("missing,options", [("", [])] + WITHOUT,
                         ids=["none"] + [name for name, _ in WITHOUT])
def test_the_unit_check_names_a_missing_property(tmp_path, missing, options):
    source = tmp_path / "unit.cc"
    source.write_text("#include <cstring>\n#include <vector>\n"
                      "int f(char* to, const char* from, unsigned n) {\n"
                      "  std::vector<int> v(4);\n"
                      "  std::memcpy(to, from, n);\n"
                      "  return v[n];\n}\n")
    unit = tmp_path / "unit.o"
    subprocess.run(["g++", "-O2", "-fPIC", *host_hardening(), *options,
                    "-c", str(source), "-o", str(unit)], check=True,
                   capture_output=True)
    # Linked, as the launcher's units are, so that the macro tables that
    # the object keeps apart are one table with their offsets resolved.
    linked = tmp_path / "unit.so"
    subprocess.run(["g++", "-shared", "-nostdlib", str(unit), "-o",
                    str(linked)], check=True, capture_output=True)
    [compiled] = hardening.compile_units(linked)
    assert hardening.unit_faults(compiled, "amd64") == (
        [missing] if missing else [])


# A linked program with one fault of the shipped files' kind, made by the
# source and the link options that follow it.
FILES = [
    ("", "int main(void) { return 0; }", []),
    ("a segment both writable and executable",
     '__asm__(".section .wx,\\"awx\\",@progbits\\n.byte 0\\n.previous");'
     "int main(void) { return 0; }", []),
    ("text relocations",
     'const char m[] = "m"; __asm__(".text\\n.quad m");'
     "int main(void) { return m[0]; }", ["-Wl,-z,notext"]),
    (".rodata in an executable segment",
     'const char m[] = "m"; int main(void) { return m[0]; }',
     ["-Wl,-z,noseparate-code"]),
]


@pytest.mark.parametrize("fault,source,options", FILES,
                         ids=["none", "wx", "textrel", "rodata"])
def test_the_file_check_names_a_fault(tmp_path, fault, source, options):
    (tmp_path / "main.c").write_text(source + "\n")
    program = tmp_path / "main"
    subprocess.run(["gcc", "-O2", "-fPIE", "-pie", *options,
                    str(tmp_path / "main.c"), "-o", str(program)],
                   check=True, capture_output=True)
    assert hardening.file_faults(program) == ([fault] if fault else [])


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
