"""Network faults against the stand-in release service: bodies cut off,
stalled, endless or inflating without end, redirect loops, and checksum
assets that misbehave. Each run must end within the client's bounds with
its one line, and leave the archive in place.

Faults covered elsewhere, in test_lookup.py:
  body cut short against its Content-Length: test_listing_read_failures
      ("truncated");
  body too large once gzip-decoded: test_listing_read_failures ("too large
      once decoded");
  damaged gzip body: test_listing_read_failures ("bad gzip");
  redirect to ftp: test_redirect_to_another_scheme_fails;
  a 10th redirect in a chain: test_tenth_redirect_fails;
  proxy refusing the CONNECT: test_proxy_refuses_connect;
  expired, untrusted or misnamed certificate: test_certificate_problems;
  checksum asset answering 404: test_checksum_asset_answering_404_is_skipped;
  gzip bodies cut or damaged: test_gzip_listing_counts_only_when_its_stream_ended
      and test_gzip_checksum_counts_only_when_its_stream_ended.
The rows ended by time run side by side, so the slowest sets the test's
length: 30 s, or the lookup's 120 s for the rows that wait it out. Those
wait against the release launcher alone, the file we ship (release_pass):
the bound is the same code in every build, and LookupTest.TimeBounds checks
it on the others.
"""

import subprocess
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Callable

import pytest

from conftest import ARCH, OPENING, Install, lines
from releases import (ARCHIVE_MD5, COMPLETE, DOWNLOADS, FOUND, MATCHES,
                      MISMATCH, WRONG_MD5, fresh_archive, listing,
                      package_name, publish)
from standin import LISTING_URL, Answer, Service, redirect, release

LISTED = f"GET {LISTING_URL}: "
FETCH = "failed to fetch releases: " + LISTED
READ = "failed to read response body: " + LISTED
TOO_SLOW = ("operation too slow. Less than 1 bytes/sec transferred the last "
            "30 seconds")
STALL_BOUND = 30        # nothing received for this long ends a request
HANDSHAKE_BOUND = 10
REQUEST_BOUND = 120     # a whole redirect chain, and the whole lookup
CHECKSUM_BOUND = 30     # one checksum request
# Sanitizer start-up, libcurl's 1 s ticks and its 5 s window of speed.
MARGIN = 15


class Endless:
    """A body that never ends: `first`, then white space for ever. Each
    request gets its own."""

    def __init__(self, first):
        self.first = first

    def __iter__(self):
        yield self.first
        piece = b" " * (1 << 20)
        while True:
            yield piece


class Drip:
    """A body that trickles for ever: `first`, then spaces, one byte every
    half second. That stays above the stall bound of one byte a second, so
    only the time bounds end it."""

    def __init__(self, first):
        self.first = first

    def __iter__(self):
        for i in range(len(self.first)):
            yield self.first[i:i + 1]
            time.sleep(0.5)
        while True:
            yield b" "
            time.sleep(0.5)


# A checksum line that would make the run go on to the digest, were the body
# that follows it ever taken.
CHECKSUM_LINE = f"{WRONG_MD5}  morvena.zip\n".encode()


@dataclass
class Fault:
    name: str
    stage: Callable[[Service], None]
    after_opening: list     # the lines after the two opening ones
    bound: int              # the run ends within it, give or take MARGIN
    archive_stays: bool = True
    # The run lasts at least this long: the fault held it until its bound.
    held: int = 0


def listing_answer(answer):
    return lambda service: service.answer(LISTING_URL, answer)


def checksum_answer(answer):
    return lambda service: listing(service, publish(service, checksum=answer))


def good_checksum_then(answer):
    """A checksum that mismatches, then a second checksum asset answered by
    `answer`: a skipped second one leaves the first, which the digest then
    contradicts."""
    def stage(service):
        first = f"{DOWNLOADS}/v1.2.0/{package_name()}.md5"
        second = f"{DOWNLOADS}/v1.2.0/morvena_linux_{ARCH}.sums.md5"
        service.answer(first, CHECKSUM_LINE)
        service.answer(second, answer)
        body = [release("v1.2.0", [
            (f"{package_name()}.md5", first),
            (f"morvena_linux_{ARCH}.sums.md5", second)])]
        listing(service, *body)
    return stage


def correct_checksum_then_drips(count):
    """The archive's own checksum, then `count` later checksum assets that
    drip a wrong one: each is cut off by its bound and skipped, so the
    archive installs."""
    def stage(service):
        first = f"{DOWNLOADS}/v1.2.0/{package_name()}.md5"
        service.answer(first, f"{ARCHIVE_MD5}  morvena.zip\n".encode())
        assets = [(f"{package_name()}.md5", first)]
        for i in range(count):
            url = f"{DOWNLOADS}/v1.2.0/morvena_linux_{ARCH}.{i}.md5"
            service.answer(url, Answer(stream=Drip(CHECKSUM_LINE)))
            assets.append((f"morvena_linux_{ARCH}.{i}.md5", url))
        listing(service, release("v1.2.0", assets))
    return stage


def redirect_loop(service):
    there = "https://mirror.example/releases"
    service.answer(LISTING_URL, redirect(there, 301))
    service.answer(there, redirect(LISTING_URL, 302))


def silent(host, stage):
    return lambda service: service.silent.__setitem__(host, stage)


