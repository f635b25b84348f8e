"""What a user meets on the page around the terminal: the sidebar and its way
back, the note while an agent starts, the counts and labels that follow the
host's events, a quiet idle page, and the sign-in (also with the cloud down).

Same set-up as test_ui: the real host and juv-cloud on 127.0.0.1, Debian's
Chromium through driver.mjs; screenshots land in build/browser-artifacts/.
"""

import os
import re
import shutil
import sqlite3
import sys
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

from hostfix import free_port, wait_until  # noqa: E402
from test_ui import AgentCase  # noqa: E402

# A stand-in agent: optionally slow to draw its first line, then it echoes;
# "size" prints the size of its terminal as the host set it (rows cols).
STANDIN = """#!/bin/sh
if [ "$1" = "--version" ]; then echo "1.0.0"; exit 0; fi
[ -n "$STANDIN_DELAY" ] && sleep "$STANDIN_DELAY"
printf 'Stand-in ready\\n'
while IFS= read -r line; do
  case "$line" in
    size) printf 'size: %s\\n' "$(stty size)" ;;
    *) printf 'echo: %s\\n' "$line" ;;
  esac
done
"""

SIZE_LABEL = "(document.querySelector('.term-size') || {}).textContent || ''"


class PageCase(AgentCase):
    def host_with_agent(self, env=None, **kw):
        return super().host_with_agent(env, script=STANDIN, **kw)

    def project_with_conv(self, h, name, start=True):
        st, p = self.api(h, "POST", "/api/projects", {"name": name})
        self.assertEqual(st, 200, p)
        st, c = self.api(h, "POST", "/api/conversations",
                         {"project_id": p["id"], "agent_id": "claude", "title": name, "start": start})
        self.assertEqual(st, 200, c)
        return p, c

    def label(self):
        m = re.fullmatch(r"(\d+)×(\d+)", self.browser.do("eval", js=SIZE_LABEL))
        return (int(m.group(1)), int(m.group(2))) if m else None

    def settled_label(self):
        """The size label once it has held still for half a second (a refit is done)."""
        last, since = self.label(), time.monotonic()
        deadline = since + 10
        while time.monotonic() < deadline:
            time.sleep(0.1)
            now = self.label()
            if now != last:
                last, since = now, time.monotonic()
            elif time.monotonic() - since >= 0.5:
                return now
        return last

    def host_size(self, n):
        """The agent's own view of its terminal (cols, rows), asked for the n-th time."""
        b = self.browser
        b.do("click", sel=".conv-term")
        b.do("type", text="size")
        b.do("press", key="Enter")
        b.do("wait_js", js="(document.querySelector('.conv-term').innerText.match(/size: \\d+ \\d+/g) || []).length >= %d"
                           % n, timeout=10000)
        rows, cols = re.findall(r"size: (\d+) (\d+)", b.do("text", sel=".conv-term"))[n - 1]
        return int(cols), int(rows)


