#!/usr/bin/python3
"""Clients of the server's tests, written with Python's own HTTP client and raw sockets so that
the server is checked against a peer it does not share code with. Each mode prints one line per
step and flushes it, so the test can follow along.

  keepalive PORT             three requests on one connection (http.client)
  expect PORT length|chunked SIZE
                             a body of SIZE bytes with "Expect: 100-continue"
  stream PORT                reads server-sent events, "got N" after each
  idle PORT N                N connections that send nothing, "open" once all are connected,
                             "closed K" once the server has closed all of them (K of N)
"""

import http.client
import resource
import select
import socket
import sys
import threading
import time

LIMIT = 120  # seconds; only ends a test that has already failed


def say(*parts):
    print(*parts, flush=True)


def keepalive(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=LIMIT)
    socks = set()
    for method, path, body in (("GET", "/a", None), ("POST", "/b?x=1", b"hello"), ("GET", "/c", None)):
        conn.request(method, path, body=body)
        socks.add(id(conn.sock))
        resp = conn.getresponse()
        say(resp.status, resp.read().decode())
    say("connections", len(socks))
    conn.close()


def read_answer(s):
    """One answer by its Content-Length; then, for a refusal, the rest until the server closes."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return data, "closed"
        data += chunk
    head = data.split(b"\r\n\r\n")[0].decode()
    length = 0
    for line in head.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if name.lower() == "content-length":
            length = int(value)
    while len(data) < len(head) + 4 + length:
        chunk = s.recv(65536)
        if not chunk:
            return data, "closed"
        data += chunk
    if " 200 " in head.split("\r\n")[0]:
        return data, "kept"
    more, state = read_until_closed(s)
    return data + more, state


def read_until_closed(s):
    data = b""
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            return data, "reset"
        if not chunk:
            return data, "closed"
        data += chunk
    return data, "open"


def expect(port, mode, size):
    s = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
    head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
    if mode == "length":
        head += "Content-Length: %d\r\n\r\n" % size
        s.sendall(head.encode())
        data, state = read_answer(s)
    else:
        head += "Transfer-Encoding: chunked\r\n\r\n"
        s.sendall(head.encode())
        first = b""
        while b"\r\n\r\n" not in first:
            first += s.recv(1)
        say(first.split(b"\r\n")[0].decode())
        # The body goes out on its own thread until the server stops taking it; the answer is
        # read meanwhile.
        def send_body():
            piece = b"x" * 65536
            sent = 0
            try:
                while sent < size:
                    n = min(len(piece), size - sent)
                    s.sendall(b"%x\r\n" % n + piece[:n] + b"\r\n")
                    sent += n
                s.sendall(b"0\r\n\r\n")
            except OSError:
                pass
        t = threading.Thread(target=send_body, daemon=True)
        t.start()
        data, state = read_answer(s)
    head, _, body = data.partition(b"\r\n\r\n")
    say(head.split(b"\r\n")[0].decode())
    say(body.decode().strip())
    say(state)


def stream(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=LIMIT)
    conn.request("GET", "/events")
    resp = conn.getresponse()
    say(resp.status, resp.getheader("Transfer-Encoding"), resp.getheader("Content-Type"))
    n = 0
    while True:
        line = resp.readline()
        if not line:
            break
        line = line.decode().rstrip("\r\n")
        if line.startswith("data: "):
            n += 1
            say("got", line[len("data: "):])
    say("end", n)


def idle(port, n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    socks = [socket.create_connection(("127.0.0.1", port), timeout=LIMIT) for _ in range(n)]
    say("open")
    closed = 0
    pending = {s.fileno(): s for s in socks}
    poller = select.poll()
    for fd in pending:
        poller.register(fd, select.POLLIN | select.POLLHUP | select.POLLERR)
    deadline = time.monotonic() + LIMIT
    while pending and time.monotonic() < deadline:
        for fd, _ in poller.poll(1000):
            s = pending.pop(fd, None)
            if s is None:
                continue
            poller.unregister(fd)
            try:
                if s.recv(1) == b"":
                    closed += 1
            except ConnectionResetError:
                closed += 1
    say("closed", closed)


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "keepalive":
        keepalive(port)
    elif mode == "expect":
        expect(port, sys.argv[3], int(sys.argv[4]))
    elif mode == "stream":
        stream(port)
    elif mode == "idle":
        idle(port, int(sys.argv[3]))


if __name__ == "__main__":
    main()
