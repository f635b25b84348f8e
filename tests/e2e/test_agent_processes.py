"""Every process an agent starts ends with it: the real host runs a stand-in
`claude` that shrugs off hang-up and termination and leaves children behind
(one in its session, one that left it with setsid, both deaf to the same
signals). A stop, the host's clean exit, and a host started
again after the old one was killed outright must each end all of them, and
nothing else."""

import json
import os
import signal
import stat
import subprocess
import sys
import time
import unittest

from hostfix import HostTestCase, wait_until

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fakes"))
from fake_cloud import FakeCloud  # noqa: E402

# Each process writes "name pid" once it ignores the signals.
STANDIN = r"""#!/bin/sh
if [ "$1" = "--version" ]; then echo "2.1.0 (Claude Code)"; exit 0; fi
d="$HOME/standin"
mkdir -p "$d"
{agent_trap}
deaf='trap "" HUP TERM INT; echo "$0 $$" >> "$D/pids"; while :; do sleep 1; done'
D="$d" sh -c "$deaf" child &
D="$d" setsid sh -c "$deaf" setsid-child &
echo "agent $$" >> "$d/pids"
while IFS= read -r line; do :; done
while :; do sleep 1; done
"""

NAMES = ("agent", "child", "setsid-child")
# How the agent itself takes the signals that end it.
AGENTS = (("deaf agent", "trap '' HUP TERM INT"), ("agent that goes at once", ""))