class SidebarTest(PageCase):
    def test_collapsed_sidebar_comes_back_and_the_terminal_follows_its_box(self):
        h = self.host_with_agent()
        p, c = self.project_with_conv(h, "Thanh bên")
        b = self.browser
        b.do("goto", url=self.url(h, "/?project=%d&conv=%d" % (p["id"], c["id"])))
        b.do("wait_text", sel=".conv-term", text="Stand-in ready", timeout=20000)
        b.do("wait_js", js=SIZE_LABEL + " !== ''", timeout=10000)
        wide = self.settled_label()
        self.assertFalse(b.do("eval", js="!!document.querySelector('.sidebar-open').offsetParent"),
                         "no reopen control while the sidebar is shown")

        b.do("click", sel=".sidebar-collapse")
        b.do("wait", sel=".sidebar-open")
        # About 280 pixels more for the terminal: many more columns, at the host too.
        b.do("wait_js", js="(%s).split('×')[0] > %d" % (SIZE_LABEL, wide[0] + 20), timeout=10000)
        collapsed = self.settled_label()
        self.assertEqual(self.host_size(1), collapsed)
        self.shot("sidebar-collapsed")

        # The address keeps the collapsed state across a reload, and the control is there.
        self.assertIn("sb=0", b.do("eval", js="location.search"))
        b.do("goto", url=b.do("eval", js="location.href"))
        b.do("wait_js", js="JUVApp.terminal() && JUVApp.terminal().connected()", timeout=20000)
        b.do("wait", sel=".sidebar-open")
        self.assertEqual(self.settled_label(), collapsed)
        b.do("click", sel=".sidebar-open")
        b.do("wait_js", js="document.getElementById('juv-sidebar').getBoundingClientRect().left === 0")
        b.do("wait_js", js="!document.querySelector('.sidebar-open').offsetParent")
        self.assertNotIn("sb=0", b.do("eval", js="location.search"))
        b.do("wait_js", js="(%s) === '%d×%d'" % (SIZE_LABEL, wide[0], wide[1]), timeout=10000)
        self.assertEqual(self.host_size(2), wide)
        self.shot("sidebar-reopened")
        self.no_page_errors()

    def test_phone_menu_opens_the_sidebar(self):
        h = self.host_with_agent()
        p, c = self.project_with_conv(h, "Điện thoại")
        b = self.browser
        b.do("viewport", width=390, height=844)
        b.do("goto", url=self.url(h, "/?project=%d&conv=%d" % (p["id"], c["id"])))
        b.do("wait_text", sel=".conv-term", text="Stand-in ready", timeout=20000)
        on_screen = "document.getElementById('juv-sidebar').getBoundingClientRect().right > 0"
        self.assertFalse(b.do("eval", js=on_screen))
        self.assertEqual(b.do("text", sel=".sidebar-open"), "☰")
        b.do("click", sel=".sidebar-open")
        b.do("wait_js", js="document.getElementById('juv-sidebar').getBoundingClientRect().left === 0")
        b.do("wait_text", sel="#slot-sidebar-agents", text="Điện thoại")
        self.shot("phone-sidebar")
        # Choosing the chat puts the sidebar away again.
        b.do("click", sel='.conv[data-id="%d"]' % c["id"])
        b.do("wait_js", js="!(%s)" % on_screen)
        b.do("wait", sel=".sidebar-open")
        self.no_page_errors()


class StartingTest(PageCase):
    STARTING = "đang khởi động agent…"

    def test_new_chat_says_the_agent_is_starting_until_it_draws(self):
        h = self.host_with_agent(env={"STANDIN_DELAY": "3"})
        st, p = self.api(h, "POST", "/api/projects", {"name": "Khởi động"})
        b = self.browser
        b.do("goto", url=self.url(h, "/?project=%d" % p["id"]))
        b.do("wait", sel='.welcome [data-act="new-conv"]')
        b.do("click", sel='.welcome [data-act="new-conv"]')
        b.do("wait_js", js="[...document.querySelectorAll('.hop-thoai select[name=agent] option')]"
                           ".some((o) => o.value === 'claude')")
        b.do("eval", js="document.querySelector('.hop-thoai select[name=agent]').value = 'claude'; 1")
        b.do("click", sel=".hop-thoai .btn-primary")
        # The dialog goes at once; the terminal says what is going on.
        b.do("wait_js", js="!document.querySelector('.hop-thoai')", timeout=2000)
        b.do("wait_text", sel=".term-state", text=self.STARTING, timeout=2000)
        self.shot("agent-starting")
        b.do("wait_text", sel=".conv-term", text="Stand-in ready", timeout=20000)
        b.do("wait_js", js="document.querySelector('.term-state').hidden", timeout=5000)
        b.do("click", sel=".conv-term")
        b.do("type", text="hi")
        b.do("press", key="Enter")
        b.do("wait_text", sel=".conv-term", text="echo: hi", timeout=10000)

        # The same note for a start from the stopped terminal.
        b.do("click", sel='.conv-head [data-act="stop"]')
        b.do("wait_text", sel=".term-state", text="agent chưa chạy", timeout=15000)
        b.do("click", sel=".term-state .btn")
        b.do("wait_text", sel=".term-state", text=self.STARTING, timeout=2000)
        b.do("wait_text", sel=".conv-term", text="Stand-in ready", timeout=20000)
        b.do("wait_js", js="document.querySelector('.term-state').hidden", timeout=5000)
        self.no_page_errors()

    def test_failed_start_leaves_the_note(self):
        h = self.host_with_agent()
        p, c = self.project_with_conv(h, "Không chạy được", start=False)
        # The agent program is gone by the time the user presses start.
        db = sqlite3.connect(h.path("agents.db"), timeout=5)
        try:
            db.execute("UPDATE agents SET path = '/nonexistent/claude' WHERE id = 'claude'")
            db.commit()
        finally:
            db.close()
        os.remove(self.agent_path)
        b = self.browser
        b.do("goto", url=self.url(h, "/?project=%d&conv=%d" % (p["id"], c["id"])))
        b.do("wait_text", sel=".term-state", text="agent chưa chạy", timeout=15000)
        b.do("click", sel=".term-state .btn")
        # Refused: the note goes, the start button stays offered.
        b.do("wait_js", js="!document.querySelector('.term-state').innerText.includes('%s')" % self.STARTING,
             timeout=15000)
        b.do("wait", sel=".term-state .btn")
        self.assertFalse(b.do("eval", js="document.querySelector('.term-state').hidden"))


