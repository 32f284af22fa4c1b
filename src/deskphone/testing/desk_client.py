#!/usr/bin/python3
"""A browser's WebSocket connection to the desk phone, made with the Python websockets library:
a peer that shares no code with the server. Prints every text message it receives as one line
("< " and the text), and "closed" at the end.

  desk_client.py URL [--header NAME:VALUE]... STEP...

Steps, in order:
  recv:N       receive N messages
  until:TEXT   receive until a message contains TEXT
  send:JSON    send a text message
"""

import asyncio
import sys

import websockets

LIMIT = 60  # seconds; only ends a test that has already failed


def say(*parts):
    print(*parts, flush=True)


async def receive(ws):
    got = await asyncio.wait_for(ws.recv(), LIMIT)
    if isinstance(got, str):
        say("<", got)
    return got


async def session(url, headers, steps):
    async with websockets.connect(url, extra_headers=headers, compression=None, max_size=None,
                                  open_timeout=LIMIT, close_timeout=LIMIT) as ws:
        for step in steps:
            kind, _, arg = step.partition(":")
            if kind == "recv":
                for _ in range(int(arg)):
                    await receive(ws)
            elif kind == "until":
                while True:
                    got = await receive(ws)
                    if isinstance(got, str) and arg in got:
                        break
            elif kind == "send":
                await ws.send(arg)
    say("closed")


def main():
    args = sys.argv[1:]
    url = args.pop(0)
    headers = []
    while args and args[0] == "--header":
        args.pop(0)
        name, _, value = args.pop(0).partition(":")
        headers.append((name, value))
    asyncio.run(session(url, headers, args))


main()
