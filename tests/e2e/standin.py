"""A local stand-in for the release service, reached by the launcher only
through its environment (HTTPS_PROXY, HTTP_PROXY, SSL_CERT_FILE).

Pieces:
  CertAuthority      a per-run certificate authority with leaf certificates per host
              name or IP address ("expired" and "wrong-host" variants too);
  Service     a CONNECT proxy on 127.0.0.1 that terminates TLS for the
              requested host and answers from a script, forwards plain http
              requests given in absolute form, can tunnel a host to a local
              port or refuse it; plus a TLS server directly on 127.0.0.1;
  Answer      one scripted answer: status, headers, body (gzip if asked), or
              a redirect (see `redirect`); a body may also be streamed from
              an iterable, and an answer may stall (see `Answer.stall`).

From a plain script:

    service, env = start(listing, {url: b"checksum text", ...})
    subprocess.run([launcher], env={**os.environ, **env})
    service.close()

or `python3 tests/e2e/standin.py LISTING.json [URL=FILE ...]`, which prints
the variables to export and serves until interrupted.
"""

import array
import atexit
import datetime
import fcntl
import gzip
import http
import ipaddress
import json
import select
import shutil
import signal
import socket
import socketserver
import ssl
import struct
import sys
import tempfile
import termios
import threading
import time
import zlib
from dataclasses import dataclass, field
from pathlib import Path
from urllib.parse import urlsplit

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

LISTING_URL = "https://api.github.com/repos/talsevin/morvena-vureva/releases"


# ---------------------------------------------------------------- certificates

def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _san(host):
    try:
        return x509.IPAddress(ipaddress.ip_address(host))
    except ValueError:
        return x509.DNSName(host)


class CertAuthority:
    """A certificate authority made for this run; its files live in a
    temporary folder removed at exit."""

    def __init__(self, common_name="Morvena Test CA"):
        self.dir = Path(tempfile.mkdtemp(prefix="morvena-ca-"))
        atexit.register(shutil.rmtree, self.dir, True)
        self._key = ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime.now(datetime.timezone.utc)
        self.cert = (
            x509.CertificateBuilder()
            .subject_name(_name(common_name)).issuer_name(_name(common_name))
            .public_key(self._key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None),
                           critical=True)
            .add_extension(x509.KeyUsage(
                digital_signature=True, key_cert_sign=True, crl_sign=True,
                content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False,
                encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(
                self._key.public_key()), critical=False)
            .sign(self._key, hashes.SHA256()))
        self.ca_file = self.dir / "ca.pem"
        self.ca_file.write_bytes(self.cert.public_bytes(
            serialization.Encoding.PEM))
        self._leaves = {}
        self._lock = threading.Lock()

    def leaf(self, host, variant="good"):
        """(cert_path, key_path) for `host`: "good", "expired", or
        "wrong-host" (valid, but for another name)."""
        with self._lock:
            if (host, variant) not in self._leaves:
                self._leaves[host, variant] = self._make_leaf(host, variant)
            return self._leaves[host, variant]

    def _make_leaf(self, host, variant):
        key = ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime.now(datetime.timezone.utc)
        start, end = now - datetime.timedelta(days=1), now + datetime.timedelta(
            days=30)
        if variant == "expired":
            start, end = now - datetime.timedelta(days=30), (
                now - datetime.timedelta(days=1))
        named = "wrong.example.net" if variant == "wrong-host" else host
        cert = (
            x509.CertificateBuilder()
            .subject_name(_name(named)).issuer_name(self.cert.subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(start).not_valid_after(end)
            .add_extension(x509.SubjectAlternativeName([_san(named)]),
                           critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None),
                           critical=True)
            .add_extension(x509.ExtendedKeyUsage(
                [x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(
                self._key.public_key()), critical=False)
            .sign(self._key, hashes.SHA256()))
        stem = self.dir / f"{host.replace(':', '_')}-{variant}"
        cert_path, key_path = Path(f"{stem}.pem"), Path(f"{stem}.key")
        cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
        key_path.write_bytes(key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption()))
        return cert_path, key_path

    def server_context(self, host, variant="good"):
        cert_path, key_path = self.leaf(host, variant)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert_path, key_path)
        ctx.set_alpn_protocols(["http/1.1"])
        return ctx


