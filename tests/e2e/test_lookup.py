"""The run's network path against the stand-in release service: fetching the
listing through proxies, redirects and TLS, reading the checksum assets, and
verifying the archive against the published checksum."""

import gzip
import hashlib
import json
import os
import socket
import subprocess
import time
import zlib

import pytest

from conftest import ARCH, OPENING, OTHER_ARCH, ROOT
from nginx_sites import free_port
from standin import LISTING_URL, Answer, CertAuthority, redirect, release
from releases import (ARCHIVE, ARCHIVE_MD5, COMPLETE, DOWNLOADS, FOUND, MATCHES,
                      MISMATCH, WRONG_MD5, fresh_archive, listing,
                      package_name, publish, run)

# ------------------------------------------------------------ the listing

def test_only_a_200_listing_is_read(install, service):
    md5_url = f"{DOWNLOADS}/v1.2.0/{package_name()}.md5"
    body = json.dumps([publish(service)]).encode()
    cases = [
        (Answer(200, body), OPENING + [FOUND, MISMATCH], False),
        (Answer(201, body), OPENING, True),
        (Answer(204), OPENING, True),
        (Answer(403, body), OPENING, True),
        (Answer(404, body), OPENING, True),
        # A redirect without Location is the answer itself.
        (Answer(302, body), OPENING, True),
    ]
    for answer, expected, archive_stays in cases:
        case = answer.status
        service.requests.clear()
        fresh_archive(install)
        service.answer(LISTING_URL, answer)
        assert (case, run(install, service)) == (case, expected)
        assert (case, install.archive.exists()) == (case, archive_stays)
        # The body of a non-200 answer is not read, so no checksum is fetched.
        assert (case, len(service.requested(md5_url))) == (
            case, 0 if archive_stays else 1)


def test_listing_with_empty_body(install, service):
    fresh_archive(install)
    service.answer(LISTING_URL, b"")
    assert run(install, service) == OPENING + [
        "failed to parse JSON: unexpected end of JSON input"]
    assert install.archive.exists()


def test_gzip_encoded_listing(install, service):
    fresh_archive(install)
    listing(service, publish(service), gzip=True)
    assert run(install, service) == OPENING + [FOUND, MISMATCH]
    [request] = service.requested(LISTING_URL)
    assert request.header("Accept-Encoding") == "gzip"


def test_listing_read_failures(install, service):
    big = b"[" + b" " * (32 << 20) + b"]"
    cases = [
        ("truncated", Answer(body=b"[]", truncate=5),
         "transfer closed with 5 bytes remaining to read"),
        ("too large once decoded", Answer(body=big, gzip=True),
         "response body exceeds 33554432 bytes"),
        ("deflate never asked for",
         Answer(body=zlib.compress(b"[]"),
                headers=[("Content-Encoding", "deflate")]),
         'unsupported content encoding "deflate"'),
    ]
    for name, answer, reason in cases:
        fresh_archive(install)
        service.answer(LISTING_URL, answer)
        assert (name, run(install, service)) == (name, OPENING + [
            f"failed to read response body: GET {LISTING_URL}: {reason}"])
        assert (name, install.archive.exists()) == (name, True)


SUITE = ROOT.parent / "shared" / "corpus" / "json-testsuite"
SUITE_PARTS = 6


# In parts, one launcher run per text, so that the workers share them. The
# release pass alone makes these 300 runs: under the sanitizers or the
# emulator they took more processor time than all the other tests of the
# pass together, and in those builds LookupTest.JsonConformanceSuite runs
# every text through the same decode of the listing.
@pytest.mark.release_pass
@pytest.mark.parametrize("part", range(SUITE_PARTS))
def test_conformance_suite_gzip_encoded(install, service, part):
    """The public JSON conformance suite, each text as a gzip-encoded
    listing: what it calls invalid ("n_") fails to parse; what it calls valid
    ("y_") parses, and may only fail for holding the wrong types."""
    if not SUITE.is_dir():
        pytest.skip(f"no JSON conformance suite at {SUITE}")
    texts = sorted(SUITE.glob("[ny]_*.json"))
    assert len(texts) > 250
    for path in texts[part::SUITE_PARTS]:
        fresh_archive(install)
        service.answer(LISTING_URL, gzip_answer(gzip_member(path.read_bytes())))
        got = run(install, service)
        failed = [line for line in got if line.startswith(
            "failed to parse JSON: ")]
        if path.name.startswith("n_"):
            assert (path.name, got[-1:]) == (path.name, failed[-1:] or ["?"])
        else:
            assert (path.name, [line for line in failed if not line.startswith(
                "failed to parse JSON: cannot decode ")]) == (path.name, [])


