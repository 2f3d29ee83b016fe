#!/usr/bin/python3
"""A websocket test server on loopback for the websocket client's tests.

Listens on 127.0.0.1 at a free port and prints "ws_server on 127.0.0.1:PORT"
once ready. The request path picks what it does:

  /echo/N       sends an N-byte text greeting ("x" * N, none for 0), then
                echoes every message back as it came
  /ping         pings with 01 02 03 04, and once the pong came sends the text
                "pong ok" (a bad pong makes the library close the connection)
  /fragments    sends the text "abcdef" as three frames "ab", "cd", "ef",
                then echoes like /echo
  /close        sends "bye" and then a close frame (code 1000), waits for the echo
  /big/N        sends one binary message of N bytes, byte i = i * 7 % 251,
                then "done" once the client's reply to it arrived
  /stream/N/S   sends N binary messages of S bytes each (byte i of message k
                = (i + k) % 256) as fast as the client takes them
  /report/P     sends, as text, the close code the last client of path /P
                closed with ("none" when it has not closed)
  /stats        answers "ok"; prints nothing

It accepts the subprotocol "chat" when the client offers it.

Needs Debian's python3-websockets (10.x). Runs until killed.
"""
import asyncio
import sys

import websockets

from parent_watch import watch_parent


def pattern(n):
    return bytes((i * 7) % 251 for i in range(n))


CLOSES = {}


async def handler(ws, path):
    parts = path.strip("/").split("/")
    what = parts[0]
    arg = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
    try:
        if what == "report":
            await ws.send(str(CLOSES.get("/" + "/".join(parts[1:]), "none")))
            async for _ in ws:
                pass
            return
        if what == "stream":
            size = int(parts[2])
            for k in range(arg):
                await ws.send(bytes((i + k) % 256 for i in range(size)))
            async for _ in ws:
                pass
            return
        if what == "echo":
            if arg:
                await ws.send("x" * arg)
            async for msg in ws:
                await ws.send(msg)
        elif what == "ping":
            waiter = await ws.ping(b"\x01\x02\x03\x04")
            await asyncio.wait_for(waiter, 10)
            await ws.send("pong ok")
            async for _ in ws:
                pass
        elif what == "fragments":
            await ws.send(["ab", "cd", "ef"])
            async for msg in ws:
                await ws.send(msg)
        elif what == "close":
            await ws.send("bye")
            await ws.close(1000, "")
        elif what == "big":
            await ws.send(pattern(arg))
            await ws.recv()
            await ws.send("done")
            async for _ in ws:
                pass
        else:
            await ws.send("ok")
    except websockets.ConnectionClosed:
        pass
    finally:
        if what != "report":
            CLOSES[path] = ws.close_code


async def main():
    # No size limit: the client's replies may form long messages.
    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None, ping_interval=None,
                                subprotocols=["chat"]) as server:
        port = server.sockets[0].getsockname()[1]
        watch_parent()
        print(f"ws_server on 127.0.0.1:{port}", flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
