"""A raw HTTP server on 127.0.0.1 that serves a skill normally except for one request, which it
answers in a hostile way: never, half, a byte at a time, or with framing that never ends.

It speaks for both remote sources at once: the repository contents API and raw files of a
GitHub host, and the lookup, scan and download routes of a ClawHub registry. A test names the
request kind to stall (`phase`) and how (`shape`); every other request gets a normal answer.
"""

from __future__ import annotations

import io
import json
import socket
import threading
import time
import zipfile

SKILL = "---\nname: demo\ndescription: A test skill named demo.\n---\n\n# demo\n"

# The request kinds of both sources, in the order a fetch makes them.
GITHUB_PHASES = ["preflight", "listing", "file", "error body", "redirect body"]
CLAWHUB_PHASES = ["lookup", "scan", "archive", "error body", "redirect body"]

# What the stalled request gets.
SHAPES = [
    "silent",  # the request is read, nothing is ever sent
    "head only",  # a 200 head announcing a body, then nothing
    "dripped body",  # the body a byte every 20 ms
    "endless continue",  # an interim 100 answer every 20 ms, never a final one
    "dripped headers",  # header lines a byte every 5 ms, without end
    "endless trailers",  # a chunked body's trailer lines, one every 5 ms, without end
    "dripped chunk sizes",  # chunk-size lines a byte at a time
]

# Framing sent as fast as the client reads it, never ending (no cancel needed to see the bound).
FLOODS = ["continue flood", "header flood", "trailer flood"]

# The normal answer, half a second late.
LATE = "late"


def _zip() -> bytes:
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as zf:
        zf.writestr("SKILL.md", SKILL)
    return buf.getvalue()


