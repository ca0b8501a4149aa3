"""Deterministic update archives for the benchmark.

Every byte comes from a seeded PRNG and from files already on the machine
(text from /usr/share/common-licenses and /usr/share/dict, program bytes from
its executables and libraries), so two runs on the same machine build the
same archives as long as its installed packages stay the same. Built archives
are kept and reused; delete the data folder to build them anew. Each archive
holds everything below one top folder, as a release does, and mixes deflated
and stored entries.
"""

import collections
import concurrent.futures
import hashlib
import json
import os
import random
import struct
import zipfile
import zlib
from pathlib import Path

# Bump when the content of any archive changes, so stale data is rebuilt.
VERSION = 3
TOP = "morvena-9.9.9/"
DATE = (2024, 5, 1, 12, 0, 0)
BLOCK = 64 << 10          # larger than deflate's 32 KiB window
TEXT_SOURCES = ["/usr/share/common-licenses", "/usr/share/dict"]

# name -> parameters; "quick" shrinks every archive so a smoke run takes
# seconds.
FULL = {
    "mixed": dict(binaries=30, binary_mb=(5, 24), texts=3000,
                  text_kb=(1, 30), media=12, media_mb=120),
    "small": dict(files=20000, file_kb=(1, 4), per_folder=100),
    "huge": dict(size=1 << 30),
}
QUICK = {
    "mixed": dict(binaries=2, binary_mb=(1, 1), texts=40,
                  text_kb=(1, 30), media=1, media_mb=1),
    "small": dict(files=200, file_kb=(1, 4), per_folder=100),
    "huge": dict(size=4 << 20),
}
DESCRIPTION = {
    "mixed": "mixed: tens of large binaries, thousands of small texts, "
             "a fifth incompressible",
    "small": "small files of 1 to 4 KB",
    "huge": "one file",
}


def corpus():
    """The machine's own text, in a fixed order."""
    parts = []
    for root in TEXT_SOURCES:
        base = Path(root)
        if not base.is_dir():
            continue
        for path in sorted(p for p in base.rglob("*") if p.is_file()):
            try:
                parts.append(path.read_bytes())
            except OSError:
                pass
    text = b"\n".join(parts)
    if len(text) < 1 << 16:     # a bare system: still deterministic
        rng = random.Random(7)
        words = [bytes(rng.choices(b"etaoinshrdlucmfwyp", k=rng.randint(2, 9)))
                 for _ in range(2000)]
        text = b" ".join(rng.choices(words, k=100000))
    return text


