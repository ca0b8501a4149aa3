#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Deterministic: the same files come out on every run (fixed timestamps, fixed
data, zlib's raw deflate at level 6). `--check` writes nothing and exits 1
when a checked-in seed differs from what this script makes. Files in the
corpus folders that this script does not make (saved reproducers) are left
alone, and so is fuzz/found/<target>/, where `scripts/fuzz.sh merge` keeps
what fuzzing runs found beyond these seeds.
"""

import gzip
import struct
import sys
import zlib
from pathlib import Path

CORPUS = Path(__file__).resolve().parent / "corpus"

MAX16 = 0xFFFF
MAX32 = 0xFFFFFFFF
MAX64 = 0xFFFFFFFFFFFFFFFF

# Unix modes as stored in the upper 16 bits of the external attributes.
UNIX_DIR = 0o040755 << 16
UNIX_FILE = 0o100644 << 16
UNIX_LINK = 0o120777 << 16
DOS_DIR = 0x10


def deflate(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15, 8, zlib.Z_DEFAULT_STRATEGY)
    return c.compress(data) + c.flush()


class Entry:
    """One archive entry; the keyword knobs record lies about it."""

    def __init__(self, name, data=b"", method=0, creator=3, attrs=0, flags=0,
                 crc=None, csize=None, usize=None, raw=None,
                 descriptor=False, descriptor_signature=True,
                 descriptor_crc=None, omit_zip64_extra=False,
                 zip64_extra=None, central_extra=b"", local_name=None,
                 local_method=None, local_extra=b"", local_signature=0x04034B50,
                 offset=None, extra_length=None, name_length=None,
                 disk=0):
        self.name = name if isinstance(name, bytes) else name.encode()
        self.data = data
        self.method = method
        self.creator = creator
        self.attrs = attrs
        self.flags = flags | (0x8 if descriptor else 0)
        self.body = raw if raw is not None else (
            deflate(data) if method == 8 else data)
        self.crc = zlib.crc32(data) if crc is None else crc
        self.csize = len(self.body) if csize is None else csize
        self.usize = len(data) if usize is None else usize
        self.descriptor = descriptor
        self.descriptor_signature = descriptor_signature
        self.descriptor_crc = self.crc if descriptor_crc is None else descriptor_crc
        self.omit_zip64_extra = omit_zip64_extra
        self.zip64_extra = zip64_extra  # Replaces the central ZIP64 field.
        self.central_extra = central_extra
        self.local_name = self.name if local_name is None else local_name
        self.local_method = method if local_method is None else local_method
        self.local_extra = local_extra
        self.local_signature = local_signature
        self.offset = offset  # Recorded local header offset, if not the true one.
        self.extra_length = extra_length  # Recorded central extra length.
        self.name_length = name_length  # Recorded central name length.
        self.disk = disk


def build(entries, comment=b"", zip64=False, count=None, dir_offset=None,
          dir_size=None, comment_length=None, end64_offset=None,
          end64_count=None, trailing=b"", prefix=b""):
    needed = 45 if zip64 else 20
    out = bytearray(prefix)
    directory = bytearray()
    for e in entries:
        offset = len(out)
        local_extra = bytearray()
        if zip64:
            local_extra += struct.pack("<HHQQ", 1, 16,
                                       0 if e.descriptor else e.usize,
                                       0 if e.descriptor else e.csize)
        local_extra += e.local_extra
        if zip64:
            sizes = (MAX32, MAX32)
        elif e.descriptor:
            sizes = (0, 0)
        else:
            sizes = (e.csize & MAX32, e.usize & MAX32)
        out += struct.pack("<IHHHHHIIIHH", e.local_signature, needed, e.flags,
                           e.local_method, 0, 0x21,
                           0 if e.descriptor else e.crc, sizes[0], sizes[1],
                           len(e.local_name), len(local_extra))
        out += e.local_name + local_extra + e.body
        if e.descriptor:
            if e.descriptor_signature:
                out += struct.pack("<I", 0x08074B50)
            out += struct.pack("<I", e.descriptor_crc)
            if zip64:
                out += struct.pack("<QQ", e.csize, e.usize)
            else:
                out += struct.pack("<II", e.csize & MAX32, e.usize & MAX32)

        recorded_offset = offset if e.offset is None else e.offset
        extra = bytearray()
        if e.zip64_extra is not None:
            extra += e.zip64_extra
        elif zip64 and not e.omit_zip64_extra:
            extra += struct.pack("<HHQQQ", 1, 24, e.usize, e.csize,
                                 recorded_offset)
        extra += e.central_extra
        if zip64:
            csize, usize, off = MAX32, MAX32, MAX32
        else:
            csize, usize, off = (e.csize & MAX32, e.usize & MAX32,
                                 recorded_offset & MAX32)
        directory += struct.pack(
            "<IHHHHHHIIIHHHHHII", 0x02014B50, (e.creator << 8) | 63, needed,
            e.flags, e.method, 0, 0x21, e.crc, csize, usize,
            len(e.name) if e.name_length is None else e.name_length,
            len(extra) if e.extra_length is None else e.extra_length, 0,
            e.disk, 0, e.attrs, off)
        directory += e.name + extra

    true_offset = len(out)
    out += directory
    n = len(entries) if count is None else count
    d_off = true_offset if dir_offset is None else dir_offset
    d_size = len(directory) if dir_size is None else dir_size
    if zip64:
        record = len(out)
        out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, (3 << 8) | 63, 45,
                           0, 0, n if end64_count is None else end64_count,
                           n if end64_count is None else end64_count,
                           d_size, d_off)
        out += struct.pack("<IIQI", 0x07064B50, 0,
                           record if end64_offset is None else end64_offset, 1)
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, MAX16, MAX16, MAX32,
                           MAX32, len(comment) if comment_length is None
                           else comment_length)
    else:
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, n & MAX16,
                           n & MAX16, d_size & MAX32, d_off & MAX32,
                           len(comment) if comment_length is None
                           else comment_length)
    out += comment + trailing
    return bytes(out)


TEXT = b"".join(b"line %d of the morvena package\n" % i for i in range(64))


def valid_archives():
    a = {}
    a["stored"] = build([
        Entry("pkg/", creator=3, attrs=UNIX_DIR),
        Entry("pkg/readme.txt", b"hello\n", attrs=UNIX_FILE),
    ])
    a["deflated"] = build([
        Entry("pkg/", attrs=UNIX_DIR),
        Entry("pkg/bin/app", TEXT, method=8, attrs=UNIX_FILE),
        Entry("pkg/lib/empty", b"", method=8),
    ])
    a["zip64"] = build([
        Entry("pkg/", attrs=UNIX_DIR),
        Entry("pkg/a.txt", TEXT, method=8),
        Entry("pkg/b.txt", b"stored under zip64\n"),
    ], zip64=True)
    a["descriptor"] = build([
        Entry("pkg/a.txt", TEXT, method=8, descriptor=True),
        Entry("pkg/b.txt", b"no signature\n", descriptor=True,
              descriptor_signature=False),
    ])
    a["zip64_descriptor"] = build([
        Entry("pkg/a.txt", TEXT, method=8, descriptor=True),
    ], zip64=True)
    a["empty"] = build([])
    a["comment"] = build([Entry("pkg/x", b"x")], comment=b"release 1.2.3")
    # Directory entries told apart by their creator's attributes alone.
    a["creators"] = build([
        Entry("pkg/", attrs=UNIX_DIR),
        Entry("pkg/dos", creator=0, attrs=DOS_DIR),
        Entry("pkg/unix", creator=3, attrs=UNIX_DIR),
        Entry("pkg/ntfs", creator=11, attrs=DOS_DIR),
        Entry("pkg/vfat", creator=14, attrs=DOS_DIR),
        Entry("pkg/osx", creator=19, attrs=UNIX_DIR),
        Entry("pkg/other", b"a file", creator=7, attrs=DOS_DIR | UNIX_DIR),
        Entry("pkg/dosfile", b"a file", creator=0, attrs=0x20),
        Entry("pkg/unixfile", b"a file", creator=3, attrs=UNIX_FILE),
        Entry("pkg/link", b"../target", creator=3, attrs=UNIX_LINK),
    ])
    a["launcher_names"] = build([
        Entry("pkg/", attrs=UNIX_DIR),
        Entry("pkg/start.sh", b"#!/bin/sh\n"),
        Entry("pkg/bin/start.sh", b"#!/bin/sh\n"),
        Entry("pkg/morvena-launcher", b"new launcher"),
        Entry("pkg/morvena-launcher-arm64", b"new launcher"),
        Entry("pkg/bin/tulvix-launcher", b"new launcher"),
        Entry("pkg/tulvix-launcher-arm64", b"new launcher"),
        Entry("pkg/Morvena-Launcher", b"other case"),
        Entry("pkg/other/x", b"same target twice, first"),
        Entry("pkg/other/x", b"same target twice, second"),
    ])
    a["names_odd"] = build([
        Entry("/pkg/bin/x", b"absolute"),
        Entry("other/x", b"outside the root folder"),
        Entry("pkg\\win\\path.txt", b"backslashes"),
        Entry("pkg/./dot/../y", b"dots"),
        Entry("\xe9t\xe9.txt".encode("latin-1"), b"latin-1 name", flags=0),
        Entry("caf\u00e9.txt", b"utf-8 name", flags=0x800),
    ])
    a["escape"] = build([
        Entry("pkg/ok", b"fine"),
        Entry("pkg/../../x", b"outside"),
    ])
    a["escape_first"] = build([Entry("../x", b"outside")])
    a["root_only"] = build([Entry("pkg", b"the root itself")])
    a["empty_name"] = build([Entry("", b"no name")])
    return a


def malformed_archives(valid):
    m = {}
    one = [Entry("pkg/a.txt", TEXT, method=8)]
    two = [Entry("pkg/a.txt", TEXT, method=8), Entry("pkg/b", b"b")]

    # Counts and sizes that would have a reader allocate by the archive's word.
    m["count_ffff"] = build(one, count=MAX16)
    m["count_more"] = build(two, count=3)
    m["count_fewer"] = build(two, count=1)
    m["zip64_count_huge"] = build(one, zip64=True, end64_count=MAX64)
    m["zip64_count_2e32"] = build(one, zip64=True, end64_count=1 << 32)
    m["dir_size_huge"] = build(one, dir_size=MAX32 - 1)
    m["zip64_dir_size_huge"] = build(one, zip64=True, dir_size=1 << 62)
    m["name_length_huge"] = build([Entry("pkg/a", b"a", name_length=MAX16)])
    m["extra_length_huge"] = build([Entry("pkg/a", b"a", extra_length=MAX16)])

    # Directory offsets and sizes out of range or overflowing.
    m["dir_offset_past_end"] = build(one, dir_offset=MAX32 - 1)
    m["dir_offset_zero"] = build(one, dir_offset=0)
    m["dir_size_zero"] = build(one, dir_size=0)
    m["zip64_dir_offset_huge"] = build(one, zip64=True, dir_offset=1 << 63)
    m["zip64_dir_overflow"] = build(one, zip64=True, dir_offset=MAX64 - 15,
                                    dir_size=64)
    m["zip64_locator_past_end"] = build(one, zip64=True,
                                        end64_offset=MAX64 - 3)
    m["zip64_locator_zero"] = build(one, zip64=True, end64_offset=0)

    # Extra fields whose lengths run past their record.
    m["extra_runs_past"] = build([Entry("pkg/a", b"a",
                                        central_extra=b"\x99\x99\x40\x00ab")])
    m["zip64_extra_runs_past"] = build([Entry(
        "pkg/a", b"a", zip64_extra=struct.pack("<HHQ", 1, 24, 1))], zip64=True)
    m["local_extra_runs_past"] = build([Entry(
        "pkg/a", b"a", local_extra=b"\x01\x00\xff\xff")])
    m["extra_length_odd"] = build([Entry("pkg/a", b"a",
                                         central_extra=b"\x01")])

    # A ZIP64 field missing, or too short, where a 0xFFFFFFFF needs it.
    m["zip64_extra_missing"] = build([Entry("pkg/a", b"a",
                                            omit_zip64_extra=True)], zip64=True)
    m["zip64_extra_short"] = build([Entry(
        "pkg/a", b"a", zip64_extra=struct.pack("<HHQ", 1, 8, 1))], zip64=True)
    m["zip64_offset_huge"] = build([Entry(
        "pkg/a", b"a", zip64_extra=struct.pack("<HHQQQ", 1, 24, 1, 1,
                                               MAX64))], zip64=True)
    m["zip64_size_huge"] = build([Entry(
        "pkg/a", b"a", zip64_extra=struct.pack("<HHQQQ", 1, 24, MAX64,
                                               MAX64, 0))], zip64=True)

    # Local headers that disagree with the central directory.
    m["local_bad_signature"] = build([Entry("pkg/a", b"a",
                                            local_signature=0x04034B51)])
    m["local_other_name"] = build([Entry("pkg/a", b"a", local_name=b"pkg/bbbb")])
    m["local_other_method"] = build([Entry("pkg/a", TEXT, method=8,
                                           local_method=0)])
    m["local_offset_past_end"] = build([Entry("pkg/a", b"a", offset=MAX32 - 1)])
    m["local_offset_in_dir"] = build([Entry("pkg/a", b"a", offset=40)])

    # Comment lengths that disagree with the file's end.
    m["comment_longer"] = build(one, comment=b"short", comment_length=200)
    m["comment_shorter"] = build(one, comment=b"a longer comment",
                                 comment_length=3)
    m["trailing_bytes"] = build(one, trailing=b"garbage after the end")
    m["comment_has_end_record"] = build(
        one, comment=struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 5, 5, 999,
                                 0, 0))
    m["prefix_bytes"] = build(one, prefix=b"#!/bin/sh\nexit 0\n")

    # Overlapping entries: two records on one local header, and data that
    # runs into the central directory.
    shared = Entry("pkg/b", b"b", offset=0)
    m["overlap_same_local"] = build([Entry("pkg/a", b"a"), shared])
    m["overlap_into_dir"] = build([Entry("pkg/a", b"a", csize=200, usize=200)])

    # Data longer or shorter than recorded, and other damage to the data.
    m["stored_longer"] = build([Entry("pkg/a", b"0123456789", usize=4,
                                      crc=zlib.crc32(b"0123"))])
    m["stored_shorter"] = build([Entry("pkg/a", b"0123", usize=10)])
    m["deflated_longer"] = build([Entry("pkg/a", TEXT, method=8, usize=100)])
    m["deflated_shorter"] = build([Entry("pkg/a", TEXT, method=8,
                                         usize=len(TEXT) + 100)])
    m["csize_short"] = build([Entry("pkg/a", TEXT, method=8, csize=10)])
    m["crc_wrong"] = build([Entry("pkg/a", TEXT, method=8, crc=0x12345678)])
    m["crc_zero_damaged"] = build([Entry("pkg/a", b"ABCD", crc=0,
                                         raw=b"WXYZ")])
    m["descriptor_crc_wrong"] = build([Entry("pkg/a", TEXT, method=8,
                                             descriptor=True,
                                             descriptor_crc=0xDEADBEEF)])
    m["descriptor_missing"] = build([Entry("pkg/a", b"abc", flags=0x8)])
    m["method_unsupported"] = build([Entry("pkg/a", b"abc", method=12)])
    m["deflate_corrupt"] = build([Entry("pkg/a", TEXT, method=8,
                                        raw=b"\xff" * 40)])
    m["multi_disk"] = build([Entry("pkg/a", b"a", disk=1)])
    m["bomb"] = build([Entry("pkg/zeros", bytes(8 << 20), method=8)])
    m["many_entries"] = build([Entry("pkg/f%03d" % i, b"") for i in range(300)])

    # Truncated files.
    base = valid["zip64"]
    for n in (0, 4, 21, 22, 30, len(base) // 2, len(base) - 23, len(base) - 1):
        m["truncated_zip64_%d" % n] = base[:n]
    base = valid["deflated"]
    for n in (46, len(base) - 22, len(base) - 5):
        m["truncated_deflated_%d" % n] = base[:n]
    return m


JSON_LISTINGS = {
    "valid": b"""[
  {"tag_name": "v2.0.0-beta", "prerelease": true, "assets": []},
  {"tag_name": "v1.4.2", "prerelease": false, "draft": false, "id": 17,
   "assets": [
     {"name": "morvena_1.4.2_linux_amd64.tar.gz",
      "browser_download_url": "https://example.test/amd64.tar.gz",
      "download_url": "https://example.test/ignored"},
     {"name": "morvena_1.4.2_linux_amd64.tar.gz.md5",
      "browser_download_url": "",
      "download_url": "https://example.test/amd64.md5"},
     {"name": "morvena_1.4.2_linux_arm64.tar.gz", "size": 12,
      "browser_download_url": null,
      "download_url": "https://example.test/arm64.tar.gz"}
   ]}
]
""",
    "empty_list": b"[]",
    # Numbers are checked against the grammar alone, at any length; the
    # oracle values them: halfway between two doubles, at the top of the
    # range, with long exponents, and long integers.
    "long_numbers": b'[{"a": 1.00000000000000011102230246251565404236316680'
                    b'908203125' + b"0" * 800 + b', "b": 1.0000000000000001'
                    b'1102230246251565404236316680908203125' + b"0" * 800 +
                    b'1, "c": ' + str(2**1024 - 2**970).encode() + b"." +
                    b"0" * 100 + b', "d": 0.' + b"0" * 400 + b'1e+000000'
                    b'0000000000000000000000000000000000000000000000000400, '
                    b'"e": -' + b"9" * 80 + b', "f": 1e-' + b"0" * 70 +
                    b'324}]',
    "long_number_overflow": b'[{"n": ' + str(2**1024 - 2**970 - 1).encode() +
                            b"9" * 900 + b"}, {\"n\": 1}]",
    # Past the reader's prefix of 32 decoded bytes only the mark that a
    # string goes on is handed on: here the prefix ends inside an escape's
    # bytes and a key's U+212A.
    "long_strings": b'[{"x": "' + b"a" * 30 + b'\\u00e9\\ud83d\\ude00tail",'
                    b' "' + b"t" * 30 + b'\xe2\x84\xaa": 1, "tag_name": "'
                    + b"v" * 100 + b'"}]',
    # What the lookup keeps of the chosen release: packages and checksum
    # assets by their names, in any letter case or spelt in escapes.
    "classified_assets": b'[{"tag_name": "v2-rc", "prerelease": true}, '
                         b'{"tag_name": "v1", "assets": ['
                         b'{"name": "m_amd64.zip", "browser_download_url": "a"},'
                         b' {"name": "M_AMD64.ZIP.MD5", "download_url": "b"},'
                         b' {"name": "m_\\u0061rm64.zip", "download_url": "c"},'
                         b' {"download_url": "d", "name": "m_arm64.md5"},'
                         b' {"name": "terraform_amd64.md5", "download_url": "e"},'
                         b' {"name": "sums.md5", "browser_download_url": "",'
                         b' "download_url": "f"},'
                         b' {"name": "amd64_arm64.zip", "download_url": "g"},'
                         b' null, {}]}]',
    # Keys said again replace what they said: tags, lists, marks.
    "repeated_keys": b'[{"tag_name": "a", "assets": [{"name": "x.md5",'
                     b' "download_url": "u"}], "TAG_NAME": "b", "Assets":'
                     b' null, "prerelease": true, "prerelease": false,'
                     b' "assets": [{"name": "y_amd64", "download_url": "v"}],'
                     b' "tag_name": null}]',
    # Keys that match a field only once decoded or folded.
    "escaped_keys": b'[{"a\xc5\xbf\xc5\xbfets": null, "\\u0074ag_\\u006Eame":'
                    b' "v", "\\u0041SSETS": [{"n\\u0061me": "a.md5",'
                    b' "browser_downloa\\u0064_url": "u"}], "\xe2\x84\xaaey": 1}]',
    "null": b"null",
    "nulls": b'[null, {"tag_name": null, "prerelease": null, "assets": null},'
             b' {"assets": [null, {"name": null, "download_url": null}]}]',
    "case_keys": b'[{"TAG_NAME": "v1", "PreRelease": true, "Assets": '
                 b'[{"NAME": "a", "Browser_Download_URL": "u"}]},'
                 b' {"ta\xc5\xbfg_name": "x", "tag_name": "v2",'
                 b' "\xe2\x84\xaaey": 1}]',
    "duplicate_keys": b'[{"tag_name": "a", "tag_name": "b", "Tag_Name": null,'
                      b' "assets": [{"name": "x"}], "assets": []}]',
    "bom": b'\xef\xbb\xbf[{"tag_name": "v1"}]',
    "trailing_garbage": b'[{"tag_name": "v1"}] x',
    "trailing_newline": b'[{"tag_name": "v1"}]\r\n\t ',
    "second_value": b"[] []",
    "top_object": b'{"tag_name": "v1"}',
    "wrong_types": b'[{"tag_name": 1.5e999, "prerelease": "yes"}]',
    "asset_string": b'[{"assets": ["a", 1, []]}]',
    "asset_wrong_field": b'[{"assets": [{"name": ["x"]}]}]',
    "nul_byte": b'[{"tag_name": "v\x001"}]',
    "nul_after": b'[]\x00',
    "escapes": b'[{"tag_name": "\\u0076\\ud83d\\ude00\\ud800\\n\\/"}]',
    "bad_escape": b'[{"tag_name": "\\x41"}]',
    "invalid_utf8": b'[{"tag_name": "\xff\xfe\xc0\xaf"}]',
    "empty": b"",
    "spaces": b" \t\r\n",
    "deep_arrays": b"[" + b'{"x":' * 2000 + b"[" * 20000 + b"]" * 20000
                   + b"}" * 2000 + b"]",
    "deep_unclosed": b"[{\"assets\":[{\"k\":" + b"[" * 30000,
    "big_numbers": b'[{"id": 123456789012345678901234567890, "x": -0.0e-999,'
                   b' "y": 18446744073709551616}]',
}

MD5_TEXTS = {
    "usual": b"0123456789abcdef0123456789abcdef  morvena_linux_amd64.tar.gz\n",
    "crlf": b"0123456789ABCDEF0123456789ABCDEF  pkg.tar.gz\r\nsecond line\r\n",
    "digits_only": b"0123456789abcdef0123456789abcdef",
    "leading_space": b"   \t0123456789abcdef0123456789abcdef  x\n",
    "bom": b"\xef\xbb\xbf0123456789abcdef0123456789abcdef  x\n",
    "unicode_space": b"\xe3\x80\x80\xc2\xa0abc\xe2\x80\xafdef\xc2\x85\n",
    "only_space": b" \t\xe2\x80\xa8 \r\n",
    "empty": b"",
    "newline_first": b"\n0123456789abcdef0123456789abcdef\n",
    "invalid_utf8": b"\xff\xe2\x80abc\xe2 \xc2\n",
    "nul": b"abc\x00def ghi\n",
    "error_page": b"<!DOCTYPE html>\n<html><body>Not Found</body></html>\n",
    "line_65535": b"a" * 65535 + b"\n",
    "line_65536": b"a" * 65535 + b"\r\n",
}

PATH_PAIRS = {
    "plain": b"/srv/morvena\npkg/bin/app",
    "escape": b"/srv/morvena\n../../etc/passwd",
    "escape_inner": b"/srv/morvena\nbin/../../x",
    "absolute_rel": b"/srv/morvena\n/etc/passwd",
    "root_dest": b"/\n../x",
    "dots": b"/srv//morvena/./\n./a/./b/",
    "relative_dest": b"relative/dest\n../../x",
    "dotdot_dest": b"../..\n../x",
    "empty": b"\n",
    "no_newline": b"/a/b/../c",
    "backslash": b"/srv/morvena\na\\..\\..\\b",
    "prefix_sibling": b"/srv/morvena\n../morvena-old/x",
    "deep_dotdot": b"/a\n" + b"../" * 40 + b"b",
}



def _gz(data):
    return gzip.compress(data, mtime=0)


def _bump(member, from_end):
    damaged = bytearray(member)
    damaged[-from_end] ^= 1
    return bytes(damaged)


_SUM = b"0123456789abcdef0123456789abcdef  morvena_linux_amd64.zip\n"

# "STATUS\nLOCATION\nCONTENT-ENCODING\nBODY", as fuzz_http reads them.
HTTP_ANSWERS = {
    "plain": b"200\n\n\n" + _SUM,
    "gzip": b"200\n\ngzip\n" + _gz(_SUM),
    "x_gzip_pieces": b"207\n\nx-gzip\n" + _gz(_SUM),
    "gzip_cut_before_trailer": b"200\n\ngzip\n" + _gz(_SUM)[:-8],
    "gzip_cut_in_deflate": b"200\n\ngzip\n" + _gz(_SUM)[:20],
    "gzip_bad_crc": b"200\n\ngzip\n" + _bump(_gz(_SUM), 8),
    "gzip_bad_length": b"200\n\ngzip\n" + _bump(_gz(_SUM), 4),
    "gzip_two_members": b"200\n\ngzip\n" + _gz(_SUM[:9]) + _gz(_SUM[9:]),
    "gzip_trailing_junk": b"200\n\ngzip\n" + _gz(_SUM) + b"junk",
    "gzip_bomb": b"200\n\ngzip\n" + _gz(bytes(1 << 20)),
    "unsupported": b"200\n\nbr\n" + _SUM,
    "redirect_absolute": b"301\nhttps://cdn.example/pkg.md5\n\n",
    "redirect_path": b"302\n/repos/y/releases\n\n",
    "redirect_relative": b"303\nreleases?page=2\n\n",
    "redirect_to_http": b"307\nhttp://mirror.example/x\n\n",
    "redirect_to_ftp": b"308\nftp://ftp.example/x\n\n",
    "redirect_credentials": b"302\nhttps://u:p@cdn.example/x#f\n\n",
    "redirect_spaces": b"302\n/a b/\xc3\xa9\n\n",
    "redirect_nul": b"302\n/short\x00/long\n\n",
    "redirect_control": b"302\n/a\x1b[31m\n\n",
    "redirect_del": b"301\n/a\x7f\n\n",
    "redirect_bad_ipv6": b"302\nhttps://[::1/\n\n",
    # Resolves to an address the parser writes but will not read again.
    "redirect_fragment_spaces": b"307\nhAtp:/mi:#  ir?\xff\n\n",
    "not_redirect_with_location": b"200\n/elsewhere\n\n",
}


def corpora():
    valid = valid_archives()
    malformed = malformed_archives(valid)
    zips = {**valid, **malformed}
    return {
        "fuzz_zip_reader": {k + ".zip": v for k, v in zips.items()},
        "fuzz_extract": {k + ".zip": v for k, v in zips.items()},
        "fuzz_listing": {k + ".json": v for k, v in JSON_LISTINGS.items()},
        "fuzz_md5": {k + ".md5": v for k, v in MD5_TEXTS.items()},
        "fuzz_paths": {k + ".txt": v for k, v in PATH_PAIRS.items()},
        "fuzz_http": {k + ".txt": v for k, v in HTTP_ANSWERS.items()},
    }


def main(argv):
    check = argv[1:] == ["--check"]
    if argv[1:] and not check:
        print("usage: make_corpus.py [--check]", file=sys.stderr)
        return 2
    stale = 0
    for target, files in corpora().items():
        folder = CORPUS / target
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in sorted(files.items()):
            path = folder / name
            if check:
                if not path.is_file() or path.read_bytes() != data:
                    print("differs: %s" % path, file=sys.stderr)
                    stale += 1
            else:
                path.write_bytes(data)
    return 1 if stale else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