def gzip_member(data):
    return gzip.compress(data, mtime=0)


def bump(member, from_end):
    """`member` with the trailer byte `from_end` bytes before its end
    changed: 8 hits the CRC-32, 4 the length."""
    damaged = bytearray(member)
    damaged[-from_end] ^= 1
    return bytes(damaged)


# (name, encode(plain) -> what is sent as gzip, reason or None when it reads)
GZIP_BODIES = [
    ("well-formed", gzip_member, None),
    ("two members", lambda plain: gzip_member(plain[:7]) + gzip_member(
        plain[7:]), None),
    ("cut before the trailer", lambda plain: gzip_member(plain)[:-8],
     "gzip: data ends before the end of the stream"),
    ("wrong CRC-32", lambda plain: bump(gzip_member(plain), 8),
     "gzip: CRC-32 in the trailer does not match the data"),
    ("wrong length", lambda plain: bump(gzip_member(plain), 4),
     "gzip: length in the trailer does not match the data"),
    ("trailing junk", lambda plain: gzip_member(plain) + b"junk",
     "gzip: data after the end of the stream is not a gzip member"),
    ("not gzip", lambda plain: plain, "gzip: incorrect header check"),
]


def gzip_answer(encoded):
    return Answer(body=encoded, headers=[("Content-Encoding", "gzip")])


def test_gzip_listing_counts_only_when_its_stream_ended(install, service):
    plain = json.dumps([publish(service)]).encode()
    for name, encode, reason in GZIP_BODIES:
        fresh_archive(install)
        service.answer(LISTING_URL, gzip_answer(encode(plain)))
        expected = OPENING + ([FOUND, MISMATCH] if reason is None else [
            f"failed to read response body: GET {LISTING_URL}: {reason}"])
        assert (name, run(install, service)) == (name, expected)
        assert (name, install.archive.exists()) == (name, reason is not None)


def test_gzip_checksum_counts_only_when_its_stream_ended(install, service):
    # A correct checksum, then a later one for the same architecture that
    # would replace it were it read: read, it mismatches; not read, the
    # archive installs.
    first = f"{DOWNLOADS}/v1.2.0/{package_name()}.md5"
    later = f"{DOWNLOADS}/v1.2.0/morvena_linux_{ARCH}.sums.md5"
    service.answer(first, f"{ARCHIVE_MD5}  morvena.zip\n".encode())
    listing(service, release("v1.2.0", [
        (f"{package_name()}.md5", first),
        (f"morvena_linux_{ARCH}.sums.md5", later)]))
    plain = f"{WRONG_MD5}  morvena.zip\n".encode()
    for name, encode, reason in GZIP_BODIES:
        fresh_archive(install)
        service.answer(later, gzip_answer(encode(plain)))
        expected = OPENING + ([FOUND, MISMATCH] if reason is None
                              else [FOUND, MATCHES, COMPLETE])
        assert (name, run(install, service)) == (name, expected)
        assert (name, len(service.requested(later)) > 0) == (name, True)
        service.requests.clear()