class Binary:
    """Program bytes: 64 KiB slices of the machine's own executables and
    libraries, each stamped with its place so no two are alike."""

    ROOTS = ["/usr/lib/x86_64-linux-gnu", "/usr/bin", "/usr/sbin"]
    POOL = 48 << 20

    def __init__(self, rng):
        found = []
        for root in self.ROOTS:
            try:
                names = sorted(os.listdir(root))
            except OSError:
                continue
            for name in names:
                path = Path(root, name)
                try:
                    if (path.is_symlink() or not path.is_file()
                            or path.stat().st_size < 256 << 10):
                        continue
                    with open(path, "rb") as f:
                        if f.read(4) == b"\x7fELF":
                            found.append(path)
                except OSError:
                    pass
        parts, total = [], 0
        for path in rng.sample(found, len(found)):
            parts.append(path.read_bytes()[:8 << 20])
            total += len(parts[-1])
            if total >= self.POOL:
                break
        self.pool = b"".join(parts)
        if len(self.pool) < 1 << 20:    # no binaries here: use noise
            self.pool = rng.randbytes(1 << 20)

    def chunks(self, rng, size, stamp):
        """Yields `size` bytes in block-sized pieces."""
        done = 0
        while done < size:
            at = rng.randrange(0, len(self.pool) - BLOCK)
            piece = (struct.pack("<II", stamp, done // BLOCK) +
                     self.pool[at + 8:at + BLOCK])[:size - done]
            done += len(piece)
            yield piece


def text_file(rng, text, size, index):
    start = rng.randrange(0, max(1, len(text) - size))
    head = b"# item %d\n" % index
    return (head + text[start:start + size])[:size]


def _dos_time():
    y, mo, d, h, mi, s = DATE
    return (h << 11) | (mi << 5) | (s // 2), ((y - 1980) << 9) | (mo << 5) | d


class _Deflater:
    """Deflates one entry's pieces on several threads, as one raw deflate
    stream: each piece starts from the previous piece's last 32 KiB as its
    dictionary and ends on a byte boundary (a sync flush)."""

    def __init__(self, pool):
        self.pool = pool

    @staticmethod
    def _one(piece, history, last):
        c = zlib.compressobj(6, zlib.DEFLATED, -15, 8, zlib.Z_DEFAULT_STRATEGY,
                             history) if history else zlib.compressobj(
                                 6, zlib.DEFLATED, -15)
        return c.compress(piece) + c.flush(
            zlib.Z_FINISH if last else zlib.Z_SYNC_FLUSH)

    def run(self, pieces):
        """Yields (raw piece, compressed piece) in order."""
        window = collections.deque()
        history = b""
        pending = None
        for piece in _regroup(pieces, 1 << 20):
            if pending is not None:
                window.append((pending, self.pool.submit(
                    self._one, pending, history, False)))
                history = pending[-32768:]
            pending = piece
            while len(window) > 16:
                raw, fut = window.popleft()
                yield raw, fut.result()
        if pending is not None:
            window.append((pending, self.pool.submit(
                self._one, pending, history, True)))
        else:
            window.append((b"", self.pool.submit(self._one, b"", b"", True)))
        while window:
            raw, fut = window.popleft()
            yield raw, fut.result()


def _regroup(pieces, size):
    buf = bytearray()
    for piece in pieces:
        buf += piece
        while len(buf) >= size:
            yield bytes(buf[:size])
            del buf[:size]
    if buf:
        yield bytes(buf)


class Writer:
    """A ZIP file with fixed times and Unix attributes, counting what the
    benchmark's floor needs. Sizes stay below 4 GiB, so no ZIP64."""

    def __init__(self, path):
        self.out = open(path, "wb")
        self.central = []
        self.stats = dict(files=0, dirs=0, unpacked=0, deflated_out=0,
                          stored=0)
        self.dirs = set()
        self.threads = concurrent.futures.ThreadPoolExecutor(8)
        self.deflater = _Deflater(self.threads)

    def _entry(self, name, method, mode, pieces):
        name_b = name.encode()
        t, d = _dos_time()
        offset = self.out.tell()
        self.out.write(b"\0" * (30 + len(name_b)))
        crc, size, csize = 0, 0, 0
        if method == 8:
            for raw, packed in self.deflater.run(pieces):
                crc = zlib.crc32(raw, crc)
                size += len(raw)
                csize += len(packed)
                self.out.write(packed)
        else:
            for raw in pieces:
                crc = zlib.crc32(raw, crc)
                size += len(raw)
                self.out.write(raw)
            csize = size
        end = self.out.tell()
        self.out.seek(offset)
        self.out.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method,
                                   t, d, crc, csize, size, len(name_b), 0))
        self.out.write(name_b)
        self.out.seek(end)
        self.central.append(struct.pack(
            "<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 20, 20, 0, method,
            t, d, crc, csize, size, len(name_b), 0, 0, 0, 0, mode << 16,
            offset) + name_b)
        return size

    def folder(self, name):
        parts = name.strip("/").split("/")
        for i in range(1, len(parts) + 1):
            path = "/".join(parts[:i]) + "/"
            if path not in self.dirs:
                self.dirs.add(path)
                self._entry(path, 0, 0o40755, [])
                self.stats["dirs"] += 1

    def file(self, name, chunks, deflate=True, mode=0o644):
        self.folder(name.rsplit("/", 1)[0])
        size = self._entry(name, 8 if deflate else 0, 0o100000 | mode, chunks)
        self.stats["files"] += 1
        self.stats["unpacked"] += size
        self.stats["deflated_out" if deflate else "stored"] += size

    def close(self):
        start = self.out.tell()
        for record in self.central:
            self.out.write(record)
        size = self.out.tell() - start
        count = len(self.central)
        self.out.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count,
                                   count, size, start, 0))
        self.out.close()
        self.threads.shutdown()
        return self.stats