_ca = None


def shared_ca():
    """The run's CA, made on first use."""
    global _ca
    if _ca is None:
        _ca = CertAuthority()
    return _ca


# ---------------------------------------------------------------- answers

@dataclass
class Answer:
    status: int = 200
    body: bytes = b""
    headers: list = field(default_factory=list)
    gzip: bool = False        # send the body gzip-encoded
    truncate: int = 0         # announce this many bytes more than sent, close
    # With truncate, end by a reset instead of a close, once the client has
    # acknowledged all that was sent. A reset drops what the client has not
    # read yet, so a body larger than its receive buffer makes sure that the
    # head has been read.
    reset: bool = False
    # Body chunks sent as they are produced, in place of `body`: chunked, or
    # without any length (the end of the connection ends the body) when
    # `chunked` is False. With gzip each chunk is compressed and flushed on
    # its own; with truncate a last chunk announces that many bytes, none of
    # them come, and the connection closes.
    stream: object = None
    chunked: bool = True
    # "head": send nothing and keep the connection open; "body": send the
    # head and the body (for a stream, without its end), then keep the
    # connection open. Either lasts until the client leaves or the service
    # closes.
    stall: str = ""


def redirect(location, status=302, **answer):
    """A redirect to `location`; `answer` sets the rest (a body, a fault)."""
    return Answer(status=status, headers=[("Location", location)], **answer)


@dataclass
class Request:
    scheme: str
    host: str                 # as in the URL: "api.github.com", "h:8443"
    path: str
    headers: list             # [(name, value)] as received
    via: str                  # "proxy" or "direct"
    conn: int                 # connection number, to see keep-alive

    @property
    def url(self):
        return f"{self.scheme}://{self.host}{self.path}"

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


def _url_host(scheme, host, port):
    default = 443 if scheme == "https" else 80
    return host if port == default else f"{host}:{port}"


def _read_head(rfile):
    """The request line and headers, or None at the end of the stream."""
    line = rfile.readline(65537)
    if not line.strip():
        return None
    headers = []
    while True:
        h = rfile.readline(65537)
        if h in (b"\r\n", b"\n", b""):
            break
        name, _, value = h.decode("latin-1").partition(":")
        headers.append((name.strip(), value.strip()))
    return line.decode("latin-1").split(), headers


def _pipe(a, b):
    socks = [a, b]
    while True:
        readable, _, _ = select.select(socks, [], [], 30)
        if not readable:
            return
        for s in readable:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)


def _reset(sock):
    """Ends the connection with a TCP reset once the peer has acknowledged
    everything sent (or after 10 s); `sock` is unusable afterwards."""
    deadline = time.monotonic() + 10
    unacked = array.array("i", [1])
    while time.monotonic() < deadline:
        fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, unacked)
        if unacked[0] == 0:
            break
        time.sleep(0.01)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                    struct.pack("ii", 1, 0))
    socket.close(sock.detach())


# ---------------------------------------------------------------- servers

class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    block_on_close = False

    def __init__(self, service, handler):
        super().__init__(("127.0.0.1", 0), handler)
        self.service = service
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, args=(0.05,),
                         daemon=True).start()