def test_addresses_are_fetched_whole_or_not_at_all(install, service):
    # The short address answers with a checksum that would replace the
    # correct first one, so fetching it deletes the archive.
    first = f"{DOWNLOADS}/v1.2.0/{package_name()}.md5"
    short = f"{DOWNLOADS}/v1.2.0/morvena_linux_{ARCH}.sums.md5"
    service.answer(first, f"{ARCHIVE_MD5}  morvena.zip\n".encode())
    service.answer(short, f"{WRONG_MD5}  morvena.zip\n".encode())
    cases = [
        ("normal", short, True),
        ("NUL", short + "\0junk", False),
        ("control character", short + "\x01junk", False),
        ("line feed", short + "\nX-Injected: 1", False),
        ("DEL", short + "\x7f", False),
    ]
    for name, address, fetched in cases:
        fresh_archive(install)
        service.requests.clear()
        # json.dumps writes the control characters as \u0000 and the like.
        listing(service, release("v1.2.0", [
            (f"{package_name()}.md5", first),
            (f"morvena_linux_{ARCH}.sums.md5", address)]))
        expected = OPENING + ([FOUND, MISMATCH] if fetched
                              else [FOUND, MATCHES, COMPLETE])
        assert (name, run(install, service)) == (name, expected)
        asked = [r.url for r in service.requests]
        assert (name, asked) == (name, [LISTING_URL, first] + (
            [short] if fetched else []))


# ------------------------------------------------------------ redirects

def redirect_chain(service, hops):
    """LISTING_URL answered after `hops` redirects of every kind, relative and
    absolute, across two hosts; returns the addresses in request order."""
    urls = [LISTING_URL]
    statuses = [301, 302, 303, 307, 308]
    for i in range(hops):
        host = "api.github.com" if i % 2 else "mirror.example"
        urls.append(f"https://{host}/hop/{i}")
    urls.append("https://api.github.com/final")
    for i, (here, there) in enumerate(zip(urls, urls[1:])):
        same_host = here.split("/")[2] == there.split("/")[2]
        location = there.split("/", 3)[3] if same_host else there
        service.answer(here, redirect(
            "/" + location if same_host else location,
            statuses[i % len(statuses)]))
    return urls


def test_nine_redirects_are_followed(install, service):
    fresh_archive(install)
    urls = redirect_chain(service, 8)
    final = urls[-1]
    service.answer(final, json.dumps([publish(service)]).encode())
    assert run(install, service) == OPENING + [FOUND, MISMATCH]
    chain = [r for r in service.requests if not r.path.endswith(".md5")]
    assert [r.url for r in chain] == urls and len(chain) == 10
    assert [r.header("Referer") for r in chain] == [None] + urls[:-1]
    # One connection per host: the handle keeps its connections.
    assert len({r.conn for r in chain}) == 2


def test_tenth_redirect_fails(install, service):
    fresh_archive(install)
    urls = redirect_chain(service, 9)
    service.answer(urls[-1], json.dumps([publish(service)]).encode())
    assert run(install, service) == OPENING + [
        f"failed to fetch releases: GET {urls[-2]}: stopped after 10 redirects"]
    assert len(service.requests) == 10
    assert install.archive.exists()


def test_redirect_to_another_scheme_fails(install, service):
    fresh_archive(install)
    service.answer(LISTING_URL, redirect("ftp://ftp.example/releases"))
    assert run(install, service) == OPENING + [
        'failed to fetch releases: GET ftp://ftp.example/releases: '
        'unsupported protocol scheme "ftp"']


def test_redirect_location_taken_whole_or_refused(install, service):
    # The address before the control byte is served, and never asked for.
    short = "https://api.github.com/short"
    service.answer(short, json.dumps([publish(service)]).encode())
    cases = [
        # libcurl refuses a NUL in any header line before we see it.
        ("NUL", "/short\0/long", "nul byte in header"),
        ("escape", "/short\x1b[2J",
         "redirect Location /short\\x1b[2J: address holds control "
         "character 0x1b"),
        ("DEL", "/short\x7f",
         "redirect Location /short\\x7f: address holds control character "
         "0x7f"),
    ]
    for name, location, reason in cases:
        fresh_archive(install)
        service.requests.clear()
        service.answer(LISTING_URL, redirect(location))
        assert (name, run(install, service)) == (name, OPENING + [
            f"failed to fetch releases: GET {LISTING_URL}: {reason}"])
        assert (name, [r.url for r in service.requests]) == (
            name, [LISTING_URL])
        assert (name, install.archive.exists()) == (name, True)