def start_time(pid):
    """Field 22 of /proc/PID/stat, or None when the process is gone or a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            raw = f.read()
    except OSError:
        return None
    fields = raw[raw.rindex(")") + 2:].split()
    if fields[0] in ("Z", "X"):
        return None
    return int(fields[19])


class AgentProcessesTest(HostTestCase):
    def setUp(self):
        self.cloud = FakeCloud()
        self.addCleanup(self.cloud.stop)
        self.procs = {}  # name -> (pid, start time)
        self.addCleanup(self.kill_leftovers)

    def prepare(self, agent_trap):
        """A fresh HOME with the stand-in registered as claude."""
        self.kill_leftovers()
        self.procs = {}
        self.home = self.temp_home()
        self.work = os.path.join(self.home, "work")
        self.bin = os.path.join(self.home, "bin")
        for d in (self.work, self.bin):
            os.makedirs(d)
        path = os.path.join(self.bin, "claude")
        with open(path, "w") as f:
            f.write(STANDIN.replace("{agent_trap}", agent_trap))
        os.chmod(path, stat.S_IRWXU)
        cfg = os.path.join(self.home, ".config", "juv")
        os.makedirs(cfg, mode=0o700)
        with open(os.path.join(cfg, "agents-config.json"), "w") as f:
            json.dump({"agents": {"claude": {"path": path, "new_session": ["--session-id", "{{NEW_SID}}"],
                                             "resume": ["--resume", "{{SID}}"]}}}, f)
        with open(os.path.join(cfg, "token.json"), "w") as f:
            json.dump({"access_token": "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ0In0.c2ln",
                       "user": {"id": "u1", "name": "Chủ"}}, f)
        os.chmod(os.path.join(cfg, "token.json"), 0o600)

    def kill_leftovers(self):
        for pid, st in self.procs.values():
            if start_time(pid) == st:
                os.kill(pid, signal.SIGKILL)

    def host(self):
        env = {"JUV_SERVER_URL": self.cloud.url + "/",
               "PATH": self.bin + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")}
        return self.new_host(home=self.home, env=env, cwd=self.work).start()

    def call(self, h, method, path, body=None):
        hdr = {"X-JUV-Caller": h.nonce()}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            hdr["Content-Type"] = "application/json"
        st, _, raw = h.request(method, path, hdr, data, timeout=30)
        return st, json.loads(raw)

    def start_agent(self, h):
        st, p = self.call(h, "POST", "/api/projects", {"name": "Tiến trình"})
        self.assertEqual(st, 200, p)
        st, c = self.call(h, "POST", "/api/conversations",
                          {"project_id": p["id"], "agent_id": "claude", "start": True})
        self.assertEqual(st, 200, c)
        self.assertTrue(c.get("running"), c)
        pids = os.path.join(self.home, "standin", "pids")

        def all_there():
            try:
                with open(pids) as f:
                    seen = dict(line.split() for line in f if line.strip())
            except FileNotFoundError:
                return None
            return seen if all(n in seen for n in NAMES) else None
        seen = wait_until(all_there, 15)
        self.assertIsNotNone(seen, "the stand-in and its children never all started\n" + h.stderr())
        for n in NAMES:
            pid = int(seen[n])
            self.procs[n] = (pid, start_time(pid))
            self.assertIsNotNone(self.procs[n][1], n)
        # What the host left of the session tree is its own business; the
        # setsid child must really have left the agent's session and group.
        sid = os.getsid(self.procs["setsid-child"][0])
        self.assertNotEqual(sid, self.procs["agent"][0])
        os.unlink(pids)
        return c["id"]

    def alive(self):
        return [n for n, (pid, st) in self.procs.items() if start_time(pid) == st]

    def assertAllEnd(self, within, what, h):
        left = wait_until(lambda: not self.alive(), within)
        self.assertTrue(left, "%s left %s running\n%s" % (what, self.alive(), h.stdout() + h.stderr()))

    # ------------------------------------------------------------------
    def test_stop_ends_the_agent_and_every_child(self):
        for name, trap in AGENTS:
            with self.subTest(name):
                self.prepare(trap)
                h = self.host()
                cid = self.start_agent(h)
                st, r = self.call(h, "POST", "/api/conversations/%d/stop" % cid)
                self.assertEqual((st, r), (200, {"id": cid, "running": False}))
                self.assertAllEnd(5, "a stop", h)
                h.cleanup()

    def test_clean_exit_ends_the_agent_and_every_child(self):
        bystander = subprocess.Popen(["sleep", "120"], start_new_session=True)
        self.addCleanup(bystander.wait)
        self.addCleanup(bystander.kill)
        for name, trap in AGENTS:
            with self.subTest(name):
                self.prepare(trap)
                h = self.host()
                self.start_agent(h)
                self.assertEqual(h.stop(timeout=15), 0, h.stderr())
                self.assertAllEnd(2, "the host's exit", h)
                self.assertIsNone(bystander.poll(), "a process the host never started was ended")
                h.cleanup()

    def test_a_host_started_after_a_kill_ends_what_the_old_one_left(self):
        bystander = subprocess.Popen(["sleep", "120"], start_new_session=True)
        self.addCleanup(bystander.wait)
        self.addCleanup(bystander.kill)
        for name, trap in AGENTS:
            with self.subTest(name):
                self.prepare(trap)
                h = self.host()
                self.start_agent(h)
                h.proc.send_signal(signal.SIGKILL)
                h.proc.wait(timeout=5)
                time.sleep(0.3)
                # The terminal's hang-up ends an agent that does not ignore it;
                # its children outlive it.
                self.assertIn("child", self.alive())
                self.assertIn("setsid-child", self.alive())
                # The old host's records name its processes by id and start
                # time, and by the mark their tree inherits: nothing else is touched.
                h2 = self.host()
                self.assertAllEnd(5, "the next host's start", h2)
                self.assertIsNone(bystander.poll(), "a process the old host never started was ended")
                # Its own agents run and stop as usual after that.
                cid = self.start_agent(h2)
                st, r = self.call(h2, "POST", "/api/conversations/%d/stop" % cid)
                self.assertEqual(st, 200, r)
                self.assertAllEnd(5, "a stop", h2)
                h2.cleanup()
                h.cleanup()


if __name__ == "__main__":
    unittest.main()
