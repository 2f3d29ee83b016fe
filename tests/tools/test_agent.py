#!/usr/bin/env python3
"""wiredial-agent over loopback: each method and query in the byte forms the
HTTP client sends, pipelining, chunked answers, and the root-escape refusals.

Run by ctest with the agent's path as the only argument."""

import hashlib
import os
import socket
import subprocess
import sys
import tempfile
import unittest

AGENT = None


def client_request(method, path, host="127.0.0.1", port=80, session=None, rng=None,
                   command=None, length=None, body=b"", agent_query=None):
    """A request laid out byte for byte as wiredial's HTTP client sends it."""
    if agent_query is not None:
        line = "POST /vfsagent%s?%d HTTP/1.1\r\n" % (path, agent_query)
    else:
        line = "%s %s HTTP/1.1\r\n" % (method, path)
    if port == 80:
        line += "Host: %s\r\nUser-Agent: VORN Web Agent 3.0\r\n" % host
    else:
        line += "Host: %s:%u\r\nUser-Agent: VORN Web Client 3.0\r\n" % (host, port)
    line += "Connection: keep-alive\r\n"
    if session:
        line += "Session-Id: %s\r\n" % session
    line += "Cookie: theme=plain\r\n"
    if rng is not None:
        line += "Range: bytes=%d-%d\r\n" % rng
    if command is not None:
        line += "Exec-Command: %u\r\n" % command
    if length is not None:
        line += "Content-Length: %u\r\n" % length
    return (line + "\r\n").encode() + body