class StallingServer:
    """`base`, when given, is the origin the answers name instead of the server's own: the files'
    download URLs, and the target of a redirect sent to the first request when `redirect` is set."""

    def __init__(self, phase: str | None = None, shape: str = "silent", base: str | None = None,
                 redirect: bool = False):
        self.phase, self.shape = phase, shape
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.base = base or self.url
        self.redirect = redirect
        self.stalled = threading.Event()  # set once the stalled request has arrived
        self.hung_up = threading.Event()  # set once the client of the stalled request hung up
        self.stopping = threading.Event()
        self.connections: list[socket.socket] = []
        self.listings = 0
        self.requests = 0
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    # ------------------------------------------------------------ lifecycle
    def stop(self):
        self.stopping.set()
        # Shut down first: the accept thread wakes and ends, and never takes a
        # descriptor number the close frees (another server's, soon).
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        with self._lock:
            for conn in self.connections:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                conn.close()

    def _serve(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self._lock:
                self.connections.append(conn)
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    # ------------------------------------------------------------ requests
    def _handle(self, conn: socket.socket):
        stalling = False
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                piece = conn.recv(4096)
                if not piece:
                    return
                head += piece
            path = head.split(b" ", 2)[1].decode()
            with self._lock:
                self.requests += 1
                first = self.requests == 1
            kind = self._kind(path)
            # An error or redirect body is that of the first request (the preflight's or the lookup's).
            stalling = kind == self.phase or (self.phase in ("error body", "redirect body") and first)
            if self.redirect and first:
                conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: %s%s\r\nContent-Length: 0\r\n"
                             b"Connection: close\r\n\r\n" % (self.base.encode(), path.encode()))
                conn.shutdown(socket.SHUT_WR)
            elif stalling:
                self.stalled.set()
                self._stall(conn, path)
                self._wait_hang_up(conn)
            else:
                self._answer(conn, path)
        except OSError:
            if stalling:
                self.hung_up.set()

    def _kind(self, path: str) -> str:
        if path.startswith("/raw/"):
            return "file"
        if path.startswith("/repos/"):
            with self._lock:
                self.listings += 1
                return "preflight" if self.listings == 1 else "listing"
        if path.startswith("/api/v1/download"):
            return "archive"
        if path.endswith("/scan"):
            return "scan"
        return "lookup"

    def _answer(self, conn, path):
        kind = self._kind_answer(path)
        body = json.dumps(kind).encode() if not isinstance(kind, bytes) else kind
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
        conn.shutdown(socket.SHUT_WR)

    def _kind_answer(self, path):
        if path.startswith("/raw/"):
            return SKILL.encode()
        if path.startswith("/repos/"):
            return [{"type": "file", "name": "SKILL.md", "path": "demo/SKILL.md", "size": len(SKILL),
                     "download_url": f"{self.base}/raw/SKILL.md"}]
        if path.startswith("/api/v1/download"):
            return _zip()
        if path.endswith("/scan"):
            return {"security": {"status": "clean"}}
        return {"skill": {"slug": "demo"}}

    def _drip(self, conn, data: bytes, every: float, forever: bool = False):
        while not self.stopping.is_set():
            for i in range(len(data)):
                conn.sendall(data[i:i + 1])
                time.sleep(every)
            if not forever:
                return

    def _stall(self, conn, path):
        if self.phase == "error body":
            conn.sendall(b"HTTP/1.1 500 Oops\r\nContent-Length: 60000\r\n\r\n")
            return self._drip(conn, b'{"message": "' + b"x" * 59000, 0.02)
        if self.phase == "redirect body":
            conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 60000\r\n\r\n")
            return self._drip(conn, b"x" * 60000, 0.02)
        shape = self.shape
        if shape == "silent":
            return
        if shape == LATE:
            if not self.stopping.wait(0.5):
                self._answer(conn, path)
            return
        if shape == "head only":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")
        elif shape == "dripped body":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n")
            self._drip(conn, b"x" * 2_000_000, 0.02)
        elif shape == "endless continue":
            self._drip_lines(conn, b"HTTP/1.1 100 Continue\r\n\r\n", 0.02)
        elif shape == "dripped headers":
            conn.sendall(b"HTTP/1.1 200 OK\r\n")
            self._drip(conn, b"X-Filler: abcdefgh\r\n", 0.005, forever=True)
        elif shape == "endless trailers":
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n")
            self._drip_lines(conn, b"X-Trailer: v\r\n", 0.005)
        elif shape == "continue flood":
            self._drip_lines(conn, b"HTTP/1.1 100 Continue\r\n\r\n", 0)
        elif shape == "header flood":
            conn.sendall(b"HTTP/1.1 200 OK\r\n")
            self._drip_lines(conn, b"X-Filler: " + b"f" * 60000 + b"\r\n", 0)
        elif shape == "trailer flood":
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n")
            self._drip_lines(conn, b"X-Trailer: v\r\n", 0)
        elif shape == "dripped chunk sizes":
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
            self._drip(conn, b"000000001\r\nx\r\n", 0.005, forever=True)

    def _drip_lines(self, conn, line, every):
        while not self.stopping.is_set():
            conn.sendall(line)
            if every:
                time.sleep(every)

    def _wait_hang_up(self, conn):
        conn.settimeout(0.05)
        while not self.stopping.is_set():
            try:
                if conn.recv(1) == b"":
                    self.hung_up.set()
                    return
            except TimeoutError:
                continue
            except OSError:
                self.hung_up.set()
                return


class StallingResolver:
    """A stand-in for `socket.getaddrinfo`. A name in `stalled` gets no answer (until `release`,
    after which it fails as an unknown name); one in `late` is answered after `pause` seconds;
    any other name ending in ".test" is 127.0.0.1; anything else is looked up as usual."""

    def __init__(self, stalled=(), late=(), pause=0.5):
        self.stalled, self.late, self.pause = set(stalled), set(late), pause
        self.real = socket.getaddrinfo
        self.asked = threading.Event()  # set once a stalled or late name was asked for
        self.waiting = 0  # lookups of stalled names under way
        self._released = threading.Event()
        self._lock = threading.Lock()

    def __call__(self, host, port, family=0, type=0, proto=0, flags=0):
        if host in self.stalled:
            with self._lock:
                self.waiting += 1
            self.asked.set()
            self._released.wait()
            raise socket.gaierror(socket.EAI_NONAME, "Name or service not known")
        if host in self.late:
            self.asked.set()
            time.sleep(self.pause)
        if isinstance(host, str) and host.endswith(".test"):
            host = "127.0.0.1"
        return self.real(host, port, family, type, proto, flags)

    def release(self):
        self._released.set()
