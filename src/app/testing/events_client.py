#!/usr/bin/python3
"""An event stream read by Python's own HTTP client, for the application's tests: the
administrator's, or with PATH and COOKIE (the cookie's name) another one, such as an operator's.
Prints one line per step and flushes it, so the test can follow along:

  read PORT SESSION [PATH COOKIE]  "STATUS TYPE CACHE", then "NAME DATA" for the first two
                                   events, then closes the connection without a word and
                                   prints "closed"
  wait PORT SESSION [PATH COOKIE]  the same head line and "NAME DATA" for each event until the
                                   server ends the stream, then "end"

Every event must be exactly "event: NAME\\ndata: DATA\\n\\n"; anything else prints "bad ..."
and fails.
"""

import http.client
import re
import sys

LIMIT = 120  # seconds; only ends a test that has already failed
FRAME = re.compile(r"event: ([a-z]+)\ndata: ([^\n]*)\Z")


def say(*parts):
    print(*parts, flush=True)


def frames(resp):
    buf = b""
    while True:
        chunk = resp.read1(65536)
        if not chunk:
            return
        buf += chunk
        while b"\n\n" in buf:
            raw, buf = buf.split(b"\n\n", 1)
            m = FRAME.match(raw.decode())
            if not m:
                say("bad", repr(raw))
                sys.exit(1)
            yield m.group(1), m.group(2)


def main():
    mode, port, session = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    path, cookie = (sys.argv[4], sys.argv[5]) if len(sys.argv) > 5 else ("/api/events", "orbalt_session")
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=LIMIT)
    conn.request("GET", path, headers={"Cookie": cookie + "=" + session})
    resp = conn.getresponse()
    say(resp.status, resp.getheader("Content-Type"), resp.getheader("Cache-Control"))
    seen = 0
    for name, data in frames(resp):
        say(name, data)
        seen += 1
        if mode == "read" and seen == 2:
            resp.close()
            conn.close()
            say("closed")
            return
    say("end")


main()
