#!/usr/bin/python3
"""A websocket server on loopback that breaks the protocol on purpose.

Plain sockets, no library: it reads the upgrade request, answers 101 and
then sends what the request path asks for. Prints
"ws_rogue on 127.0.0.1:PORT" once ready; serves each connection in a thread
and runs until killed.

  /masked        a text frame with the mask bit set
  /reserved      a text frame with a reserved bit set
  /continuation  a continuation frame with no message in progress
  /text-in-text  a text frame without FIN, then another text frame
  /long-control  a ping of 126 bytes
  /huge          a binary frame whose 64-bit length is 0xFFFFFFFF
  /bad-opcode    a frame with opcode 3
  /bad-accept    the 101 answer carries a wrong Sec-WebSocket-Accept
  /slow          a valid text frame "slow", one byte at a time
  /bad-utf8      a text frame holding C3 28 (not UTF-8)
  /split-utf8    the text "cafe" with an accented e, its two bytes split
                 over two fragments (valid)
  /cut-utf8      a text message that ends inside a character
  /fragmented-ping  a ping without FIN
  /bad-close     a close frame with code 1005 (never sent on the wire)
  /extension     the 101 answer selects an extension nobody offered
  /subprotocol   the 101 answer selects a subprotocol nobody offered
  /report/P      a text frame naming the close code that the last client of
                 path /P sent ("none" when it sent no close frame)
"""
import base64
import hashlib
import socket
import sys
import threading
import time

from parent_watch import watch_parent

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

FRAMES = {
    "/masked": bytes([0x81, 0x84, 1, 2, 3, 4]) + bytes(c ^ k for c, k in zip(b"oops", [1, 2, 3, 4])),
    "/reserved": bytes([0xC1, 0x02]) + b"hi",
    "/continuation": bytes([0x80, 0x02]) + b"hi",
    "/text-in-text": bytes([0x01, 0x02]) + b"ab" + bytes([0x81, 0x02]) + b"cd",
    "/long-control": bytes([0x89, 126, 0, 126]) + b"p" * 126,
    "/huge": bytes([0x82, 127, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF]),
    "/bad-opcode": bytes([0x83, 0x00]),
    "/bad-accept": b"",
    "/slow": bytes([0x81, 0x04]) + b"slow",
    "/bad-utf8": bytes([0x81, 0x02, 0xC3, 0x28]),
    "/split-utf8": bytes([0x01, 0x04]) + b"caf\xc3" + bytes([0x80, 0x01, 0xA9]),
    "/cut-utf8": bytes([0x81, 0x04]) + b"caf\xc3",
    "/fragmented-ping": bytes([0x09, 0x02]) + b"hi",
    "/bad-close": bytes([0x88, 0x02, 0x03, 0xED]),
}
EXTRA_HEADERS = {
    "/extension": "Sec-WebSocket-Extensions: permessage-deflate\r\n",
    "/subprotocol": "Sec-WebSocket-Protocol: chat\r\n",
}
CLOSES = {}


def text_frame(text):
    data = text.encode()
    return bytes([0x81, len(data)]) + data


def read_close_code(conn):
    """The code of the client's first frame when it is a close frame, else "none"."""
    data = b""
    try:
        while len(data) < 2 or len(data) < 6 + (data[1] & 0x7F):
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    if len(data) < 8 or data[0] & 0x0F != 8:
        return "none"
    key = data[2:6]
    payload = bytes(b ^ key[i % 4] for i, b in enumerate(data[6:6 + (data[1] & 0x7F)]))
    return str(int.from_bytes(payload[:2], "big")) if len(payload) >= 2 else "none"


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data and len(data) < 8192:
        chunk = conn.recv(4096)
        if not chunk:
            return None, None
        data += chunk
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    path = head[0].split(" ")[1] if len(head[0].split(" ")) > 1 else "/"
    key = ""
    for line in head[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "sec-websocket-key":
            key = value.strip()
    return path, key


def serve(conn):
    with conn:
        path, key = read_request(conn)
        if path is None:
            return
        accept = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
        if path == "/bad-accept":
            accept = base64.b64encode(hashlib.sha1(b"wrong").digest()).decode()
        conn.sendall(
            ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             f"Sec-WebSocket-Accept: {accept}\r\n{EXTRA_HEADERS.get(path, '')}\r\n").encode())
        if path.startswith("/report/"):
            conn.sendall(text_frame(CLOSES.get(path[len("/report"):], "none")))
            frame = b""
        else:
            frame = FRAMES.get(path, b"")
        if path == "/slow":
            for b in frame:
                conn.sendall(bytes([b]))
                time.sleep(0.02)
        else:
            conn.sendall(frame)
        # Keep the connection until the client gives up on it, noting the
        # close code it sends.
        conn.settimeout(30)
        CLOSES[path] = read_close_code(conn)
        try:
            while conn.recv(4096):
                pass
        except OSError:
            pass


def main():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    watch_parent()
    print(f"ws_rogue on 127.0.0.1:{srv.getsockname()[1]}", flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