class LiveCountsTest(PageCase):
    def test_running_count_and_size_label_follow_the_host(self):
        h = self.host_with_agent()
        p, a = self.project_with_conv(h, "Đếm", start=False)
        st, b2 = self.api(h, "POST", "/api/conversations", {"project_id": p["id"], "agent_id": "claude", "start": False})
        self.assertEqual(st, 200, b2)
        b = self.browser
        b.do("goto", url=self.url(h, "/?project=%d" % p["id"]))
        b.do("wait_text", sel="#slot-sidebar-agents", text="Đếm")
        pill = "(document.querySelector('.proj[data-project=\"%d\"] .pill-live') || {}).textContent || ''" % p["id"]
        self.assertEqual(b.do("eval", js=pill), "")
        # Starts and stops made elsewhere show in the project's count without a reload.
        for action, conv, want in (("start", a, "1"), ("start", b2, "2"), ("stop", a, "1"), ("stop", b2, "")):
            with self.subTest(action=action, conv=conv["id"]):
                self.assertEqual(self.api(h, "POST", "/api/conversations/%d/%s" % (conv["id"], action), {})[0], 200)
                b.do("wait_js", js="(%s) === '%s'" % (pill, want), timeout=10000)
        self.assertEqual(self.api(h, "POST", "/api/conversations/%d/start" % a["id"], {})[0], 200)
        b.do("wait_js", js="(%s) === '1'" % pill, timeout=10000)

        # The label beside the pin shows the terminal's size, the one the agent has.
        b.do("click", sel='.conv[data-id="%d"]' % a["id"])
        b.do("wait_text", sel=".conv-term", text="Stand-in ready", timeout=20000)
        b.do("wait_js", js=SIZE_LABEL + " !== ''", timeout=10000)
        shown = self.settled_label()
        self.assertEqual(self.host_size(1), shown)
        self.shot("size-label")
        self.no_page_errors()


class IdlePageTest(PageCase):
    def test_an_idle_hour_asks_no_route_twice_that_is_not_built(self):
        h = self.host_with_agent()
        p, c = self.project_with_conv(h, "Một giờ", start=False)
        b = self.browser
        b.do("clock_install")
        b.do("goto", url=self.url(h, "/?project=%d" % p["id"]))
        b.do("wait_text", sel="#slot-sidebar-agents", text="Một giờ")
        # The new-chat dialog lists the agents (its own fallback when the list route is not built).
        b.do("click", sel='.welcome [data-act="new-conv"]')
        b.do("wait_js", js="[...document.querySelectorAll('.hop-thoai select[name=agent] option')]"
                           ".some((o) => o.value === 'claude')")
        b.do("press", key="Escape")
        b.do("click", sel='.welcome [data-act="new-conv"]')
        b.do("wait_js", js="[...document.querySelectorAll('.hop-thoai select[name=agent] option')]"
                           ".some((o) => o.value === 'claude')")
        b.do("press", key="Escape")
        # An hour of the page's timers, in steps so that the answers come in between.
        for _ in range(12):
            b.do("clock_run", ms=5 * 60 * 1000)
            time.sleep(0.3)
        seen = {}
        for r in b.do("responses"):
            if r["status"] == 501:
                path = urllib.parse.urlsplit(r["url"]).path
                seen[path] = seen.get(path, 0) + 1
        self.assertTrue(all(n == 1 for n in seen.values()), seen)
        # No debug output in a user's console.
        chatter = [m for m in b.do("console_all") if not m.startswith("error: Failed to load resource")]
        self.assertEqual(chatter, [])


