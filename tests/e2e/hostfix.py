"""Fixture for black-box tests of the juv host process.

A Host runs the real binary in a throw-away HOME on a free 127.0.0.1 port,
with nothing reachable as its cloud, and always dies with the test.
"""

import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
JUV_BIN = os.environ.get("JUV_BIN") or os.path.join(REPO, "build", "bin", "juv")
HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_HOST = os.path.join(HERE, "fake_host.py")

VERSION = "0.9.1048"
# The sanitizer trees set JUV_TEST_TIME_FACTOR: their programs run several
# times slower, so the tests' waits stretch by it (1 in the normal build).
TIME_FACTOR = max(1.0, float(os.environ.get("JUV_TEST_TIME_FACTOR") or 1))


def scaled(seconds):
    """A wait of the normal build, stretched for this tree."""
    return seconds * TIME_FACTOR


READY_TIMEOUT = scaled(20.0)
READY_RE = re.compile(r"JUV đang chạy tại http://127\.0\.0\.1:(\d+)")

# Variables of the caller's session that would change what the host does.
_SCRUBBED_ENV = ("XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY", "LOCALAPPDATA",
                 "APPDATA", "USERPROFILE", "http_proxy", "https_proxy",
                 "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(pred, timeout, step=0.05):
    """Poll pred until it returns a true value; return that value or None."""
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() >= deadline:
            return None
        time.sleep(step)


def base_env(home):
    env = {k: v for k, v in os.environ.items()
           if k not in _SCRUBBED_ENV and not k.startswith("JUV_")}
    env["HOME"] = home
    env["JUV_NO_TRAY"] = "1"
    env["JUV_SERVER_URL"] = "http://127.0.0.1:9"  # discard port: nothing answers
    # Its own model proxy port, so no test host is the primary one.
    env["JUV_CPA_PORT"] = str(free_port())
    # The model catalogue is fetched from the discard port: nothing answers.
    env["JUV_CPA_BASE_OPENROUTER"] = "http://127.0.0.1:9"
    env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1,localhost"
    # No background install of the pinned agent programs unless a test asks.
    env["JUV_TAT_TU_CAI_CLI"] = "1"
    # A developer machine: no registry pass at start unless a test asks.
    env["JUV_NO_UPDATE"] = "1"
    return env


def kill_under(home):
    """Kill this user's processes started from a program under home (the
    model proxy runs in a session of its own and outlives the host)."""
    if not home or not os.path.isdir("/proc"):
        return
    needle = os.path.realpath(home).encode() + b"/"
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if any(a.startswith(needle) for a in argv[:2]):
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass


def request(port, method, path, headers=None, body=None, timeout=10.0):
    """One HTTP request on its own connection; redirects are not followed.

    Returns (status, headers, body bytes); headers is case-insensitive. The
    socket's time limit stretches with the tree (scaled).
    """
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=scaled(timeout))
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        data = resp.read()
        return resp.status, resp.headers, data
    finally:
        conn.close()