def test_request_headers(install, service):
    # The listing moves once on its host; the checksum moves from https to a
    # plain http mirror, reached through HTTP_PROXY, without a Referer.
    fresh_archive(install)
    moved = "https://api.github.com/repositories/41/releases"
    service.answer(LISTING_URL, redirect("/repositories/41/releases", 301))
    mirror = "http://mirror.example/morvena.zip.md5"
    service.answer(moved, json.dumps([publish(
        service, checksum=redirect(mirror))]).encode())
    service.answer(mirror, f"{WRONG_MD5}  morvena.zip\n".encode())
    assert run(install, service) == OPENING + [FOUND, MISMATCH]
    requests = service.requests
    assert [r.url for r in requests] == [
        LISTING_URL, moved,
        f"{DOWNLOADS}/v1.2.0/{package_name()}.md5", mirror]
    for r in requests:
        names = sorted(name.lower() for name, _ in r.headers)
        expected = ["accept-encoding", "host", "user-agent"]
        if r.url == moved:
            expected = sorted(expected + ["referer"])
        assert (r.url, names) == (r.url, expected)
        assert r.header("User-Agent")
        assert r.header("Accept-Encoding") == "gzip"
    assert requests[1].header("Referer") == LISTING_URL
    assert requests[3].scheme == "http" and requests[3].via == "proxy"


# A page such as servers send with their redirects.
REDIRECT_PAGE = (b"<html><head><title>302 Found</title></head><body>"
                 b"<h1>Found</h1><p>The document has moved.</p></body></html>\n")


def test_redirect_page_keeps_the_connection(install, service):
    """The checksum asset moves on its own host, with a page in the redirect.
    Over HTTP/1.1 the page is read and dropped, so that the moved asset comes
    on the same connection. A page too long, or one that does not come whole,
    costs that connection and nothing else: the redirect is followed,
    without waiting out the page's stall."""
    asset = f"{DOWNLOADS}/v1.2.0/{package_name()}.md5"
    moved = "https://github.com/assets/morvena.zip.md5"
    service.answer(moved, f"{WRONG_MD5}  morvena.zip\n".encode())
    to = "/assets/morvena.zip.md5"
    cases = [
        ("page", redirect(to, body=REDIRECT_PAGE), 1),
        ("gzip-encoded page", redirect(to, 301, body=REDIRECT_PAGE, gzip=True),
         1),
        ("page of 1 MiB", redirect(to, 307, body=b" " * (1 << 20)), 2),
        ("page cut off", redirect(to, 308, body=REDIRECT_PAGE, truncate=100),
         2),
        ("page stalls", redirect(to, 303, body=REDIRECT_PAGE, truncate=100,
                                 stall="body"), 2),
    ]
    for name, answer, connections in cases:
        fresh_archive(install)
        service.requests.clear()
        service.connects.clear()
        listing(service, publish(service, checksum=answer))
        start = time.monotonic()
        assert (name, run(install, service)) == (name, OPENING + [
            FOUND, MISMATCH])
        took = time.monotonic() - start
        assert (name, [r.url for r in service.requests]) == (
            name, [LISTING_URL, asset, moved])
        assert (name, service.requests[2].header("Referer")) == (name, asset)
        assert (name, sorted(service.connects)) == (
            name, ["api.github.com"] + ["github.com"] * connections)
        # Well within the stall bound of 30 s: a page that stalls is not
        # waited for.
        assert (name, took < 15) == (name, True), took


# ------------------------------------------------------------ TLS and proxies

def test_certificate_problems(install, service):
    prefix = f"failed to fetch releases: GET {LISTING_URL}: "
    other_ca = CertAuthority("Someone Else's CA")
    cases = [
        ("untrusted", {"SSL_CERT_FILE": str(other_ca.ca_file)}, None,
         "SSL certificate problem: unable to get local issuer certificate"),
        ("wrong host", {}, "wrong-host",
         "SSL: no alternative certificate subject name matches target host "
         "name 'api.github.com'"),
        ("expired", {}, "expired",
         "SSL certificate problem: certificate has expired"),
    ]
    listing(service, publish(service))
    for name, env, variant, reason in cases:
        fresh_archive(install)
        service.cert_variants["api.github.com"] = variant or "good"
        assert (name, run(install, service, **env)) == (
            name, OPENING + [prefix + reason])
        assert (name, install.archive.exists()) == (name, True)


