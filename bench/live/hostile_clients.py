"""Hostile connections for bench_hostile: IDLE connections that never send a byte and SLOW connections
that send a request's header one line every few seconds and never end it. Each comes from a
loopback source address among a few hundred (127.1.x.y for idle ones, 127.2.x.y for slow ones), so
limits per address and the total limit both meet them. A connection the server closes is opened
again RECONNECT seconds later, as a persistent attacker would.

  hostile_clients.py HOST PORT IDLE SLOW SECONDS_BETWEEN_HEADER_LINES ADDRESSES_PER_KIND RECONNECT REPORT

Prints "ready" once every connection has been opened at least once, then one line a second
("open idle N slow M"); on SIGTERM writes a JSON summary to REPORT and exits."""
import errno
import json
import selectors
import signal
import socket
import sys
import time

host, port = sys.argv[1], int(sys.argv[2])
want_idle, want_slow = int(sys.argv[3]), int(sys.argv[4])
line_every, addresses = float(sys.argv[5]), int(sys.argv[6])
reconnect, report_path = float(sys.argv[7]), sys.argv[8]

sel = selectors.DefaultSelector()
stopping = False
counts = {"connects": 0, "connect_failures": 0, "closed_by_server": {"idle": 0, "slow": 0},
          "answers": {}, "lifetimes": {"idle": [], "slow": []}, "open_peak": {"idle": 0, "slow": 0}}


def source(kind, i):
    k = i % addresses
    return (f"127.{1 if kind == 'idle' else 2}.{k // 250}.{k % 250 + 1}", 0)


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
                self.send(b"GET / HTTP/1.1\r\nHost: " + host.encode() + b"\r\n", now)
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
            self.send(f"X-Padding-{self.lines}: {'a' * 16}\r\n".encode(), now)
            self.next_line = now + line_every


def stop(*_):
    global stopping
    stopping = True


signal.signal(signal.SIGTERM, stop)
signal.signal(signal.SIGINT, stop)
conns = [Conn("idle", i) for i in range(want_idle)] + [Conn("slow", i) for i in range(want_slow)]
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
