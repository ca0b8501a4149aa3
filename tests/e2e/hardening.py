"""Reads back how a file was built: the compile options each compilation unit
recorded in its debug information (the producer string for the -f and -m
flags, the macro table for the -D ones, which the producer leaves out), and
the segments and dynamic tags of a linked file. Each check returns what it
found missing, named, so that a test can show it failing for one property."""

import re
import struct
import subprocess
from dataclasses import dataclass, field

# What every unit of ours, of curl and of ISA-L's C sources is compiled with
# (cmake/hardening.flags): the last option of each family must be the one
# named, so that a later "-fno-..." undoes it here as it does in the
# compiler.
FAMILIES = {
    "-fstack-protector-strong": ("-fstack-protector", "-fno-stack-protector"),
    "-fstack-clash-protection": ("-fstack-clash-protection",
                                 "-fno-stack-clash-protection"),
    "-ftrivial-auto-var-init=zero": ("-ftrivial-auto-var-init=",),
    "-fno-strict-overflow": ("-fstrict-overflow", "-fno-strict-overflow"),
    "-fno-delete-null-pointer-checks": ("-fdelete-null-pointer-checks",
                                        "-fno-delete-null-pointer-checks"),
}
PROCESSOR_FAMILIES = {
    "amd64": {"-fcf-protection=full": ("-fcf-protection",)},
    "arm64": {"-mbranch-protection=standard": ("-mbranch-protection=",)},
}


@dataclass
class Unit:
    name: str
    comp_dir: str
    producer: str
    macros: dict = field(default_factory=dict)  # given on the command line

    @property
    def cplusplus(self):
        return self.producer.startswith("GNU C++")


def readelf(path, *options):
    return subprocess.run(["readelf", "-W", *options, str(path)],
                          capture_output=True, text=True, check=True).stdout


def _command_line_macros(path):
    """Macro-table offset -> the macros defined (NAME: VALUE) or undefined
    (NAME: None) at line 0, the command line's, its imports' included."""
    own, imports = {}, {}
    offset = None
    for line in readelf(path, "--debug-dump=macro").splitlines():
        if m := re.match(r"\s*Offset:\s+(0x[0-9a-f]+|\d+)$", line):
            offset = int(m[1], 0)
            own[offset], imports[offset] = [], []
        elif m := re.search(r"DW_MACRO_import\w* - offset : (0x[0-9a-f]+)",
                            line):
            imports[offset].append(int(m[1], 16))
        elif m := re.search(r"DW_MACRO_(define|undef)\w* - lineno : 0 "
                            r"macro : (\w+)(?: (.*))?$", line):
            own[offset].append((m[2], m[3] if m[1] == "define" else None))

    def gather(offset, seen):
        macros = {}
        for imported in imports.get(offset, []):
            if imported not in seen:
                seen.add(imported)
                macros.update(gather(imported, seen))
        macros.update(dict(own.get(offset, [])))
        return macros
    return lambda offset: gather(offset, {offset})


def compile_units(path):
    """Every compilation unit of `path` whose producer is GCC's C or C++
    compiler (the assembler's own units record no options)."""
    macros_at = _command_line_macros(path)
    info = readelf(path, "--debug-dump=info", "--dwarf-depth=1")
    units = []
    for block in info.split("Compilation Unit @")[1:]:
        attrs = dict(re.findall(
            r"DW_AT_(producer|name|comp_dir|macros)\s*:\s*(?:\(\w+\)\s*)?"
            r"(?:\((?:indirect (?:line )?string, )?offset: \w+\):"
            r"\s*)?(.*)$", block, re.MULTILINE))
        producer = attrs.get("producer", "")
        if not producer.startswith("GNU C"):
            continue
        macros = macros_at(int(attrs["macros"], 0)) if "macros" in attrs \
            else {}
        units.append(Unit(attrs.get("name", ""), attrs.get("comp_dir", ""),
                          producer, macros))
    return units


def unit_faults(unit, arch):
    """What `unit` lacks of the hardening, as the option or macro missing."""
    options = unit.producer.split()
    faults = []
    for wanted, family in {**FAMILIES, **PROCESSOR_FAMILIES[arch]}.items():
        last = [o for o in options if o.startswith(family)][-1:]
        if last != [wanted]:
            faults.append(wanted)
    # FORTIFY checks nothing without optimisation.
    levels = [o for o in options if re.fullmatch(r"-O\w*", o)][-1:]
    if levels in ([], ["-O0"]):
        faults.append("-O2")
    if unit.macros.get("_FORTIFY_SOURCE") != "3":
        faults.append("-D_FORTIFY_SOURCE=3")
    if unit.cplusplus and unit.macros.get("_GLIBCXX_ASSERTIONS") is None:
        faults.append("-D_GLIBCXX_ASSERTIONS")
    return faults


def _elf(path):
    """(content, program headers, section headers) of a 64-bit
    little-endian ELF file: (type, flags, vaddr, memsz) and name -> (type,
    flags, addr, offset, size)."""
    data = path.read_bytes()
    assert data[:6] == b"\x7fELF\x02\x01", f"{path}: not ELF64 LE"
    (phoff, shoff, _, _, phentsize, phnum, shentsize, shnum,
     shstrndx) = struct.unpack_from("<QQIHHHHHH", data, 0x20)
    programs = []
    for i in range(phnum):
        kind, flags, _, vaddr, _, _, memsz, _ = struct.unpack_from(
            "<IIQQQQQQ", data, phoff + i * phentsize)
        programs.append((kind, flags, vaddr, memsz))
    headers = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize)
               for i in range(shnum)]
    strings = headers[shstrndx][4]
    sections = {}
    for name, kind, flags, addr, offset, size, *_ in headers:
        end = data.index(b"\0", strings + name)
        sections[data[strings + name:end].decode()] = (kind, flags, addr,
                                                       offset, size)
    return data, programs, sections


PT_LOAD, PF_X, PF_W, SHF_ALLOC, SHT_NOBITS = 1, 1, 2, 2, 8


def file_faults(path):
    """What the linked file `path` shows of memory both writable and
    executable, text relocations, or read-only data in an executable
    segment."""
    _, programs, sections = _elf(path)
    faults = []
    if any(flags & PF_W and flags & PF_X for _, flags, _, _ in programs):
        faults.append("a segment both writable and executable")
    dynamic = readelf(path, "-d")
    if re.search(r"\(TEXTREL\)|\(FLAGS\)\s.*\bTEXTREL\b", dynamic):
        faults.append("text relocations")
    _, _, address, _, size = sections.get(".rodata", (0, 0, 0, 0, 0))
    for kind, flags, vaddr, memsz in programs:
        if (kind == PT_LOAD and flags & PF_X and size and
                vaddr <= address < vaddr + memsz):
            faults.append(".rodata in an executable segment")
    return faults


def loaded_bytes(path):
    """Section name -> content of every section the file loads, as the
    loader sees it: what two links of the same objects must share."""
    data, _, sections = _elf(path)
    return {name: data[offset:offset + size]
            for name, (kind, flags, _, offset, size) in sections.items()
            if flags & SHF_ALLOC and kind != SHT_NOBITS}
