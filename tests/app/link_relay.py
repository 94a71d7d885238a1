#!/usr/bin/env python3
"""A TCP relay on loopback for end-to-end tests of a participant's lost connection.

Usage: link_relay.py TARGET_PORT PORT_FILE CUT_SECONDS

Carries every connection made to its port (written to PORT_FILE once it listens) to TARGET_PORT
on 127.0.0.1. On SIGUSR1 it drops the link: every connection it carries is reset, and new connects
are refused for CUT_SECONDS; then it listens on the same port again. It prints "cut" when the link
drops and "back" when it listens again, each with the time (CLOCK_MONOTONIC seconds).
"""
import os
import selectors
import signal
import socket
import struct
import sys
import time

target_port = int(sys.argv[1])
port_file = sys.argv[2]
cut_seconds = float(sys.argv[3])

selector = selectors.DefaultSelector()
pairs = {}  # socket -> its peer
pending = {}  # socket -> bytes waiting to be written to it
draining = set()  # sockets whose peer ended: closed once what waits for them is written
cut_requested = False
listener = None
port = 0
reopen_at = None


def say(word):
    print(f"{word} {time.monotonic():.3f}", flush=True)


def listen():
    global listener, port
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(64)
    listener.setblocking(False)
    port = listener.getsockname()[1]
    selector.register(listener, selectors.EVENT_READ)


def close(sock, reset=False):
    if sock not in pairs:
        return
    peer = pairs.pop(sock)
    pending.pop(sock, None)
    draining.discard(sock)
    try:
        selector.unregister(sock)
    except (KeyError, ValueError):
        pass
    if reset:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()
    close(peer, reset)


def watch(sock):
    events = selectors.EVENT_READ | (selectors.EVENT_WRITE if pending.get(sock) else 0)
    try:
        selector.modify(sock, events)
    except (KeyError, ValueError):
        pending.pop(sock, None)  # a side that ended takes nothing more


def on_cut(signum, frame):
    global cut_requested
    cut_requested = True


signal.signal(signal.SIGUSR1, on_cut)
listen()
with open(port_file + ".new", "w") as f:
    f.write(f"{port}\n")
os.rename(port_file + ".new", port_file)

while True:
    if cut_requested:
        cut_requested = False
        for sock in list(pairs):
            close(sock, reset=True)
        if listener is not None:
            selector.unregister(listener)
            listener.close()
            listener = None
        reopen_at = time.monotonic() + cut_seconds
        say("cut")
    if reopen_at is not None and time.monotonic() >= reopen_at:
        reopen_at = None
        listen()
        say("back")
    for key, events in selector.select(timeout=0.05):
        sock = key.fileobj
        if sock is listener:
            try:
                client, _ = listener.accept()
            except OSError:
                continue
            server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                server.connect(("127.0.0.1", target_port))
            except OSError:
                client.close()
                server.close()
                continue
            for s in (client, server):
                s.setblocking(False)
                selector.register(s, selectors.EVENT_READ)
            pairs[client], pairs[server] = server, client
            continue
        if sock not in pairs:
            continue
        if events & selectors.EVENT_WRITE and pending.get(sock):
            try:
                sent = sock.send(pending[sock])
                pending[sock] = pending[sock][sent:]
            except OSError:
                close(sock)
                continue
            if sock in draining and not pending[sock]:
                close(sock)
                continue
            watch(sock)
        if events & selectors.EVENT_READ:
            try:
                data = sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                peer = pairs[sock]
                if pending.get(peer):
                    # What the ending side sent reaches its peer first.
                    draining.add(peer)
                    selector.unregister(sock)
                    continue
                close(sock)
                continue
            peer = pairs[sock]
            pending[peer] = pending.get(peer, b"") + data
            watch(peer)