# Faults that end by a size or a count, or by the end of the connection.
QUICK = [
    Fault("chunked body cut off",
          listing_answer(Answer(stream=[b'[{"tag_name": "v1'], truncate=8)),
          [READ + "transfer closed with outstanding read data remaining"],
          REQUEST_BOUND),
    # The body goes far beyond the client's receive window, so the head has
    # been read by the time the reset drops what is still unread.
    Fault("connection reset in the body",
          listing_answer(Answer(body=b"[" + b" " * (16 << 20), truncate=100,
                                reset=True)),
          [READ + "recv failure: Connection reset by peer"], REQUEST_BOUND),
    # Without a length the end of the connection is the end of the body, so
    # only the JSON reader can tell that something is missing.
    Fault("connection closed in a body without length",
          listing_answer(Answer(stream=[b'[{"tag_name": "v1'],
                                chunked=False)),
          ["failed to parse JSON: unexpected end of JSON input"],
          REQUEST_BOUND),
    Fault("endless listing",
          listing_answer(Answer(stream=Endless(b"["))),
          [READ + "response body exceeds 33554432 bytes"], REQUEST_BOUND),
    Fault("endless gzip listing",
          listing_answer(Answer(stream=Endless(b"["), gzip=True)),
          [READ + "response body exceeds 33554432 bytes"], REQUEST_BOUND),
    Fault("redirect loop", redirect_loop,
          ["failed to fetch releases: GET https://mirror.example/releases: "
           "stopped after 10 redirects"], REQUEST_BOUND),
    Fault("endless checksum",
          checksum_answer(Answer(stream=Endless(CHECKSUM_LINE))),
          [], REQUEST_BOUND),
    Fault("endless gzip checksum",
          checksum_answer(Answer(stream=Endless(CHECKSUM_LINE), gzip=True)),
          [], REQUEST_BOUND),
    Fault("endless checksum after a good one",
          good_checksum_then(Answer(stream=Endless(
              f"{ARCHIVE_MD5}  morvena.zip\n".encode()))),
          [FOUND, MISMATCH], REQUEST_BOUND, archive_stays=False),
]

# Faults that only a time bound ends; they run side by side.
SLOW = [
    Fault("listing stalls in its body",
          listing_answer(Answer(body=b'[{"tag_name"', truncate=100,
                                stall="body")),
          [READ + TOO_SLOW], STALL_BOUND),
    Fault("listing stalls before its head",
          listing_answer(Answer(stall="head")),
          [FETCH + TOO_SLOW], STALL_BOUND),
    Fault("proxy never answers the CONNECT",
          silent("api.github.com", "connect"),
          [FETCH + "connection not established after 30 s"], STALL_BOUND),
    Fault("server never answers the TLS handshake",
          silent("api.github.com", "handshake"),
          [FETCH + "TLS handshake timed out after 10 s"], HANDSHAKE_BOUND),
    Fault("checksum stalls in its body",
          checksum_answer(Answer(stream=[CHECKSUM_LINE], stall="body")),
          [], STALL_BOUND),
    Fault("checksum stalls before its head",
          checksum_answer(Answer(stall="head")), [], STALL_BOUND),
    Fault("checksum drips a byte every 0.5 s",
          checksum_answer(Answer(stream=Drip(CHECKSUM_LINE))),
          [], CHECKSUM_BOUND, held=CHECKSUM_BOUND),
]

# Faults that only the lookup's whole bound ends.
LOOKUP_BOUND = [
    Fault("five checksums drip after a correct one",
          correct_checksum_then_drips(5),
          [FOUND, MATCHES, COMPLETE], REQUEST_BOUND, archive_stays=False,
          held=REQUEST_BOUND),
    Fault("listing drips a byte every 0.5 s",
          listing_answer(Answer(stream=Drip(b"["))),
          [READ + "request took longer than 120 s"], REQUEST_BOUND,
          held=REQUEST_BOUND),
]


def timed_run(install, service):
    """(lines, wall seconds) of one run of the launcher."""
    start = time.monotonic()
    proc = subprocess.run(install.command(),
                          env=install.env(**service.env()),
                          capture_output=True,
                          timeout=REQUEST_BOUND + 2 * MARGIN)
    took = time.monotonic() - start
    assert proc.returncode == 0, proc.stderr.decode()[-2000:]
    return lines(proc), took


def check(fault, install, got, took):
    name = fault.name
    assert (name, got) == (name, OPENING + fault.after_opening)
    assert (name, install.archive.exists()) == (name, fault.archive_stays)
    assert (name, took < fault.bound + MARGIN) == (name, True), took
    assert (name, took >= fault.held) == (name, True), took


def test_faults_ended_by_size_count_or_close(install, service):
    for fault in QUICK:
        service.answers.clear()
        fresh_archive(install)
        fault.stage(service)
        got, took = timed_run(install, service)
        check(fault, install, got, took)


def run_side_by_side(tmp_path, faults):
    # Each fault has its own service and install, so the runs overlap and the
    # test lasts about as long as its slowest row.
    staged = []
    try:
        for i, fault in enumerate(faults):
            root = tmp_path / str(i)
            root.mkdir()
            install = Install(root)
            service = Service()
            staged.append((fault, install, service))
            fault.stage(service)
            fresh_archive(install)
        with ThreadPoolExecutor(len(staged)) as pool:
            results = list(pool.map(
                lambda s: timed_run(s[1], s[2]), staged))
        for (fault, install, _), (got, took) in zip(staged, results):
            print(f"{fault.name}: {took:.1f} s")
            check(fault, install, got, took)
    finally:
        for _, _, service in staged:
            service.close()


@pytest.mark.slow
def test_faults_ended_by_time(tmp_path):
    run_side_by_side(tmp_path, SLOW)


@pytest.mark.slow
@pytest.mark.release_pass
def test_faults_ended_by_the_lookup_bound(tmp_path):
    run_side_by_side(tmp_path, LOOKUP_BOUND)
