"""Hostile connections for bench_hostile: IDLE connections that never send a byte, SLOW connections
that send a request line and then one header byte every few seconds and never end the header, and
HANDSHAKES connections that open new sealed sessions with the gateway as fast as they can (a
handshake each, one after the other on a kept connection). Idle and slow ones come from loopback
source addresses among a few hundred (127.1.x.y for idle ones, 127.2.x.y for slow ones), or all from
--source; handshakes from --source (default 127.3.0.1). A connection the server closes is opened
again RECONNECT seconds later, as a persistent attacker would.

  hostile_clients.py HOST PORT REPORT [--idle N] [--slow N] [--every SECONDS] [--addresses N]
                     [--source ADDRESS] [--reconnect SECONDS] [--handshakes N]

Prints "ready" once every connection has been opened at least once, then one line a second
("open idle N slow M"); on SIGTERM writes a JSON summary to REPORT and exits."""
import argparse
import errno
import json
import os
import selectors
import signal
import socket
import threading
import time

parser = argparse.ArgumentParser()
parser.add_argument("host")
parser.add_argument("port", type=int)
parser.add_argument("report")
parser.add_argument("--idle", type=int, default=0)
parser.add_argument("--slow", type=int, default=0)
parser.add_argument("--every", type=float, default=5)
parser.add_argument("--addresses", type=int, default=250)
parser.add_argument("--source", default="")
parser.add_argument("--reconnect", type=float, default=5)
parser.add_argument("--handshakes", type=int, default=0)
args = parser.parse_args()
host, port, report_path = args.host, args.port, args.report
want_idle, want_slow, line_every = args.idle, args.slow, args.every
addresses, reconnect = args.addresses, args.reconnect

sel = selectors.DefaultSelector()
stopping = False
counts = {"connects": 0, "connect_failures": 0, "closed_by_server": {"idle": 0, "slow": 0},
          "answers": {}, "lifetimes": {"idle": [], "slow": []}, "open_peak": {"idle": 0, "slow": 0},
          "handshakes": {}}
counts_lock = threading.Lock()


def source(kind, i):
    if args.source:
        return (args.source, 0)
    k = i % addresses
    return (f"127.{1 if kind == 'idle' else 2}.{k // 250}.{k % 250 + 1}", 0)


def handshaker():
    """New sealed sessions one after the other on a kept connection, reconnecting when it is closed."""
    request = (f"POST /$rdgate HTTP/1.1\r\nHost: {host}\r\nX-Konvero-Key: {os.urandom(32).hex()}\r\n"
               "Content-Length: 0\r\n\r\n").encode()
    while not stopping:
        try:
            s = socket.create_connection((host, port), timeout=5, source_address=(args.source or "127.3.0.1", 0))
        except OSError:
            with counts_lock:
                counts["connect_failures"] += 1
            time.sleep(0.1)
            continue
        buffered = b""
        try:
            while not stopping:
                s.sendall(request)
                while b"\r\n\r\n" not in buffered:
                    data = s.recv(65536)
                    if not data:
                        raise OSError("closed")
                    buffered += data
                head, _, buffered = buffered.partition(b"\r\n\r\n")
                status = head.split(b" ", 2)[1].decode(errors="replace")
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                while len(buffered) < length:
                    data = s.recv(65536)
                    if not data:
                        raise OSError("closed")
                    buffered += data
                buffered = buffered[length:]
                with counts_lock:
                    counts["handshakes"][status] = counts["handshakes"].get(status, 0) + 1
        except OSError:
            pass
        finally:
            s.close()