class Reader:
    """Reads answers one after the other from one connection."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _more(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        self.buf += data

    def _until(self, mark):
        while mark not in self.buf:
            self._more()
        i = self.buf.index(mark)
        out, self.buf = self.buf[:i], self.buf[i + len(mark):]
        return out

    def _exactly(self, n):
        while len(self.buf) < n:
            self._more()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def answer(self, head_only=False):
        """(status, headers with lower-case names, body, raw body framing)."""
        lines = self._until(b"\r\n\r\n").decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(": ")
            headers[name.lower()] = value
        if head_only or status == 100:
            return status, headers, b""
        if headers.get("transfer-encoding") == "chunked":
            body = b""
            while True:
                size = int(self._until(b"\r\n"), 16)
                body += self._exactly(size)
                if self._exactly(2) != b"\r\n":
                    raise AssertionError("chunk not followed by CRLF")
                if size == 0:
                    return status, headers, body
        return status, headers, self._exactly(int(headers.get("content-length", "0")))


class AgentCase(unittest.TestCase):
    extra_args = []

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.dir.name, "root")
        os.mkdir(self.root)
        with open(os.path.join(self.dir.name, "secret"), "wb") as f:
            f.write(b"outside")
        self.agent = subprocess.Popen(
            [sys.executable, AGENT, "--root", self.root, "--port", "0"] + self.extra_args,
            stdout=subprocess.PIPE, text=True)
        line = self.agent.stdout.readline()
        self.assertIn("wiredial-agent serving", line)
        self.port = int(line.rsplit(":", 1)[1])
        self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        self.reader = Reader(self.sock)

    def tearDown(self):
        self.sock.close()
        self.agent.terminate()
        self.agent.wait(timeout=10)
        self.agent.stdout.close()
        self.dir.cleanup()

    def put_file(self, name, data):
        with open(os.path.join(self.root, name), "wb") as f:
            f.write(data)

    def file(self, name):
        with open(os.path.join(self.root, name), "rb") as f:
            return f.read()

    def ask(self, *args, head_only=False, **kw):
        self.sock.sendall(client_request(*args, port=self.port, **kw))
        return self.reader.answer(head_only)


class Methods(AgentCase):
    def test_head_get_put_delete(self):
        self.put_file("a.bin", b"0123456789")
        os.utime(os.path.join(self.root, "a.bin"), (784111777, 784111777))
        status, h, _ = self.ask("HEAD", "/a.bin", head_only=True)
        self.assertEqual((status, h["content-length"], h["content-flag"], h["last-modified"]),
                         (200, "10", "16777216", "Sun, 06 Nov 1994 08:49:37 GMT"))
        os.mkdir(os.path.join(self.root, "d"))
        self.assertEqual(self.ask("HEAD", "/d", head_only=True)[1]["content-flag"], "33554432")

        status, h, body = self.ask("GET", "/a.bin", rng=(2, 5))
        self.assertEqual((status, body, h["content-range"]), (206, b"2345", "bytes 2-5/10"))
        self.assertEqual(self.ask("GET", "/a.bin", rng=(8, 99))[2], b"89")   # short at the end
        self.assertEqual(self.ask("GET", "/a.bin", rng=(10, 19))[:1], (206,))  # at the end: empty
        self.assertEqual(self.ask("GET", "/a.bin")[:3:2], (200, b"0123456789"))

        # A write at a range grows the file, never shortens it; an empty write
        # carries a one-byte range and a zero length.
        status, h, _ = self.ask("PUT", "/a.bin", rng=(12, 14), length=3, body=b"xyz")
        self.assertEqual((status, h["body-accept"]), (200, "3"))
        self.assertEqual(self.file("a.bin"), b"0123456789\0\0xyz")
        self.assertEqual(self.ask("PUT", "/a.bin", rng=(0, 0), length=0)[1]["body-accept"], "0")
        self.assertEqual(len(self.file("a.bin")), 15)
        self.assertEqual(self.ask("PUT", "/new.bin", rng=(0, 1), length=2, body=b"hi")[0], 200)
        self.assertEqual(self.file("new.bin"), b"hi")

        self.assertEqual(self.ask("DELETE", "/new.bin")[0], 200)
        self.assertFalse(os.path.exists(os.path.join(self.root, "new.bin")))
        os.symlink("a.bin", os.path.join(self.root, "alias"))   # the link goes, not its file
        self.assertEqual(self.ask("DELETE", "/alias")[0], 200)
        self.assertEqual(sorted(os.listdir(self.root)), ["a.bin", "d"])
        self.put_file("d/inner", b"")
        self.assertEqual(self.ask("DELETE", "/d")[1].get("exec-result"), "-33")

    def test_commands(self):
        self.put_file("f", b"file data")
        body = b"some input"
        cases = [  # command, body, status, answer body, Exec-Result
            (1, body, 200, body, None),
            (2, body, 200, hashlib.sha256(body).hexdigest().encode(), None),
            (3, b"", 200, hashlib.sha256(b"file data").hexdigest().encode(), None),
            (4, b"-39", 200, b"", "-39"),
            (77, body, 400, b"", "-56"),
        ]
        for command, data, status, answer, result in cases:
            with self.subTest(command=command):
                got = self.ask("POST", "/f", command=command, length=len(data), body=data)
                self.assertEqual((got[0], got[2], got[1].get("exec-result")), (status, answer, result))

    def test_agent_queries(self):
        self.put_file("f", b"0123456789")
        status, _, body = self.ask(None, "/f", agent_query=9, rng=(4096, 4096), length=0)
        self.assertEqual((status, body), (200, b"4096"))
        self.assertEqual(len(self.file("f")), 4096)
        self.assertEqual(self.ask(None, "/f", agent_query=9, rng=(3, 3), length=0)[2], b"3")
        self.assertEqual(self.ask(None, "/made", agent_query=9, rng=(0, 0), length=0)[2], b"0")

        self.assertEqual(self.ask(None, "/f", agent_query=12, rng=(0, 0), length=0)[2],
                         (3).to_bytes(8, "little"))
        value = (5).to_bytes(8, "little")
        status, h, _ = self.ask(None, "/f", agent_query=13, rng=(0, 0), length=8, body=value)
        self.assertEqual((status, h["body-accept"]), (200, "8"))
        self.assertEqual(self.file("f"), b"012\0\0")
        stamp = (784111777).to_bytes(4, "little")
        self.ask(None, "/f", agent_query=13, rng=(1, 1), length=4, body=stamp)
        self.assertEqual(self.ask(None, "/f", agent_query=12, rng=(1, 1), length=0)[2], stamp)
        for query, option in ((12, 9), (13, 9), (5, 0)):
            with self.subTest(query=query, option=option):
                self.assertEqual(self.ask(None, "/f", agent_query=query, rng=(option, option),
                                          length=0)[1].get("exec-result"), "-56")

    def test_missing_file(self):
        for method in ("GET", "HEAD", "DELETE"):
            with self.subTest(method=method):
                status, h, _ = self.ask(method, "/nothing", head_only=method == "HEAD")
                self.assertEqual((status, h.get("exec-result")), (404, "-27"))

    def test_session_id_handed_out_once(self):
        self.put_file("f", b"")
        cookie = self.ask("HEAD", "/f", head_only=True)[1]["set-cookie"]
        self.assertRegex(cookie, r"^Session-Id=[0-9a-f]{32}; Path=/$")
        sid = cookie.split(";")[0].split("=")[1]
        self.assertNotIn("set-cookie", self.ask("HEAD", "/f", session=sid, head_only=True)[1])
        self.assertEqual(self.ask("HEAD", "/f", session="forged", head_only=True)[1]["set-cookie"], cookie)

    def test_pipelined_requests_answered_in_order(self):
        for i in range(100):
            self.put_file("f%d" % i, b"file %d" % i)
        batch = b"".join(client_request("GET", "/f%d" % i, port=self.port, rng=(0, 99))
                         for i in range(100))
        batch += client_request("GET", "/missing", port=self.port)
        self.sock.sendall(batch)
        for i in range(100):
            self.assertEqual(self.reader.answer()[2], b"file %d" % i)
        self.assertEqual(self.reader.answer()[0], 404)

    def test_expect_continue(self):
        self.sock.sendall(b"PUT /c HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n")
        self.assertEqual(self.reader.answer()[0], 100)
        self.sock.sendall(b"ok")
        self.assertEqual(self.reader.answer()[1]["body-accept"], "2")

    def test_paths_leaving_the_root_are_refused(self):
        os.symlink(os.path.join(self.dir.name, "secret"), os.path.join(self.root, "link"))
        os.symlink(self.dir.name, os.path.join(self.root, "up"))
        os.mkdir(os.path.join(self.root, "sub"))
        os.symlink("../sub", os.path.join(self.root, "sub", "self"))  # stays inside
        escapes = ["/../secret", "/sub/../../secret", "//etc/passwd", "secret",
                   "/link", "/up/secret", "/up/new"]
        for path in escapes:
            for method, kw in (("GET", {}), ("HEAD", {}), ("DELETE", {}),
                               ("PUT", {"rng": (0, 1), "length": 2, "body": b"xx"})):
                with self.subTest(path=path, method=method):
                    status, h, _ = self.ask(method, path, head_only=method == "HEAD", **kw)
                    self.assertEqual((status, h.get("exec-result")), (403, "-39"))
            if path.startswith("/"):
                with self.subTest(path=path, query=9):
                    status, h, _ = self.ask(None, path, agent_query=9, rng=(0, 0), length=0)
                    self.assertEqual((status, h.get("exec-result")), (403, "-39"))
        with open(os.path.join(self.dir.name, "secret"), "rb") as f:
            self.assertEqual(f.read(), b"outside")
        self.assertFalse(os.path.exists(os.path.join(self.dir.name, "new")))
        self.put_file("sub/x", b"in")
        self.assertEqual(self.ask("GET", "/sub/self/x")[2], b"in")
        # A link outside that points back in: read through it, never removed.
        os.symlink(os.path.join(self.root, "sub", "x"), os.path.join(self.dir.name, "back"))
        self.assertEqual(self.ask("GET", "/up/back")[2], b"in")
        self.assertEqual(self.ask("DELETE", "/up/back")[0], 403)
        self.assertTrue(os.path.islink(os.path.join(self.dir.name, "back")))

    def test_malformed_request_closes_the_connection(self):
        self.sock.sendall(b"NONSENSE\r\n\r\n")
        status, h, _ = self.reader.answer()
        self.assertEqual((status, h["exec-result"]), (400, "-57"))
        self.assertRaises(EOFError, self.reader.answer)


class Chunked(AgentCase):
    extra_args = ["--chunked"]

    def test_get_answers_in_chunks(self):
        data = os.urandom(150000)
        self.put_file("big", data)
        self.sock.sendall(client_request("GET", "/big", port=self.port, rng=(0, len(data) - 1)) +
                          client_request("GET", "/big", port=self.port, rng=(10, 14)))
        status, h, body = self.reader.answer()
        self.assertEqual((status, h["transfer-encoding"], body), (206, "chunked", data))
        self.assertNotIn("content-length", h)
        self.assertEqual(self.reader.answer()[2], data[10:15])


class BareStatus(AgentCase):
    extra_args = ["--no-exec-result"]

    def test_missing_file_by_status_alone(self):
        status, h, _ = self.ask("GET", "/nothing")
        self.assertEqual((status, h.get("exec-result")), (404, None))


if __name__ == "__main__":
    AGENT = sys.argv.pop(1)
    unittest.main()
