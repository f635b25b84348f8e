"""The real host against callers that never finish: thousands of connections
that send half a request line and stop, and thousands of WebSockets dropped
without a close frame. The host's header deadline and WebSocket keep-alive
are shortened through its test knobs; its threads, descriptors and memory
are read from /proc."""

import json
import os
import resource
import select
import socket
import time

from hostfix import TIME_FACTOR, HostTestCase, request, scaled, wait_until
from wsclient import WS

CAP = 512            # the transport's connection cap (kMaxConns)
CALLERS = 2000
# Making room at the cap waits for the evicted caller's thread, which a
# sanitized host does about ten times slower: there the flood of half
# request lines is smaller, still well past the cap.
HALF_CALLERS = CALLERS if TIME_FACTOR == 1 else CAP + 200
# The host's times and the test's bounds stretch together in a slow tree.
HEADER_MS = int(scaled(5000))     # JUV_HTTP_HEADER_DEADLINE_MS
KEEPALIVE_MS = int(scaled(1000))  # JUV_HTTP_WS_KEEPALIVE_MS: ping at half, cut at the end
PING_MS = scaled(100)             # a new caller's /api/ping under the flood
WAVE = 400           # WebSockets open at once, below the cap


def proc_status(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s in /proc/%d/status" % (field, pid))


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def sanitized(pid):
    """Whether the host runs with a sanitizer, whose quarantine keeps freed
    memory resident: its memory figures then say nothing about leaks."""
    with open("/proc/%d/maps" % pid) as f:
        maps = f.read()
    return "libasan" in maps or "libtsan" in maps


def settled_fds(pid, quiet=1.0, limit=10.0):
    """The host's descriptor count once its start-up work (cloud calls made
    in the background, kept-alive client connections) has stopped changing."""
    deadline = time.monotonic() + limit
    last, since = open_fds(pid), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = open_fds(pid)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return last


def ping_ms(port):
    t0 = time.monotonic()
    status = request(port, "GET", "/api/ping", timeout=5)[0]
    return status, (time.monotonic() - t0) * 1000


def still_open(socks):
    """The sockets the host has not ended yet (no close or reset seen)."""
    if not socks:
        return []
    p = select.poll()
    by_fd = {s.fileno(): s for s in socks}
    for fd in by_fd:
        p.register(fd, select.POLLIN)
    ended = set()
    for fd, _ in p.poll(0):
        try:
            while by_fd[fd].recv(65536, socket.MSG_DONTWAIT):
                pass
            ended.add(fd)  # an empty read: closed
        except BlockingIOError:
            pass
        except OSError:
            ended.add(fd)
    return [s for fd, s in by_fd.items() if fd not in ended]


class ConnectionLimitsTest(HostTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = CALLERS + 512
        if soft < want:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, want), hard))

    def host(self):
        home = self.temp_home()
        cfg = os.path.join(home, ".config", "juv")
        os.makedirs(cfg, mode=0o700)
        # Signed in, so that /ws/events upgrades.
        with open(os.path.join(cfg, "token.json"), "w") as f:
            json.dump({"access_token": "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ0In0.c2ln",
                       "user": {"id": "u1", "name": "Chủ"}}, f)
        os.chmod(os.path.join(cfg, "token.json"), 0o600)
        h = self.new_host(home=home, env={"JUV_HTTP_HEADER_DEADLINE_MS": str(HEADER_MS),
                                          "JUV_HTTP_WS_KEEPALIVE_MS": str(KEEPALIVE_MS)}).start()
        self.assertEqual(ping_ms(h.port)[0], 200)
        return h

    def close_all(self, socks):
        for s in socks:
            s.close()

    def warm_up(self, h, n):
        """Starts the WebSocket machinery and the host's one-time work with a
        few sockets, so the baseline holds what stays for the host's life."""
        protocols = ["juv-nonce." + h.nonce()]
        socks = []
        for _ in range(n):
            ws = WS(h.port, protocols=protocols)
            self.assertEqual(ws.status, 101, ws.body)
            socks.append(ws)
        for ws in socks:
            ws.close()
        time.sleep(0.3)
        return protocols

    def test_half_request_lines_neither_lock_out_a_caller_nor_outlive_the_header_deadline(self):
        h = self.host()
        self.warm_up(h, 1)
        fds0 = settled_fds(h.pid)
        threads0 = proc_status(h.pid, "Threads")
        socks = []
        self.addCleanup(self.close_all, socks)
        peak_threads = peak_fds = 0
        for i in range(HALF_CALLERS):
            s = socket.create_connection(("127.0.0.1", h.port), timeout=5)
            socks.append(s)
            try:
                s.sendall(b"GET /api/pi")
            except OSError:
                pass  # already closed by the host: past the cap
            if i % 50 == 0:
                peak_threads = max(peak_threads, proc_status(h.pid, "Threads"))
                peak_fds = max(peak_fds, open_fds(h.pid))

        # The host takes in the whole flood before the deadline, keeping at
        # most the cap of them: the oldest silent ones make room for newer.
        left = wait_until(lambda: len(still_open(socks)) <= CAP, HEADER_MS * 0.7 / 1000)
        self.assertTrue(left, "%d callers still connected, over the cap" % len(still_open(socks)))
        absorbed = time.monotonic()
        for _ in range(5):
            status, ms = ping_ms(h.port)
            self.assertEqual(status, 200)
            self.assertLess(ms, PING_MS, "/api/ping took %.0f ms under the flood" % ms)
        peak_threads = max(peak_threads, proc_status(h.pid, "Threads"))
        peak_fds = max(peak_fds, open_fds(h.pid))
        self.assertLessEqual(peak_threads - threads0, CAP, "threads %d, from %d" % (peak_threads, threads0))
        self.assertLessEqual(peak_fds - fds0, CAP + 2, "descriptors %d, from %d" % (peak_fds, fds0))

        # Every one of them is ended by the deadline, counted from its accept.
        ended = wait_until(lambda: not still_open(socks), absorbed + HEADER_MS / 1000 + scaled(2) - time.monotonic())
        self.assertTrue(ended, "%d callers outlived the header deadline" % len(still_open(socks)))
        self.assertTrue(wait_until(lambda: open_fds(h.pid) <= fds0 + 2, scaled(5)),
                        "descriptors %d, from %d" % (open_fds(h.pid), fds0))
        self.assertEqual(ping_ms(h.port)[0], 200)

    def test_websockets_dropped_without_a_close_frame_give_back_descriptors_and_memory(self):
        h = self.host()
        # The WebSocket machinery starts with its first sockets; a first wave
        # also fills the thread-stack cache the C library keeps for the host.
        protocols = self.warm_up(h, WAVE)
        fds0 = settled_fds(h.pid)
        rss0 = proc_status(h.pid, "VmRSS")
        threads0 = proc_status(h.pid, "Threads")

        silent = []
        self.addCleanup(self.close_all, silent)
        for wave in range(CALLERS // WAVE):
            opened = []
            for _ in range(WAVE):
                ws = WS(h.port, protocols=protocols)
                self.assertEqual(ws.status, 101, ws.body)
                opened.append(ws.sock)
            self.assertLessEqual(proc_status(h.pid, "Threads") - threads0, CAP)
            # Half vanish at once (the kernel ends the stream), half go
            # silent as a dead peer does: those only the keep-alive ends.
            for s in opened[::2]:
                s.close()
            silent.extend(opened[1::2])
            freed = wait_until(lambda: open_fds(h.pid) <= fds0 + 2, KEEPALIVE_MS / 1000 + scaled(3))
            self.assertTrue(freed, "wave %d: descriptors %d, from %d" % (wave, open_fds(h.pid), fds0))
        # The host gave up on the silent ones while they stayed connected.
        self.assertFalse(still_open(silent), "silent peers never cut")
        self.close_all(silent)

        fds, rss = open_fds(h.pid), proc_status(h.pid, "VmRSS")
        self.assertLessEqual(fds, fds0 + 2, "descriptors %d, from %d" % (fds, fds0))
        # Memory settles once the last threads are joined (under a sanitizer
        # its leak check at exit stands in for this).
        if not sanitized(h.pid):
            settled = wait_until(lambda: proc_status(h.pid, "VmRSS") <= rss0 * 1.05, 5, step=0.2)
            self.assertTrue(settled, "VmRSS %d kB, from %d kB" % (proc_status(h.pid, "VmRSS"), rss0))
        self.assertEqual(ping_ms(h.port)[0], 200)


if __name__ == "__main__":
    import unittest
    unittest.main()