class Conn:
    def __init__(self, kind, index):
        self.kind, self.index = kind, index
        self.sock = None
        self.connected = False
        self.opened_at = 0.0
        self.next_line = 0.0
        self.lines = 0
        self.retry_at = 0.0
        self.head = b""

    def open(self, now):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.bind(source(self.kind, self.index))
            err = s.connect_ex((host, port))
        except OSError as e:
            err = e.errno
        if err not in (0, errno.EINPROGRESS):
            s.close()
            counts["connect_failures"] += 1
            self.retry_at = now + reconnect
            return
        self.sock = s
        self.connected = False
        self.opened_at = now
        self.head = b""
        sel.register(s, selectors.EVENT_WRITE | selectors.EVENT_READ, self)

    def lost(self, now, by_server):
        if self.sock is None:
            return
        sel.unregister(self.sock)
        self.sock.close()
        self.sock = None
        if by_server and self.connected:
            counts["closed_by_server"][self.kind] += 1
            counts["lifetimes"][self.kind].append(round(now - self.opened_at, 3))
            if self.head.startswith(b"HTTP/"):
                status = self.head.split(b" ")[1].decode(errors="replace") if b" " in self.head else "?"
                counts["answers"][status] = counts["answers"].get(status, 0) + 1
        elif not self.connected:
            counts["connect_failures"] += 1
        self.retry_at = now + reconnect

    def event(self, mask, now):
        if not self.connected:
            if self.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                self.lost(now, False)
                return
            self.connected = True
            counts["connects"] += 1
            sel.modify(self.sock, selectors.EVENT_READ, self)
            if self.kind == "slow":
                self.send(b"GET / HTTP/1.1\r\n", now)
                self.next_line = now + line_every
            return
        try:
            data = self.sock.recv(4096)
        except OSError:
            data = b""
        if not data:
            self.lost(now, True)
        elif len(self.head) < 64:
            self.head += data[:64]

    def send(self, data, now):
        try:
            self.sock.send(data)
        except OSError:
            self.lost(now, True)

    def tick(self, now):
        if self.sock is None:
            if now >= self.retry_at and not stopping:
                self.open(now)
        elif self.kind == "slow" and self.connected and now >= self.next_line:
            self.lines += 1
            self.send(b"X", now)
            self.next_line = now + line_every


def stop(*_):
    global stopping
    stopping = True


signal.signal(signal.SIGTERM, stop)
signal.signal(signal.SIGINT, stop)
conns = [Conn("idle", i) for i in range(want_idle)] + [Conn("slow", i) for i in range(want_slow)]
handshakers = [threading.Thread(target=handshaker, daemon=True) for _ in range(args.handshakes)]
for t in handshakers:
    t.start()
start = time.monotonic()
opened = 0
ready = False
last_report = start
while not stopping:
    now = time.monotonic()
    # Open at most 200 new connections per 0.1 s, so the listen queue is not what refuses them.
    budget = 200
    for c in conns[:opened]:
        c.tick(now)
    while opened < len(conns) and budget > 0:
        conns[opened].open(now)
        opened += 1
        budget -= 1
    for key, mask in sel.select(timeout=0.1):
        key.data.event(mask, time.monotonic())
    now = time.monotonic()
    if not ready and opened == len(conns) and all(c.sock is None or c.connected for c in conns):
        ready = True
        print("ready", flush=True)
    if now - last_report >= 1:
        last_report = now
        n = {k: sum(1 for c in conns if c.kind == k and c.sock is not None and c.connected) for k in ("idle", "slow")}
        for k in n:
            counts["open_peak"][k] = max(counts["open_peak"][k], n[k])
        print(f"{now:.3f} open idle {n['idle']} slow {n['slow']}", flush=True)

for t in handshakers:
    t.join(timeout=10)
now = time.monotonic()
counts["open_at_end"] = {k: sum(1 for c in conns if c.kind == k and c.sock is not None and c.connected)
                         for k in ("idle", "slow")}
counts["open_ages"] = {k: [round(now - c.opened_at, 3) for c in conns if c.kind == k and c.sock is not None and c.connected]
                       for k in ("idle", "slow")}
for c in conns:
    if c.sock is not None:
        c.sock.close()
with open(report_path, "w") as f:
    json.dump(counts, f)