def test_ssl_cert_dir_lists_folders(install, service, tmp_path):
    # OpenSSL looks certificates up by subject hash in each listed folder.
    empty, hashed = tmp_path / "empty", tmp_path / "hashed"
    empty.mkdir()
    hashed.mkdir()
    subject_hash = subprocess.run(
        ["openssl", "x509", "-hash", "-noout", "-in", service.ca.ca_file],
        capture_output=True, text=True, check=True).stdout.strip()
    (hashed / f"{subject_hash}.0").write_bytes(service.ca.ca_file.read_bytes())
    other_ca = CertAuthority("Someone Else's CA")
    fresh_archive(install)
    listing(service, publish(service))
    assert run(install, service, SSL_CERT_FILE=str(other_ca.ca_file),
               SSL_CERT_DIR=f"{empty}:{hashed}") == OPENING + [FOUND, MISMATCH]


def test_proxy_refuses_connect(install, service):
    fresh_archive(install)
    listing(service, publish(service))
    service.refuse("api.github.com")
    assert run(install, service) == OPENING + [
        f"failed to fetch releases: GET {LISTING_URL}: "
        "CONNECT tunnel failed, response 403"]


def test_proxy_variables(install, service):
    direct_md5 = service.direct_url(f"/sums/morvena_{ARCH}.zip.md5")
    listing(service, publish(service, md5_url=direct_md5))
    proxy = service.env()["HTTPS_PROXY"]
    unset = {"HTTPS_PROXY": None, "HTTP_PROXY": None}
    cases = [
        ("upper case", {}, "proxy"),
        ("lower case", {**unset, "https_proxy": proxy}, "proxy"),
        ("empty upper case falls back", {"HTTPS_PROXY": "",
                                         "https_proxy": proxy}, "proxy"),
        ("NO_PROXY", {"NO_PROXY": "127.0.0.1"}, "direct"),
        ("no_proxy", {"no_proxy": "127.0.0.1"}, "direct"),
        ("NO_PROXY for another host", {"NO_PROXY": "example.com"}, "proxy"),
    ]
    for name, env, via in cases:
        service.requests.clear()
        fresh_archive(install)
        assert (name, run(install, service, **env)) == (
            name, OPENING + [FOUND, MISMATCH])
        listed, checksum = service.requests
        assert (name, listed.via, checksum.url, checksum.via) == (
            name, "proxy", direct_md5, via)


def test_proxy_holding_a_control_character_is_refused(install, service):
    fresh_archive(install)
    listing(service, publish(service))
    proxy = service.env()["HTTPS_PROXY"]
    assert run(install, service, HTTPS_PROXY=proxy + "\x01") == OPENING + [
        f"failed to fetch releases: GET {LISTING_URL}: proxy address holds "
        "control character 0x01"]
    assert service.requests == [] and service.connects == []
    assert install.archive.exists()


def test_http_checksum_address_goes_through_http_proxy(install, service):
    fresh_archive(install)
    plain = f"http://downloads.example/morvena_{ARCH}.zip.md5"
    listing(service, publish(service, md5_url=plain))
    assert run(install, service, HTTPS_PROXY=None,
               https_proxy=service.env()["HTTPS_PROXY"]) == OPENING + [
        FOUND, MISMATCH]
    [request] = service.requested(plain)
    assert request.via == "proxy"