class _ProxyHandler(socketserver.StreamRequestHandler):
    def handle(self):
        service = self.server.service
        conn = service._next_conn()
        head = _read_head(self.rfile)
        if head is None:
            return
        (method, target, *_), headers = head
        if method != "CONNECT":
            service._serve(self.connection, self.rfile, "http", None, "proxy",
                           conn, first=head)
            return
        host, _, port = target.rpartition(":")
        port = int(port)
        url_host = _url_host("https", host, port)
        service._record_connect(url_host)
        if service.silent.get(url_host) == "connect":
            service._hold(self.connection)
            return
        if url_host in service.refused:
            status = service.refused[url_host]
            self.wfile.write(f"HTTP/1.1 {status} "
                             f"{http.HTTPStatus(status).phrase}\r\n"
                             "Content-Length: 0\r\n\r\n".encode())
            return
        self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        if service.silent.get(url_host) == "handshake":
            service._hold(self.connection)
            return
        if url_host in service.tunnels:
            with socket.create_connection(
                    ("127.0.0.1", service.tunnels[url_host])) as upstream:
                _pipe(self.connection, upstream)
            return
        ctx = service.ca.server_context(
            host, service.cert_variants.get(url_host, "good"))
        try:
            tls = ctx.wrap_socket(self.connection, server_side=True)
        except (ssl.SSLError, OSError):
            return      # the launcher refused our certificate
        with tls:
            service._serve(tls, tls.makefile("rb"), "https", url_host,
                           "proxy", conn)


