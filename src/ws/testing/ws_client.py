#!/usr/bin/python3
"""A WebSocket client made with the Python websockets library, for the server's tests: a peer
that shares no code with the server. Prints one line per step.

  ws_client.py PORT    text and binary echoes, a fragmented text, the three length forms
                       and a closing handshake
"""

import asyncio
import sys

import websockets

LIMIT = 60  # seconds; only ends a test that has already failed


def say(*parts):
    print(*parts, flush=True)


async def session(port):
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws", compression=None, max_size=None,
                                  open_timeout=LIMIT, close_timeout=LIMIT) as ws:
        await ws.send("hello")
        say("text", await asyncio.wait_for(ws.recv(), LIMIT))
        data = bytes(range(256)) * 2
        await ws.send(data)
        got = await asyncio.wait_for(ws.recv(), LIMIT)
        say("binary", len(got), "same" if got == data else "different")
        await ws.send(["ab-", "cd-", "ef"])  # three fragments
        say("text", await asyncio.wait_for(ws.recv(), LIMIT))
        await ws.send("lengths")
        for _ in range(3):
            got = await asyncio.wait_for(ws.recv(), LIMIT)
            say("binary", len(got))
    say("closed")


asyncio.run(session(int(sys.argv[1])))
