"""nginx as a TLS server with HTTP/2 for several host names at once, each with
a leaf certificate of the run's CA (chosen by SNI), serving files from one
folder and gzip-encoding JSON and text for clients that ask. Its access log
records, per request: host, method, path, protocol, status and content
encoding."""

import itertools
import os
import socket
import subprocess
import time
from pathlib import Path

ACCESS_FORMAT = ("'$host $request_method $uri $server_protocol $status "
                 "$sent_http_content_encoding'")


class NginxSites:
    """Serves `files` {path: bytes} for `hosts` on 127.0.0.1:`port` (0: a
    free port) from `folder`. A path without a suffix is served as JSON.
    Use as a context manager; `requests()` reads the access log."""

    def __init__(self, folder: Path, ca, hosts, files, port=0):
        self.folder = folder
        self.port = port or free_port()
        self.log = folder / "access.log"
        docs = folder / "docs"
        for path, body in files.items():
            target = docs / path.lstrip("/")
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(body)
        servers = []
        for host in hosts:
            cert, key = ca.leaf(host)
            servers.append(f"""
  server {{
    listen 127.0.0.1:{self.port} ssl http2;
    server_name {host};
    ssl_certificate {cert};
    ssl_certificate_key {key};
    root {docs};
    default_type application/json;
  }}""")
        temp = "\n".join(f"  {kind}_temp_path {folder}/{kind};" for kind in (
            "client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        self.conf = folder / "nginx.conf"
        # As root, nginx's workers would run as another user, who cannot
        # read pytest's folders.
        user = "user root;" if os.geteuid() == 0 else ""
        self.conf.write_text(f"""
{user}
pid {folder}/nginx.pid;
error_log {folder}/error.log;
events {{}}
http {{
{temp}
  types {{ text/plain md5; }}
  log_format sites {ACCESS_FORMAT};
  access_log {self.log} sites;
  gzip on;
  gzip_types application/json text/plain;
  gzip_min_length 1;
{"".join(servers)}
}}
""")
        self.proc = None

    def __enter__(self):
        self.proc = subprocess.Popen(
            ["/usr/sbin/nginx", "-p", str(self.folder), "-c", str(self.conf),
             "-e", str(self.folder / "error.log"), "-g", "daemon off;"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return self
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.__exit__()
                    raise RuntimeError("nginx did not start: "
                                       + self.proc.stderr.read().decode())
                time.sleep(0.05)

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(timeout=10)

    def requests(self):
        """The access log's lines, split into their fields."""
        if not self.log.exists():
            return []
        return [line.split() for line in self.log.read_text().splitlines()]


_ports_taken = itertools.count()
PORTS_PER_WORKER = 200


def free_port():
    """A port for a server that binds it itself (nginx). A port the kernel
    hands out and we let go again could go to another test's server or
    connection before nginx binds it, when tests run side by side in one
    network namespace; so the port comes from below the kernel's own range,
    from a block of its own for each xdist worker."""
    low = int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text()
              .split()[0])
    worker = os.environ.get("PYTEST_XDIST_WORKER", "gw0")
    first = 20000 + int(worker.removeprefix("gw")) * PORTS_PER_WORKER
    for _ in range(PORTS_PER_WORKER):
        port = first + next(_ports_taken) % PORTS_PER_WORKER
        if port >= low:
            break
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue        # something outside this run has it
            return port
    # An unusual port range: whatever the kernel gives.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