class _DirectHandler(socketserver.BaseRequestHandler):
    def handle(self):
        service = self.server.service
        conn = service._next_conn()
        ctx = service.ca.server_context("127.0.0.1")
        try:
            tls = ctx.wrap_socket(self.request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        with tls:
            service._serve(tls, tls.makefile("rb"), "https",
                           f"127.0.0.1:{self.server.port}", "direct", conn)


class Service:
    """The scripted release service: a proxy plus a direct TLS server.

    answers  {url: Answer | bytes | callable(Request) -> Answer}; an address
             without an answer gets 404.
    requests every request served, in order (Request records).
    connects every CONNECT target, in order ("api.github.com"): one per
             connection the launcher opened to that host through the proxy.
    """

    def __init__(self, ca=None):
        self.ca = ca or shared_ca()
        self.answers = {}
        self.requests = []
        self.connects = []
        self.tunnels = {}          # "host[:port]" -> local port
        self.refused = {}          # "host[:port]" -> status
        self.cert_variants = {}    # "host[:port]" -> "expired" | "wrong-host"
        # "host[:port]" -> "connect" (the proxy never answers the CONNECT) or
        # "handshake" (it answers, then the TLS server never speaks)
        self.silent = {}
        self.closed = threading.Event()
        self._lock = threading.Lock()
        self._conns = 0
        self.proxy = _Server(self, _ProxyHandler)
        self.direct = _Server(self, _DirectHandler)

    # Scripting.
    def answer(self, url, answer):
        self.answers[url] = answer
        return url

    def direct_url(self, path):
        return f"https://127.0.0.1:{self.direct.port}{path}"

    def tunnel(self, host, port):
        self.tunnels[host] = port

    def refuse(self, host, status=403):
        self.refused[host] = status

    def env(self):
        proxy = f"http://127.0.0.1:{self.proxy.port}"
        return {"HTTPS_PROXY": proxy, "HTTP_PROXY": proxy,
                "SSL_CERT_FILE": str(self.ca.ca_file)}

    def requested(self, url):
        return [r for r in self.requests if r.url == url]

    def close(self):
        self.closed.set()
        for server in (self.proxy, self.direct):
            server.shutdown()
            server.server_close()

    # Serving.
    def _next_conn(self):
        with self._lock:
            self._conns += 1
            return self._conns

    def _record_connect(self, host):
        with self._lock:
            self.connects.append(host)

    def _serve(self, sock, rfile, scheme, host, via, conn, first=None):
        """Answers requests on one connection until the client closes it."""
        while True:
            head = first or _read_head(rfile)
            first = None
            if head is None:
                return
            (method, target, *_), headers = head
            if host is None:      # absolute form through the proxy
                parts = urlsplit(target)
                req_host = parts.netloc
                path = parts.path + (f"?{parts.query}" if parts.query else "")
            else:
                req_host, path = host, target
            request = Request(scheme, req_host, path, headers, via, conn)
            with self._lock:
                self.requests.append(request)
            answer = self.answers.get(request.url, Answer(404, b"not found\n"))
            if callable(answer):
                answer = answer(request)
            if isinstance(answer, bytes):
                answer = Answer(body=answer)
            if answer.stall == "head":
                self._hold(sock)
                return
            if answer.stream is not None:
                self._stream(sock, answer)
                return
            sent = self._send(sock, answer, method)
            if answer.reset:
                _reset(sock)
                return
            if answer.stall:
                self._hold(sock)
                return
            if not sent:
                return
            if (request.header("Connection") or "").lower() == "close":
                return

    def _hold(self, sock):
        """Keeps `sock` open and silent until the peer leaves or the service
        closes."""
        while not self.closed.wait(0.2):
            readable, _, _ = select.select([sock], [], [], 0)
            if readable:
                try:
                    if not sock.recv(65536):
                        return
                except (OSError, ssl.SSLError):
                    return

    def _stream(self, sock, answer):
        """Sends a streamed answer; the connection ends with it."""
        head = [f"HTTP/1.1 {answer.status} "
                f"{http.HTTPStatus(answer.status).phrase}"]
        head += [f"{k}: {v}" for k, v in answer.headers]
        if answer.gzip:
            head.append("Content-Encoding: gzip")
        if answer.chunked:
            head.append("Transfer-Encoding: chunked")
        else:
            head.append("Connection: close")
        packer = zlib.compressobj(wbits=31) if answer.gzip else None
        try:
            sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
            for chunk in answer.stream:
                if self.closed.is_set():
                    return
                if packer:
                    chunk = packer.compress(chunk) + packer.flush(
                        zlib.Z_SYNC_FLUSH)
                if not chunk:
                    continue    # an empty chunk would end the body
                if answer.chunked:
                    chunk = b"%x\r\n%s\r\n" % (len(chunk), chunk)
                sock.sendall(chunk)
            if answer.truncate:
                sock.sendall(b"%x\r\n" % answer.truncate)
                return
            if answer.stall:
                self._hold(sock)
                return
            tail = packer.flush() if packer else b""
            if answer.chunked:
                tail = (b"%x\r\n%s\r\n" % (len(tail), tail) if tail
                        else b"") + b"0\r\n\r\n"
            sock.sendall(tail)
        except OSError:
            pass

    @staticmethod
    def _send(sock, answer, method):
        body = gzip.compress(answer.body) if answer.gzip else answer.body
        head = [f"HTTP/1.1 {answer.status} "
                f"{http.HTTPStatus(answer.status).phrase}"]
        head += [f"{k}: {v}" for k, v in answer.headers]
        if answer.gzip:
            head.append("Content-Encoding: gzip")
        if answer.status not in (204, 304):
            head.append(f"Content-Length: {len(body) + answer.truncate}")
        else:
            body = b""
        data = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1")
        if method != "HEAD":
            data += body
        try:
            sock.sendall(data)
        except OSError:
            return False
        return answer.truncate == 0


# ---------------------------------------------------------------- listings

def release(tag, assets=(), prerelease=False):
    """One element of a listing; assets are (name, download address)."""
    return {"tag_name": tag, "prerelease": prerelease,
            "assets": [{"name": n, "browser_download_url": u}
                       for n, u in assets]}


def start(listing, assets=None, ca=None):
    """Starts the whole stand-in: `listing` (a list of releases, or JSON
    bytes) answered at the launcher's listing address, `assets` {url: body}.
    Returns (service, env): keep the service until done, then close() it;
    give `env` to the launcher on top of its environment."""
    service = Service(ca)
    body = listing if isinstance(listing, bytes) else json.dumps(
        listing).encode()
    service.answer(LISTING_URL, body)
    for url, content in (assets or {}).items():
        service.answer(url, content)
    return service, service.env()


def main(argv):
    if not argv or argv[0] in ("-h", "--help"):
        print("usage: standin.py LISTING.json [URL=FILE ...]", file=sys.stderr)
        return 2
    assets = {}
    for arg in argv[1:]:
        url, _, path = arg.partition("=")
        assets[url] = Path(path).read_bytes()
    service, env = start(Path(argv[0]).read_bytes(), assets)
    for key, value in env.items():
        print(f"export {key}={value}", flush=True)
    # Ending by SIGTERM too runs the clean-up of the CA folder.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        threading.Event().wait()
    except (KeyboardInterrupt, SystemExit):
        pass
    service.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
