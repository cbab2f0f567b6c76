"""Helpers for the --web tests: f4sim running an image with the live view, and a small WebSocket
client (RFC 6455, text frames only) for talking to it without a browser."""

import base64
import json
import os
import re
import select
import signal
import socket
import struct
import subprocess
import tempfile
import time


class BoardRun:
    """`f4sim run IMAGE --web 0 ARGS...`, its port read from the line it prints."""

    def __init__(self, f4sim, image, *args):
        self.errors = tempfile.TemporaryFile(mode="w+")
        self.process = subprocess.Popen([f4sim, "run", image, "--web", "0", *args], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=self.errors, text=True)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            found = re.search(r"http://127\.0\.0\.1:(\d+)/", self.stderr())
            if found:
                self.port = int(found.group(1))
                return
            if self.process.poll() is not None:
                raise RuntimeError("f4sim ended before serving: " + self.stderr())
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("f4sim printed no URL: " + self.stderr())

    @property
    def url(self):
        return "http://127.0.0.1:%d/" % self.port

    def stderr(self):
        self.errors.seek(0)
        return self.errors.read()

    def stop(self):
        """Ends the run as Ctrl-C does; returns its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        self.errors.close()


def http_get(port, path, host=None):
    """Status and body of a GET, with its Host header as given (default: the server's own)."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as connection:
        connection.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                            % (path, host or "127.0.0.1:%d" % port)).encode())
        reply = b""
        while True:
            chunk = connection.recv(65536)
            if not chunk:
                break
            reply += chunk
    head, _, body = reply.partition(b"\r\n\r\n")
    return int(head.split()[1]), body


class WebSocket:
    """A client end of the page's WebSocket: handshake with chosen Host and Origin headers."""

    def __init__(self, port, host=None, origin="default"):
        self.connection = socket.create_connection(("127.0.0.1", port), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        headers = ["GET /ws HTTP/1.1", "Host: " + (host or "127.0.0.1:%d" % port), "Upgrade: websocket",
                   "Connection: Upgrade", "Sec-WebSocket-Key: " + key, "Sec-WebSocket-Version: 13"]
        if origin == "default":
            origin = "http://127.0.0.1:%d" % port
        if origin:
            headers.append("Origin: " + origin)
        self.connection.sendall(("\r\n".join(headers) + "\r\n\r\n").encode())
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = self.connection.recv(4096)
            if not chunk:
                break
            reply += chunk
        head, _, self.pending = reply.partition(b"\r\n\r\n")
        self.status = int(head.split()[1]) if head else 0

    def send_text(self, text):
        self.send_frame(0x1, text.encode())

    def send_frame(self, opcode, payload):
        mask = os.urandom(4)
        length = len(payload)
        if length < 126:
            header = struct.pack("!BB", 0x80 | opcode, 0x80 | length)
        elif length < 65536:
            header = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, length)
        else:
            header = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, length)
        masked = _mask(payload, mask)
        try:
            self.connection.sendall(header + mask + masked)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server closed already; reading says how

    def _read(self, count, deadline):
        while len(self.pending) < count:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.connection], [], [], left)[0]:
                raise TimeoutError("no message in time")
            try:
                chunk = self.connection.recv(65536)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                raise ConnectionError("closed")
            self.pending += chunk
        data, self.pending = self.pending[:count], self.pending[count:]
        return data

    def receive(self, timeout=30):
        """The next text message as JSON; ConnectionError once the server has closed."""
        deadline = time.monotonic() + timeout
        message = b""
        while True:
            first, second = self._read(2, deadline)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack("!H", self._read(2, deadline))[0]
            elif length == 127:
                length = struct.unpack("!Q", self._read(8, deadline))[0]
            payload = self._read(length, deadline)
            opcode = first & 0x0F
            if opcode == 0x8:
                raise ConnectionError("closed by the server")
            if opcode in (0x0, 0x1):  # a text message may come in fragments, the last with FIN
                message += payload
                if first & 0x80:
                    return json.loads(message)

    def frames_until(self, test, timeout=60):
        """Reads frames until test(frame) holds; returns that frame."""
        deadline = time.monotonic() + timeout
        while True:
            frame = self.receive(max(0.1, deadline - time.monotonic()))
            if "hello" not in frame and test(frame):
                return frame

    def close(self):
        self.connection.close()


def _mask(payload, mask):
    # XOR with the repeating key, a machine word at a time (a 1 MB message stays quick).
    key = int.from_bytes(mask * 2, "little")
    out = bytearray(payload)
    whole = len(out) // 8 * 8
    words = memoryview(out)[:whole].cast("Q")
    for n in range(len(words)):
        words[n] ^= key
    for n in range(whole, len(out)):
        out[n] ^= mask[n % 4]
    return bytes(out)
