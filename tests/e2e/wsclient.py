"""A minimal WebSocket client for the end-to-end tests: text frames,
fragments, pings, close codes and reasons, and the body of a refused
upgrade."""

import base64
import json
import os
import socket
import struct
import time

from hostfix import scaled


class WS:
    def __init__(self, port, path="/ws/events", protocols=None, headers=None, timeout=5.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        lines = ["GET %s HTTP/1.1" % path, "Host: 127.0.0.1:%d" % port, "Upgrade: websocket",
                 "Connection: Upgrade", "Sec-WebSocket-Key: " + base64.b64encode(os.urandom(16)).decode(),
                 "Sec-WebSocket-Version: 13", "Origin: http://127.0.0.1:%d" % port]
        if protocols:
            lines.append("Sec-WebSocket-Protocol: " + ", ".join(protocols))
        for k, v in (headers or {}).items():
            lines.append("%s: %s" % (k, v))
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            data += chunk
        head, _, self.buf = data.partition(b"\r\n\r\n")
        status_line, *rest = head.decode("utf-8", "replace").split("\r\n")
        self.status = int(status_line.split()[1])
        self.headers = {}
        for h in rest:
            k, _, v = h.partition(":")
            self.headers[k.strip().lower()] = v.strip()
        self.close_code = None
        self.close_reason = None
        self.body = b""
        if self.status != 101:
            want = int(self.headers.get("content-length", "0"))
            self.body = self.buf
            while len(self.body) < want:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                self.body += chunk
            self.sock.close()

    def _frame(self):
        # Bytes are taken off only with a whole frame, so a time-out within
        # one leaves the stream readable.
        while True:
            if len(self.buf) >= 2:
                b1, b2 = self.buf[0], self.buf[1]
                n, head = b2 & 0x7F, 2
                if n == 126 and len(self.buf) >= 4:
                    n, head = struct.unpack(">H", self.buf[2:4])[0], 4
                elif n == 127 and len(self.buf) >= 10:
                    n, head = struct.unpack(">Q", self.buf[2:10])[0], 10
                if (n < 126 or head > 2) and len(self.buf) >= head + n:
                    data, self.buf = self.buf[head:head + n], self.buf[head + n:]
                    return b1 & 0x80, b1 & 0x0F, data
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk

    def _send(self, opcode, payload=b""):
        mask = os.urandom(4)
        n = len(payload)
        if n < 126:
            head = bytes([0x80 | opcode, 0x80 | n])
        elif n < 65536:
            head = bytes([0x80 | opcode, 0x80 | 126]) + struct.pack(">H", n)
        else:
            head = bytes([0x80 | opcode, 0x80 | 127]) + struct.pack(">Q", n)
        self.sock.sendall(head + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(payload)))

    def send(self, msg):
        self._send(1, json.dumps(msg, ensure_ascii=False).encode())

    def input(self, text):
        self.send({"type": "input", "data": base64.b64encode(text.encode()).decode()})

    def recv(self, timeout=5.0):
        """The next text message as JSON; None on close (code kept) or time-out.
        The time-out holds for the whole message: a ping answered on the way
        (the host pings every connection that stays quiet) does not restart it."""
        end = time.monotonic() + timeout
        parts = []
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                fin, op, data = self._frame()
            except socket.timeout:
                return None
            except (EOFError, ConnectionError, OSError):
                return None
            if op == 8:
                if len(data) >= 2:
                    self.close_code = struct.unpack(">H", data[:2])[0]
                    self.close_reason = data[2:].decode("utf-8", "replace")
                else:
                    self.close_code = 1005
                return None
            if op == 9:
                self._send(10, data)
                continue
            if op in (0, 1):
                parts.append(data)
                if fin:
                    return json.loads(b"".join(parts))

    def until(self, pred, timeout=10.0, seen=None, stretch=True):
        """Messages until pred holds for one (returned); None on close or
        time-out, which stretches with the tree (scaled) unless stretch is
        false: a window measured against the host's own timers, which run at
        the same pace in every tree."""
        end = time.monotonic() + (scaled(timeout) if stretch else timeout)
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return None
            m = self.recv(left)
            if m is None:
                return None
            if seen is not None:
                seen.append(m)
            if pred(m):
                return m

    def recv_type(self, kind, timeout=5.0):
        return self.until(lambda m: m.get("type") == kind, timeout)

    def close(self):
        try:
            self._send(8, struct.pack(">H", 1000))
        except OSError:
            pass
        self.sock.close()