@pytest.fixture
def nginx(tmp_path, service):
    """nginx on 127.0.0.1 with TLS and HTTP/2 for api.github.com, serving a
    listing after a redirect with nginx's own page in it; yields (port, access
    log path)."""
    prefix = tmp_path / "nginx"
    prefix.mkdir()
    cert, key = service.ca.leaf("api.github.com")
    port = free_port()
    body = json.dumps([publish(service)])
    temp = "\n".join(f"  {kind}_temp_path {prefix}/{kind};"
                     for kind in ("client_body", "proxy", "fastcgi", "uwsgi",
                                  "scgi"))
    conf = prefix / "nginx.conf"
    conf.write_text(f"""
pid {prefix}/nginx.pid;
error_log {prefix}/error.log;
events {{}}
http {{
{temp}
  log_format proto '$connection $request_method $uri $server_protocol '
                   '$status $sent_http_content_encoding';
  gzip on;
  gzip_types application/json;
  gzip_min_length 1;
  access_log {prefix}/access.log proto;
  server {{
    listen 127.0.0.1:{port} ssl http2;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    absolute_redirect off;
    location = /repos/talsevin/morvena-vureva/releases {{
      return 302 /releases.json;
    }}
    location = /releases.json {{
      default_type application/json;
      return 200 '{body}';
    }}
  }}
}}
""")
    proc = subprocess.Popen(
        ["/usr/sbin/nginx", "-p", str(prefix), "-c", str(conf),
         "-e", str(prefix / "error.log"), "-g", "daemon off;"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), 0.2).close()
                break
            except OSError:
                if proc.poll() is not None or time.monotonic() > deadline:
                    pytest.fail("nginx did not start: "
                                + proc.stderr.read().decode())
                time.sleep(0.05)
        yield port, prefix / "access.log"
    finally:
        proc.terminate()
        proc.wait(timeout=10)


def test_http2_where_the_server_offers_it(install, service, nginx):
    # nginx sends the listing gzip-encoded, as we ask.
    port, access_log = nginx
    service.tunnel("api.github.com", port)
    fresh_archive(install)
    assert run(install, service) == OPENING + [FOUND, MISMATCH]
    connections, requests = zip(*(
        line.split(" ", 1) for line in access_log.read_text().splitlines()))
    assert requests == (
        "GET /repos/talsevin/morvena-vureva/releases HTTP/2.0 302 -",
        "GET /releases.json HTTP/2.0 200 gzip")
    # The redirect's page does not cost the connection.
    assert len(set(connections)) == 1


# ------------------------------------------------------------ checksums

def test_checksum_match_installs_the_update(install, service):
    fresh_archive(install)
    listing(service, publish(service, ARCHIVE_MD5))
    assert run(install, service) == OPENING + [FOUND, MATCHES, COMPLETE]
    assert not install.archive.exists()
    assert (install.folder / "readme.txt").read_text() == (
        "Morvena Vevuve 1.2.0\n")


def test_checksum_mismatch_deletes_the_archive(install, service):
    fresh_archive(install)
    listing(service, publish(service, "d41d8cd98f00b204e9800998ecf8427e"))
    assert run(install, service) == OPENING + [FOUND, MISMATCH]
    assert not install.archive.exists()
    assert not (install.folder / "readme.txt").exists()


# Each launcher checks the checksum published for its own architecture
# alone; without one the run ends quietly, whatever the other says.
# (name, checksum assets in listing order as (architectures in the name,
# checksum), lines after the opening ones)
OWN_ARCHITECTURE = [
    ("own, matching", [(ARCH, ARCHIVE_MD5)], [FOUND, MATCHES, COMPLETE]),
    ("own, mismatching", [(ARCH, WRONG_MD5)], [FOUND, MISMATCH]),
    ("other alone, matching", [(OTHER_ARCH, ARCHIVE_MD5)], []),
    ("other alone, mismatching", [(OTHER_ARCH, WRONG_MD5)], []),
    ("own mismatching, other matching",
     [(ARCH, WRONG_MD5), (OTHER_ARCH, ARCHIVE_MD5)], [FOUND, MISMATCH]),
    ("other mismatching, own matching",
     [(OTHER_ARCH, WRONG_MD5), (ARCH, ARCHIVE_MD5)],
     [FOUND, MATCHES, COMPLETE]),
    ("own matching, other mismatching after it",
     [(ARCH, ARCHIVE_MD5), (OTHER_ARCH, WRONG_MD5)],
     [FOUND, MATCHES, COMPLETE]),
    # A name holding both counts for both.
    ("one asset naming both, matching", [("amd64_arm64", ARCHIVE_MD5)],
     [FOUND, MATCHES, COMPLETE]),
]