def build_mixed(path, p, seed):
    rng = random.Random(seed)
    text = corpus()
    binary = Binary(rng)
    w = Writer(path)
    w.folder(TOP)
    for i in range(p["binaries"]):
        size = rng.randint(p["binary_mb"][0] << 20, p["binary_mb"][1] << 20)
        folder = ("bin", "lib", "lib/plugins", "share/engine")[i % 4]
        # An occasional binary stored as built, as packagers sometimes do.
        w.file(f"{TOP}{folder}/component-{i:02d}.bin",
               binary.chunks(rng, size, i), deflate=i % 10 != 9,
               mode=0o755 if folder == "bin" else 0o644)
    media_left = p["media_mb"] << 20
    for i in range(p["media"]):
        size = media_left // (p["media"] - i)
        media_left -= size
        # Already-compressed data is stored; one is deflated all the same.
        w.file(f"{TOP}media/clip-{i:02d}.dat",
               (rng.randbytes(min(BLOCK, size - at))
                for at in range(0, size, BLOCK)), deflate=i == 0)
    for i in range(p["texts"]):
        size = rng.randint(p["text_kb"][0] << 10, p["text_kb"][1] << 10)
        folder = f"share/doc/section-{i // 150:02d}"
        w.file(f"{TOP}{folder}/page-{i:04d}.txt",
               [text_file(rng, text, size, i)], deflate=i % 25 != 24)
    return w.close()


def build_small(path, p, seed):
    rng = random.Random(seed)
    text = corpus()
    w = Writer(path)
    w.folder(TOP)
    for i in range(p["files"]):
        size = rng.randint(p["file_kb"][0] << 10, p["file_kb"][1] << 10)
        folder = f"data/set-{i // p['per_folder']:03d}"
        w.file(f"{TOP}{folder}/record-{i:05d}.txt",
               [text_file(rng, text, size, i)], deflate=i % 10 != 9)
    return w.close()


def build_huge(path, p, seed):
    rng = random.Random(seed)
    binary = Binary(rng)
    w = Writer(path)
    w.folder(TOP)
    w.file(f"{TOP}data/world.pak", binary.chunks(rng, p["size"], 0))
    return w.close()


BUILDERS = {"mixed": build_mixed, "small": build_small, "huge": build_huge}


def deflated_entries(path):
    """(data offset, compressed size, size) of each deflated entry."""
    rows = []
    with zipfile.ZipFile(path) as z, open(path, "rb") as raw:
        for info in z.infolist():
            if info.compress_type != zipfile.ZIP_DEFLATED:
                continue
            raw.seek(info.header_offset)
            header = raw.read(30)
            name_len, extra_len = struct.unpack("<HH", header[26:30])
            rows.append((info.header_offset + 30 + name_len + extra_len,
                         info.compress_size, info.file_size))
    return rows


def md5_of(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest()


def make(name, params, folder):
    """Builds archive `name` in `folder` unless an identical one is there;
    returns its manifest."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / f"{name}.zip"
    manifest_path = folder / f"{name}.json"
    # As it reads back from JSON (tuples become lists), or no saved key
    # would ever match and every run would build its archives anew.
    key = json.loads(json.dumps(dict(version=VERSION, params=params)))
    if manifest_path.exists() and path.exists():
        manifest = json.loads(manifest_path.read_text())
        if manifest.get("key") == key:
            return manifest
    tmp = path.with_suffix(".tmp")
    stats = BUILDERS[name](tmp, params, seed=hash_seed(name))
    tmp.rename(path)
    entries = deflated_entries(path)
    (folder / f"{name}.entries").write_text(
        "".join(f"{o} {c} {u}\n" for o, c, u in entries))
    manifest = dict(key=key, name=name, path=str(path),
                    entries=str(folder / f"{name}.entries"),
                    size=path.stat().st_size, md5=md5_of(path), **stats)
    manifest_path.write_text(json.dumps(manifest, indent=1))
    return manifest


def hash_seed(name):
    return int.from_bytes(hashlib.sha256(name.encode()).digest()[:8], "little")
