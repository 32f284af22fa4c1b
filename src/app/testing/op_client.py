#!/usr/bin/python3
"""The operator workplace's softphone WebSocket, spoken by the Python websockets library for the
application's tests: a browser that shares no code with the server.

  op_client.py URL COOKIE CONTROL

Connects to URL with the cookie, then prints one line per event and flushes it:
  "text MESSAGE"    each text message received
  "binary N"        after every 25th binary message received (N in all); every binary
                    message is also appended to the file "heard.raw" beside CONTROL
  "closed"          once the server closed the connection

and carries out the lines that the test appends to the file CONTROL, in order:
  "send TEXT"       a text message
  "raw TEXT"        the same (for texts that are not JSON)
  "pcm KEY N"       N binary messages of 320 bytes of the key's DTMF tone
  "close"           closes the connection and ends
"""

import asyncio
import math
import os
import struct
import sys

import websockets

LIMIT = 120  # seconds; only ends a test that has already failed
DTMF = {"1": (697, 1209), "2": (697, 1336), "3": (697, 1477), "4": (770, 1209), "5": (770, 1336),
        "6": (770, 1477), "7": (852, 1209), "8": (852, 1336), "9": (852, 1477), "0": (941, 1336),
        "*": (941, 1209), "#": (941, 1477)}


def say(*parts):
    print(*parts, flush=True)


def tone(key, frame):
    low, high = DTMF[key]
    out = bytearray()
    for i in range(160):
        t = (frame * 160 + i) / 8000
        v = 6000 * math.sin(2 * math.pi * low * t) + 6000 * math.sin(2 * math.pi * high * t)
        out += struct.pack("<h", int(v))
    return bytes(out)


async def reader(ws, heard):
    n = 0
    try:
        async for m in ws:
            if isinstance(m, bytes):
                with open(heard, "ab") as f:
                    f.write(m)
                n += 1
                if n % 25 == 0:
                    say("binary", n)
            else:
                say("text", m)
    except websockets.ConnectionClosed:
        pass
    say("closed")


async def control(ws, path):
    done = 0
    while True:
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
        for line in lines[done:-1]:
            done += 1
            word, _, rest = line.partition(" ")
            if word in ("send", "raw"):
                await ws.send(rest)
            elif word == "pcm":
                key, count = rest.split(" ")
                for i in range(int(count)):
                    await ws.send(tone(key, i))
                    await asyncio.sleep(0.02)
            elif word == "close":
                await ws.close()
                return
        await asyncio.sleep(0.01)


async def main(url, cookie, path):
    async with websockets.connect(url, extra_headers={"Cookie": cookie}, compression=None,
                                  max_size=None, open_timeout=LIMIT, close_timeout=LIMIT,
                                  ping_interval=None) as ws:
        heard = os.path.join(os.path.dirname(path), "heard.raw")
        read = asyncio.create_task(reader(ws, heard))
        ctl = asyncio.create_task(control(ws, path))
        await asyncio.wait([read, ctl], return_when=asyncio.FIRST_COMPLETED, timeout=LIMIT * 5)
        if not read.done():
            await asyncio.wait_for(read, LIMIT)
        ctl.cancel()


asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3]))