class Host:
    """One juv process in a private HOME.

    args=None runs it as a host (`--no-browser --host 127.0.0.1 --port P`);
    any other list is passed as the whole argument list.
    env maps names to values (None removes the name) on top of base_env.
    """

    def __init__(self, home=None, port=None, args=None, env=None, cwd=None):
        self._own_home = home is None
        self.home = home if home is not None else tempfile.mkdtemp(prefix="juv-e2e-")
        self.port = port if port is not None else free_port()
        self.args = (["--no-browser", "--host", "127.0.0.1", "--port", str(self.port)]
                     if args is None else list(args))
        self.env = base_env(self.home)
        for k, v in (env or {}).items():
            if v is None:
                self.env.pop(k, None)
            else:
                self.env[k] = v
        self.cwd = cwd or self.home or tempfile.gettempdir()
        self.logdir = tempfile.mkdtemp(prefix="juv-e2e-log-")
        self.stdout_path = os.path.join(self.logdir, "stdout")
        self.stderr_path = os.path.join(self.logdir, "stderr")
        self.proc = None
        self.returncode = None

    # -- paths --------------------------------------------------------------
    @property
    def config_dir(self):
        return os.path.join(self.home, ".config", "juv")

    def path(self, *parts):
        return os.path.join(self.config_dir, *parts)

    def read_file(self, *parts):
        with open(self.path(*parts), "rb") as f:
            return f.read()

    def nonce(self):
        return self.read_file("ui_nonce").decode().strip()

    @property
    def pid(self):
        return self.proc.pid

    # -- life ---------------------------------------------------------------
    def start(self, wait_ready=True):
        out = open(self.stdout_path, "wb")
        err = open(self.stderr_path, "wb")
        try:
            self.proc = subprocess.Popen(
                [JUV_BIN] + self.args, env=self.env, cwd=self.cwd,
                stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                start_new_session=True)
        finally:
            out.close()
            err.close()
        if wait_ready:
            self.wait_ready()
        return self

    def wait_ready(self, timeout=READY_TIMEOUT):
        """Wait for the start line; set self.port to the port it names."""
        def ready():
            m = READY_RE.search(self.stdout())
            if m:
                return m
            if self.proc.poll() is not None:
                raise AssertionError(
                    "juv ended with %s before it was ready\nstdout:\n%s\nstderr:\n%s"
                    % (self.proc.returncode, self.stdout(), self.stderr()))
            return None
        m = wait_until(ready, timeout)
        if not m:
            raise AssertionError("juv not ready within %.0f s\nstdout:\n%s\nstderr:\n%s"
                                 % (timeout, self.stdout(), self.stderr()))
        self.port = int(m.group(1))
        return self

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def wait_exit(self, timeout=10.0):
        """Return the exit code, or raise when the process is still running."""
        try:
            self.returncode = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("juv still running after %.0f s\nstdout:\n%s\nstderr:\n%s"
                                 % (timeout, self.stdout(), self.stderr()))
        return self.returncode

    def send_signal(self, sig):
        if self.running():
            os.kill(self.proc.pid, sig)

    def stop(self, sig=signal.SIGTERM, timeout=10.0):
        self.send_signal(sig)
        return self.wait_exit(timeout)

    def kill(self):
        """Kill the process and whatever it started in its own session."""
        if self.proc is None:
            return
        for target in (lambda s: os.killpg(self.proc.pid, s),
                       lambda s: os.kill(self.proc.pid, s)):
            try:
                target(signal.SIGCONT)  # a stopped process must see the kill
                target(signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass

    def cleanup(self):
        self.kill()
        kill_under(self.home)
        if self._own_home:
            shutil.rmtree(self.home, ignore_errors=True)
        shutil.rmtree(self.logdir, ignore_errors=True)

    # -- output -------------------------------------------------------------
    def _read(self, p):
        try:
            with open(p, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def stdout(self):
        return self._read(self.stdout_path)

    def stderr(self):
        return self._read(self.stderr_path)

    # -- HTTP ---------------------------------------------------------------
    def request(self, method, path, headers=None, body=None, timeout=10.0):
        return request(self.port, method, path, headers, body, timeout)

    def get(self, path, headers=None, **kw):
        return self.request("GET", path, headers, **kw)

    def post(self, path, body=b"", headers=None, **kw):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            headers = dict(headers or {})
            headers.setdefault("Content-Type", "application/json")
        return self.request("POST", path, headers, body, **kw)


class FakeHost:
    """The stand-in old host of fake_host.py, run as its own process."""

    def __init__(self, port, version, record_path, nonce=None):
        self.port = port
        self.record_path = record_path
        self.proc = subprocess.Popen(
            [sys.executable, FAKE_HOST, "--port", str(port), "--version", version,
             "--record", record_path] + (["--nonce", nonce] if nonce else []),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        def up():
            if self.proc.poll() is not None:
                raise AssertionError("fake host died: " + self.proc.stderr.read().decode())
            try:
                return request(port, "GET", "/api/ping", timeout=1)[0] == 200
            except OSError:
                return False
        if not wait_until(up, 10):
            raise AssertionError("fake host did not come up on port %d" % port)

    def calls(self):
        try:
            with open(self.record_path) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=5)
        self.proc.stderr.close()


class HostTestCase(unittest.TestCase):
    """Base class: every Host and FakeHost made here is killed after the test."""

    @classmethod
    def setUpClass(cls):
        if not os.access(JUV_BIN, os.X_OK):
            # An error, not a skip: a missing binary must not pass in CTest.
            raise RuntimeError("juv binary not found at %s (set JUV_BIN)" % JUV_BIN)

    def new_host(self, **kw):
        h = Host(**kw)
        self.addCleanup(h.cleanup)
        return h

    def start_host(self, **kw):
        return self.new_host(**kw).start()

    def new_fake(self, port, version, nonce=None):
        d = tempfile.mkdtemp(prefix="juv-e2e-fake-")
        self.addCleanup(shutil.rmtree, d, True)
        f = FakeHost(port, version, os.path.join(d, "calls.jsonl"), nonce)
        self.addCleanup(f.kill)
        return f

    def temp_home(self):
        d = tempfile.mkdtemp(prefix="juv-e2e-")
        self.addCleanup(shutil.rmtree, d, True)
        return d

    def assertJSON(self, body):
        try:
            return json.loads(body)
        except ValueError:
            self.fail("not JSON: %r" % body[:300])