@pytest.mark.parametrize("assets,after_opening",
                         [case[1:] for case in OWN_ARCHITECTURE],
                         ids=[case[0] for case in OWN_ARCHITECTURE])
def test_only_the_checksum_of_the_launchers_architecture_counts(
        install, service, assets, after_opening):
    fresh_archive(install)
    published = []
    for arch, checksum in assets:
        package = package_name(arch=arch)
        url = f"{DOWNLOADS}/v1.2.0/{package}.md5"
        service.answer(url, f"{checksum}  {package}\n".encode())
        published += [(package, f"{DOWNLOADS}/v1.2.0/{package}"),
                      (f"{package}.md5", url)]
    listing(service, release("v1.2.0", published))
    assert run(install, service) == OPENING + after_opening
    installed = after_opening[-1:] == [COMPLETE]
    assert install.archive.exists() == (after_opening == [])
    assert (install.folder / "readme.txt").exists() == installed


def test_checksum_in_upper_case_matches(install, service):
    fresh_archive(install)
    listing(service, publish(service, ARCHIVE_MD5.upper()))
    assert run(install, service)[:4] == OPENING + [FOUND, MATCHES]


def test_checksum_asset_answering_404_is_skipped(install, service):
    fresh_archive(install)
    listing(service, publish(service, Answer(
        404, b"<html><body>Not Found</body></html>\n")))
    assert run(install, service) == OPENING
    assert install.archive.exists()


# ------------------------------------------------------------ the archive

def test_archive_path_is_a_directory(install, service):
    install.archive.mkdir()
    listing(service, publish(service))
    assert run(install, service) == OPENING + [
        FOUND, f"read {install.archive}: is a directory"]
    assert install.archive.is_dir()


def test_archive_faults_are_told_only_once_a_checksum_is_published(
        install, service, monkeypatch):
    """The archive is opened before the lookup and read while it waits, yet
    an archive that cannot be opened or read is spoken of only after "Update
    found", never when the lookup fails or publishes no checksum."""
    truncated = Answer(body=b"[]", truncate=5)
    lookups = [
        ("checksum published", json.dumps([publish(service)]).encode(), True),
        ("lookup fails", truncated, False),
        ("no release", b"[]", False),
        (f"no {ARCH} checksum",
         json.dumps([publish(service, None, tag="v1.3.0")]).encode(), False),
    ]
    failed = ("failed to read response body: GET "
              f"{LISTING_URL}: transfer closed with 5 bytes remaining to read")

    def directory():
        install.archive.mkdir()
        return f"read {install.archive}: is a directory"

    def unix_socket():
        # A socket's status reads, but it does not open. Bound by a relative
        # name: the absolute one may be longer than a socket address holds.
        monkeypatch.chdir(install.folder)
        with socket.socket(socket.AF_UNIX) as sock:
            sock.bind(install.archive.name)
        return f"open {install.archive}: no such device or address"

    for kind, make in [("directory", directory), ("socket", unix_socket)]:
        error = make()
        for name, answer, published in lookups:
            case = (kind, name)
            service.answer(LISTING_URL, answer)
            told = [FOUND, error] if published else (
                [failed] if answer is truncated else [])
            assert (case, run(install, service)) == (case, OPENING + told)
            assert (case, os.path.lexists(install.archive)) == (case, True)
        if install.archive.is_dir():
            install.archive.rmdir()
        else:
            install.archive.unlink()