class SignInTest(PageCase):
    def test_sign_in_leaves_one_app_tab(self):
        h = self.host(signed_in=False)
        b = self.browser
        b.do("goto", url=self.url(h))
        b.do("wait", sel="#juv-login")
        b.do("click", sel="#juv-login-btn")
        popup = b.do("popup_url")
        self.assertTrue(popup.startswith(self.cloud.url + "/app/authorize?"), popup)
        b.do("popup_click", sel="button[type=submit]")
        b.do("wait", sel="#juv-app", timeout=20000)
        self.assertTrue(wait_until(lambda: len(b.do("pages")) == 1, 10), b.do("pages"))
        self.assertEqual(urllib.parse.urlsplit(b.do("pages")[0]).path, "/")
        self.shot("signed-in")
        self.no_page_errors()

    def test_cloud_that_does_not_answer_is_said_on_the_page_and_in_the_log(self):
        dead = "http://127.0.0.1:%d" % free_port()
        h = self.start_host(env={"JUV_SERVER_URL": dead})
        b = self.browser
        b.do("goto", url=self.url(h))
        b.do("wait", sel="#juv-login")
        b.do("click", sel="#juv-login-btn")
        b.do("wait_text", sel="#juv-login-msg", text="không gọi được máy chủ đăng nhập", timeout=15000)
        self.assertTrue(b.do("eval", js="document.getElementById('juv-login-msg').classList.contains('is-error')"))
        self.assertIn(dead, b.do("text", sel="#juv-login-msg"))
        # The tab opened for the cloud's page is closed again, not left on an error page.
        self.assertTrue(wait_until(lambda: len(b.do("pages")) == 1, 5), b.do("pages"))
        self.assertTrue(b.do("eval", js="!document.getElementById('juv-login-btn').disabled"))
        logged = lambda: "[auth] không gọi được máy chủ đăng nhập" in h.stdout() + h.stderr()  # noqa: E731
        self.assertTrue(wait_until(logged, 5), h.stderr())
        self.shot("login-cloud-down")


class WelcomePageTest(PageCase):
    def test_page_open_at_login_shows_the_welcome_chat(self):
        bindir = tempfile.mkdtemp(prefix="juv-ui-bin-")
        self.addCleanup(shutil.rmtree, bindir, True)
        path = os.path.join(bindir, "opencode")
        with open(path, "w", encoding="utf-8") as f:
            f.write(STANDIN)
        os.chmod(path, 0o755)
        h = self.host(signed_in=False, env={"PATH": bindir + os.pathsep + os.environ.get("PATH", "")})
        # Installed as agent setup leaves it, not logged in.
        db = sqlite3.connect(h.path("agents.db"), timeout=5)
        try:
            db.execute("INSERT INTO agents (id, name, installed, path, version, login, checked, status, scanned_at, "
                       "bat) VALUES ('opencode', 'OpenCode', 1, ?, '1.0.0', 'unknown', 1, 'ok', "
                       "'2026-12-17T00:00:00Z', 1) ON CONFLICT(id) DO UPDATE SET installed = 1, "
                       "path = excluded.path, checked = 1, status = 'ok'", (path,))
            db.commit()
        finally:
            db.close()
        b = self.browser
        b.do("goto", url=self.url(h))
        b.do("wait", sel="#juv-login")
        b.do("click", sel="#juv-login-btn")
        b.do("popup_click", sel="button[type=submit]")
        b.do("wait", sel="#juv-app", timeout=20000)
        loads = b.do("eval", js="performance.getEntriesByType('navigation').length")
        b.do("wait_text", sel="#slot-sidebar-agents", text="Tìm hiểu JUV", timeout=90000)
        b.do("wait_text", sel="#slot-sidebar-agents", text="Tính năng cơ bản của JUV", timeout=20000)
        self.assertEqual(b.do("eval", js="performance.getEntriesByType('navigation').length"), loads)
        self.shot("welcome-chat")


if __name__ == "__main__":
    unittest.main()