def test_lookup_ends_while_the_archive_is_read(install, service):
    """The lookup ends, failing or publishing the checksum, with the archive
    half read: a failure says only its own error and keeps the archive; a
    checksum has the rest read after "Update found" and counts the whole."""
    size = 256 << 20
    md5 = hashlib.md5()
    zeros = bytes(1 << 20)
    for _ in range(size >> 20):
        md5.update(zeros)
    listed = json.dumps([publish(service, md5.hexdigest())]).encode()
    cases = [
        ("lookup fails", Answer(body=b"[]", truncate=5),
         ["failed to read response body: GET "
          f"{LISTING_URL}: transfer closed with 5 bytes remaining to read"]),
        ("checksum published", listed,
         [FOUND, MATCHES, "zip: not a valid zip file"]),
    ]
    for name, answer, told in cases:
        install.archive.unlink(missing_ok=True)
        with open(install.archive, "wb") as f:
            f.truncate(size)  # a hole: reads as zeros, costs no disk
        read_at_answer = []

        def answer_once_reading(request, answer=answer,
                                read_at_answer=read_at_answer):
            read_at_answer.append(archive_offset(proc.pid, install.archive))
            return answer

        service.answer(LISTING_URL, answer_once_reading)
        proc = subprocess.Popen(install.command(),
                                env=install.env(**service.env()),
                                stdout=subprocess.PIPE)
        out, _ = proc.communicate(timeout=60)
        assert (name, out.decode().splitlines()) == (name, OPENING + told)
        assert (name, install.archive.exists()) == (name, True)
        [offset] = read_at_answer
        assert (name, 0 < offset < size) == (name, True), offset


def archive_offset(pid, archive):
    """The launcher's read offset in `archive` once it is above 0 (or after
    30 s), taken from /proc."""
    deadline = time.monotonic() + 30
    while True:
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:  # the launcher is gone
            return 0
        for fd in fds:
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}") != str(archive):
                    continue
                with open(f"/proc/{pid}/fdinfo/{fd}") as info:
                    pos = int(info.readline().split()[1])
            except OSError:
                continue
            if pos > 0 or time.monotonic() > deadline:
                return pos
        if time.monotonic() > deadline:
            return 0
        time.sleep(0.002)


def test_archive_as_symbolic_link(install, service, tmp_path):
    target = tmp_path / "downloaded.zip"
    target.write_bytes(ARCHIVE)
    install.archive.symlink_to(target)
    # The digest reads the target...
    listing(service, publish(service, ARCHIVE_MD5.upper()))
    assert run(install, service)[:4] == OPENING + [FOUND, MATCHES]
    # ...and a mismatch removes the link, not the target.
    install.archive.unlink(missing_ok=True)
    install.archive.symlink_to(target)
    listing(service, publish(service, WRONG_MD5))
    assert run(install, service) == OPENING + [FOUND, MISMATCH]
    assert not os.path.lexists(install.archive)
    assert target.read_bytes() == ARCHIVE


def test_beta_marker_forms(install, service, tmp_path):
    beta = publish(service, tag="v2.0.0-beta.1", prerelease=True)
    stable = publish(service, tag="v1.9.0")
    listing(service, beta, stable)
    marker = install.folder / ".BETA"
    existing = tmp_path / "some-file"
    existing.write_text("")

    def empty_file():
        marker.write_text("")

    cases = [
        ("no marker", lambda: None, "v1.9.0"),
        ("empty file", empty_file, "v2.0.0-beta.1"),
        ("directory", marker.mkdir, "v2.0.0-beta.1"),
        ("link to a file", lambda: marker.symlink_to(existing),
         "v2.0.0-beta.1"),
        ("dangling link", lambda: marker.symlink_to(tmp_path / "missing"),
         "v1.9.0"),
    ]
    for name, make_marker, chosen in cases:
        if marker.is_dir() and not marker.is_symlink():
            marker.rmdir()
        elif os.path.lexists(marker):
            marker.unlink()
        make_marker()
        service.requests.clear()
        fresh_archive(install)
        assert (name, run(install, service)) == (
            name, OPENING + [FOUND, MISMATCH])
        checksums = [r.path for r in service.requests
                     if r.path.endswith(".md5")]
        assert (name, checksums) == (name, [
            f"/talsevin/morvena-vureva/releases/download/{chosen}/"
            f"{package_name(chosen)}.md5"])
