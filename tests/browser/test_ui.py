"""The web UI in a real browser (Debian's Chromium through playwright-core),
against the real host and the local cloud juv-cloud, all on 127.0.0.1.

The browser runs in driver.mjs; these tests hold the processes and tell the
browser what to do. Screenshots land in build/browser-artifacts/.
"""

import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unicodedata
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

from hostfix import JUV_BIN, REPO, HostTestCase, free_port, wait_until  # noqa: E402
import pngpix  # noqa: E402
import ttfcmap  # noqa: E402
from test_local_cloud import CLOUD_BIN, Cloud, call  # noqa: E402

ARTIFACTS = os.environ.get("JUV_BROWSER_ARTIFACTS") or os.path.join(REPO, "build", "browser-artifacts")
DRIVER = os.path.join(HERE, "driver.mjs")
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fakes"))
import standin_agent  # noqa: E402
CHROMIUM = os.environ.get("JUV_CHROMIUM") or "/usr/bin/chromium"


class Browser:
    """One headless Chromium with a fresh profile, driven line by line.

    viewport: "WIDTHxHEIGHT" (1280x800 when None). fontconfig: a fontconfig
    file that decides which of the machine's fonts the browser may use.
    """

    def __init__(self, viewport=None, fontconfig=None):
        env = dict(os.environ, JUV_CHROMIUM=CHROMIUM, NO_PROXY="127.0.0.1,localhost", no_proxy="127.0.0.1,localhost")
        if viewport:
            env["JUV_VIEWPORT"] = viewport
        if fontconfig:
            env["FONTCONFIG_FILE"] = fontconfig
        self.proc = subprocess.Popen(["node", DRIVER], cwd=HERE, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        first = self._read()
        if not first.get("ready"):
            raise AssertionError("browser did not start: %r" % first)

    def _read(self):
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("browser ended: " + self.proc.stderr.read().decode(errors="replace"))
        return json.loads(line)

    def do(self, op, **kw):
        kw["op"] = op
        self.proc.stdin.write((json.dumps(kw) + "\n").encode())
        self.proc.stdin.flush()
        r = self._read()
        if not r.get("ok"):
            raise AssertionError("%s %s: %s" % (op, kw, r.get("error")))
        return r.get("value")

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(b'{"op":"quit"}\n')
                self.proc.stdin.flush()
                self.proc.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            f.close()


def sign_in(h, cloud):
    """Signs the host in through the local cloud's page, as the owner would."""
    st, _, body = h.post("/api/login", b"{}", {"X-JUV-Caller": h.nonce(), "Content-Type": "application/json"})
    assert st == 200, body
    url = json.loads(body)["authorize_url"]
    st, _, page = call(url)
    assert st == 200, page
    csrf = re.search(r'name="csrf" value="([^"]+)"', page.decode()).group(1)
    st, headers, _ = call(cloud.url + "/app/authorize", "POST", urllib.parse.urlencode({"csrf": csrf}).encode(),
                          {"Content-Type": "application/x-www-form-urlencoded", "Origin": cloud.url})
    assert st == 303, st
    st, headers, _ = call(headers["Location"])
    assert st == 302, st


class UICase(HostTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not os.access(CLOUD_BIN, os.X_OK):
            raise RuntimeError("juv-cloud binary not found at %s (set JUV_CLOUD_BIN)" % CLOUD_BIN)
        if not os.path.exists(os.path.join(HERE, "node_modules", "playwright-core")):
            raise RuntimeError("playwright-core missing: run npm ci in tests/browser")
        os.makedirs(ARTIFACTS, exist_ok=True)

    def setUp(self):
        self.data = tempfile.mkdtemp(prefix="juv-ui-cloud-")
        self.addCleanup(shutil.rmtree, self.data, True)
        self.cloud = Cloud(os.path.join(self.data, "db")).start()
        self.addCleanup(self.cloud.stop)
        self.browser = Browser()
        self.addCleanup(self.browser.close)

    def host(self, signed_in=True, **kw):
        kw.setdefault("env", {})["JUV_SERVER_URL"] = self.cloud.url
        h = self.start_host(**kw)
        if signed_in:
            sign_in(h, self.cloud)
        return h

    def url(self, h, path="/"):
        return "http://127.0.0.1:%d%s" % (h.port, path)

    def shot(self, name):
        return self.browser.do("screenshot", path=os.path.join(ARTIFACTS, name + ".png"))

    def no_page_errors(self):
        errs = [e for e in self.browser.do("console")
                if "favicon" not in e and "status of 501" not in e and "Failed to load resource" not in e]
        self.assertEqual(errs, [])


class LoginTest(UICase):
    def test_signed_out_page_signs_in_through_the_cloud(self):
        h = self.host(signed_in=False)
        b = self.browser
        b.do("goto", url=self.url(h))
        b.do("wait", sel="#juv-login")
        self.assertTrue(b.do("eval", js="document.getElementById('juv-app').hidden"))
        self.assertEqual(b.do("text", sel="#juv-login-btn"), "Đăng nhập")
        self.shot("login")

        b.do("click", sel="#juv-login-btn")
        popup = b.do("popup_url")
        self.assertTrue(popup.startswith(self.cloud.url + "/app/authorize?"), popup)
        b.do("popup_click", sel="button[type=submit]")
        # The page polls the status every 3 s and reloads once signed in.
        b.do("wait", sel="#juv-app", timeout=20000)
        self.assertTrue(b.do("eval", js="document.getElementById('juv-login').hidden"))
        self.assertTrue(os.path.exists(h.path("token.json")))
        self.no_page_errors()


class ShellTest(UICase):
    def test_frame_modules_and_plugin_routes(self):
        h = self.host()
        b = self.browser
        b.do("goto", url=self.url(h))
        b.do("wait", sel="#juv-app")
        # The built-in suite and frame add-on are listed and their modules mounted.
        b.do("wait_js", js="window.__ready || (window.JUV.on('modules:ready', function (d) { window.__ready = d; }), false)")
        self.assertEqual(b.do("eval", js="JUVModules.enabled()"), ["juv-suite", "rodivaz"])
        self.assertRegex(b.do("text", sel="#juv-version"), r"^v\d")
        # Stamped script references: the page asks for every script with ?v=.
        srcs = b.do("eval", js="[].map.call(document.scripts, function (s) { return s.getAttribute('src') || ''; })"
                               ".filter(function (s) { return s; })")
        self.assertTrue(srcs and all("?v=" in s for s in srcs), srcs)
        self.shot("frame")
        self.no_page_errors()

    def test_host_object_contract(self):
        h = self.host()
        b = self.browser
        b.do("goto", url=self.url(h))
        b.do("wait", sel="#juv-app")
        r = b.do("eval", js="""(async () => {
          const out = {};
          try { JUV.registerModule('x', {}); } catch (e) { out.reg = e.message; }
          // A sticky event reaches a late listener, after the caller's code.
          JUV.emit('demo:ready', 7);
          let got = null; JUV.on('demo:ready', (d) => { got = d; }); out.syncGot = got;
          await Promise.resolve(); out.lateGot = got;
          // One failing listener does not stop the others.
          let second = false; JUV.on('e1', () => { throw new Error('boom'); }); JUV.on('e1', () => { second = true; });
          JUV.emit('e1', 1); out.second = second;
          out.esc = JUV.esc('<a href="x">&\\'</a>') + '|' + JUV.esc(null);
          out.i18n = JUV.i18n({vi: {hi: 'Chào {ten}, {ten}'}})('hi', {ten: 'An'}) + '|' + JUV.i18n({vi: {}})('khac');
          out.headers = JUV.uiCallerHeaders()['X-JUV-Caller'] === window.__JUV_UI_NONCE__;
          const real = window.fetch;
          window.fetch = () => Promise.resolve(new Response('<html>', {status: 503}));
          try { await JUV.api('/x'); } catch (e) { out.api503 = e.message; out.api503s = e.status; }
          try { await JUV.createHost({}).api('/x'); } catch (e) { out.host503 = e.message; }
          window.fetch = () => Promise.resolve(new Response('{"error":"cần đăng nhập"}', {status: 401}));
          try { await JUV.api('/x'); } catch (e) { out.api401 = e.message; }
          window.fetch = () => Promise.reject(new TypeError('net'));
          try { await JUV.api('/x'); } catch (e) { out.api0 = e.message; }
          window.fetch = real;
          const st = await JUV.api('/api/status');
          out.authed = st.authenticated;
          try { JUV.createHost({}).slot('nope'); } catch (e) { out.slot = e.message; }
          JUV.registerToolDefault('t', () => 'default');
          JUV.registerToolHandler('t', () => JUV.TOOL_PASS);
          out.pass = await JUV.juv_tool('t') + '|' + JUV.hasToolHandler('t');
          JUV.registerToolHandler('t', () => undefined);
          out.empty = await JUV.juv_tool('t') + '|' + JUV.hasToolHandler('t');
          try { JUV.juv_tool_sync('none'); } catch (e) { out.noTool = e.message; }
          return out;
        })()""")
        self.assertEqual(r["reg"], "registerModule cần id và mount()")
        self.assertEqual((r["syncGot"], r["lateGot"]), (None, 7))
        self.assertTrue(r["second"])
        self.assertEqual(r["esc"], "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;|")
        self.assertEqual(r["i18n"], "Chào An, {ten}|khac")
        self.assertTrue(r["headers"])
        self.assertEqual(r["api503"], "JUV đang khởi động lại (hoặc vừa nạp bản mới) — chờ vài giây rồi thử lại. (HTTP 503)")
        self.assertEqual(r["api503s"], 503)
        self.assertEqual(r["host503"], "HTTP 503")
        self.assertEqual(r["api401"], "cần đăng nhập")
        self.assertEqual(r["api0"], "không nối được tới JUV — kiểm lại mạng rồi thử lại.")
        self.assertTrue(r["authed"])
        self.assertEqual(r["slot"], "slot không tồn tại: nope")
        self.assertEqual(r["pass"], "default|true")
        self.assertEqual(r["empty"], "default|false")
        self.assertEqual(r["noTool"], 'không có tool nào tên "none"')

    def test_cell_view_draws_colours_wide_cells_and_runs(self):
        h = self.host()
        b = self.browser
        b.do("goto", url=self.url(h))
        b.do("wait", sel="#juv-app")
        r = b.do("eval", js="""(async () => {
          const box = document.createElement('div');
          box.style.cssText = 'position:fixed;left:0;top:0;width:600px;height:200px';
          document.body.appendChild(box);
          const v = JUVGotmuxView.create(box, {});
          v.snapshot({type: 'screen_cells', proto: 1, seq: 1, cols: 20, rows: 3, cx: 3, cy: 1, hist: 0, hbase: 0,
            cells: [[{t: 'ab', r: 2, fg: 'i196'}, {t: '中', w: 2, bg: 'ff8800'}, {t: 'x', a: 1 | 4 | 256}],
                    [{t: 'R', a: 32}, {t: 'Việt'.normalize('NFD'), r: 4}],
                    []]});
          await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
          const rows = box.querySelectorAll('.gm-screen .gm-row');
          const spans = rows[0].querySelectorAll('span');
          const cw = parseFloat(getComputedStyle(box.firstChild).getPropertyValue('--gm-cw'));
          const wide = rows[0].querySelector('.gm-w2');
          const cursor = box.querySelector('.gm-cursor');
          const out = {
            rows: rows.length,
            text0: rows[0].textContent, text1: rows[1].textContent.normalize('NFC'),
            red: getComputedStyle(spans[0]).color,
            wideBg: getComputedStyle(spans[1]).backgroundColor,
            wideW: Math.round(wide.getBoundingClientRect().width / cw),
            bold: getComputedStyle(spans[2]).fontWeight, italic: getComputedStyle(spans[2]).fontStyle,
            under: getComputedStyle(spans[2]).textDecorationLine,
            revBg: getComputedStyle(rows[1].querySelector('span')).backgroundColor,
            cursorX: Math.round(new DOMMatrix(getComputedStyle(cursor).transform).m41 / cw),
            cursorCh: cursor.textContent.normalize('NFC'),
            xAt: Math.round((spans[2].getBoundingClientRect().left - rows[0].getBoundingClientRect().left) / cw),
          };
          v.destroy(); box.remove();
          return out;
        })()""")
        self.assertEqual(r["rows"], 3)
        self.assertEqual(r["text0"], "ab中x")
        self.assertEqual(r["text1"], "RViệt")
        self.assertEqual(r["red"], "rgb(255, 0, 0)")          # palette index 196
        self.assertEqual(r["wideBg"], "rgb(255, 136, 0)")     # true colour
        self.assertEqual(r["wideW"], 2)
        self.assertEqual((r["bold"], r["italic"], r["under"]), ("700", "italic", "underline"))
        self.assertEqual(r["revBg"], "rgb(215, 218, 224)")    # inverse: the default foreground
        self.assertEqual((r["cursorX"], r["cursorCh"]), (3, "ệ"))
        self.assertEqual(r["xAt"], 4)                         # 2 cells of run + 2 of the wide one

    def test_cell_view_pages_through_history(self):
        h = self.host()
        b = self.browser
        b.do("goto", url=self.url(h))
        b.do("wait", sel="#juv-app")
        r = b.do("eval", js="""(async () => {
          const frame = () => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
          const box = document.createElement('div');
          box.style.cssText = 'position:fixed;left:0;top:0;width:600px;height:200px';
          document.body.appendChild(box);
          const sent = [];
          const v = JUVGotmuxView.create(box, {send: (m) => sent.push(m)});
          const screen = (seq, hist, hbase, text) => ({type: 'screen_cells', proto: 1, seq, cols: 40, rows: 4, cx: 0, cy: 3,
            hist, hbase, cells: [[{t: text + '0'}], [{t: text + '1'}], [{t: text + '2'}], []]});
          v.snapshot(screen(1, 500, 0, 'S'));
          await frame();
          const scroller = box.querySelector('.gm-scroll');
          scroller.dispatchEvent(new WheelEvent('wheel', {deltaY: -100}));
          const first = sent.slice();
          const lines = (from, n) => Array.from({length: n}, (_, i) => [{t: 'H' + (from + i)}]);
          v.history({type: 'history_cells', proto: 1, seq: 1, cols: 40, from: 300, total: 500, hbase: 0, lines: lines(300, 200)});
          await frame();
          const histRows = box.querySelectorAll('.gm-hist .gm-row');
          // Ten more lines scroll off the screen: the tail is asked for, so no gap opens.
          sent.length = 0;
          v.snapshot(screen(2, 510, 0, 'T'));
          await frame();
          const tail = sent.slice();
          // A full snapshot replaces every row at once.
          const texts = [...box.querySelectorAll('.gm-screen .gm-row')].map((e) => e.textContent);
          const out = {first, histCount: histRows.length, top: histRows[0].textContent,
                       last: histRows[histRows.length - 1].textContent, tail, texts};
          v.destroy(); box.remove();
          return out;
        })()""")
        self.assertEqual(r["first"], [{"type": "history", "from": 300, "n": 200, "abs": True}])
        self.assertEqual((r["histCount"], r["top"], r["last"]), (200, "H300", "H499"))
        self.assertEqual(r["tail"], [{"type": "history", "from": 500, "n": 10, "abs": True}])
        self.assertEqual(r["texts"], ["T0", "T1", "T2", ""])

    def test_key_encoding(self):
        h = self.host()
        b = self.browser
        b.do("goto", url=self.url(h))
        b.do("wait", sel="#juv-app")
        r = b.do("eval", js="""(() => {
          const k = (key, mods) => JUVTerminal.encodeKey(Object.assign({key, ctrlKey: false, altKey: false,
            shiftKey: false, metaKey: false, isComposing: false}, mods || {}));
          return {
            a: k('a'), viet: k('ệ'), enter: k('Enter'), bs: k('Backspace'), up: k('ArrowUp'), esc: k('Escape'),
            tab: k('Tab'), btab: k('Tab', {shiftKey: true}), cc: k('c', {ctrlKey: true}), cl: k('L', {ctrlKey: true}),
            cbr: k('[', {ctrlKey: true}), altx: k('x', {altKey: true}), cup: k('ArrowUp', {ctrlKey: true}),
            del: k('Delete'), f1: k('F1'), f5: k('F5'), pgdn: k('PageDown'), shift: k('Shift'),
            ime: k('Process'), meta: k('c', {metaKey: true}), space: k(' '),
          };
        })()""")
        self.assertEqual(r["a"], {"data": "a"})
        self.assertEqual(r["viet"], {"data": "ệ"})
        self.assertEqual(r["enter"], {"key": "Enter"})
        self.assertEqual(r["bs"], {"key": "BSpace"})
        self.assertEqual(r["up"], {"key": "Up"})
        self.assertEqual(r["esc"], {"key": "Escape"})
        self.assertEqual(r["tab"], {"key": "Tab"})
        self.assertEqual(r["btab"], {"key": "BTab"})
        self.assertEqual(r["cc"], {"data": "\x03"})
        self.assertEqual(r["cl"], {"data": "\x0c"})
        self.assertEqual(r["cbr"], {"data": "\x1b"})
        self.assertEqual(r["altx"], {"data": "\x1bx"})
        self.assertEqual(r["cup"], {"data": "\x1b[1;5A"})
        self.assertEqual(r["del"], {"data": "\x1b[3~"})
        self.assertEqual(r["f1"], {"data": "\x1bOP"})
        self.assertEqual(r["f5"], {"data": "\x1b[15~"})
        self.assertEqual(r["pgdn"], {"key": "PageDown"})
        self.assertEqual(r["space"], {"data": " "})
        self.assertIsNone(r["shift"])
        self.assertIsNone(r["ime"])
        self.assertIsNone(r["meta"])

    def test_page_reconnects_after_the_host_restarts(self):
        h = self.host()
        b = self.browser
        b.do("goto", url=self.url(h))
        b.do("wait", sel="#juv-app")
        b.do("eval", js="window.__rc = 0; JUV.on('ws:reconnect', () => { window.__rc++; }); 1")
        b.do("wait_js", js="!document.body.classList.contains('is-offline')")
        home, port = h.home, h.port
        h.kill()
        b.do("wait_js", js="document.body.classList.contains('is-offline')", timeout=10000)
        h2 = self.start_host(home=home, port=port, env={"JUV_SERVER_URL": self.cloud.url})
        self.assertEqual(h2.port, port)
        b.do("wait_js", js="window.__rc >= 1", timeout=15000)
        # The nonce outlives the host, so the old page's requests still count as the UI's.
        st = b.do("eval", js="JUV.api('/api/status').then((s) => s.authenticated)")
        self.assertTrue(st)
        self.shot("reconnected")


class NaoTest(UICase):
    """The settings tab "Não" follows the model proxy's install job: the
    stand-in proxy in place, no marker, so the host installs it at start."""

    def test_the_tab_shows_the_install_job_until_the_proxy_is_ready(self):
        home = self.temp_home()
        d = os.path.join(home, ".cliproxyapi")
        os.makedirs(d)
        with open(os.path.join(REPO, "tests", "fakes", "standin_proxy.py")) as f, \
                open(os.path.join(d, "cli-proxy-api"), "w") as out:
            out.write(f.read())
        os.chmod(os.path.join(d, "cli-proxy-api"), 0o755)
        stubs = os.path.join(REPO, "tests", "fakes", "stubs")
        h = self.host(home=home, env={"PATH": stubs + os.pathsep + os.environ.get("PATH", "")})
        b = self.browser
        b.do("goto", url=self.url(h))
        b.do("wait", sel="#juv-app")
        b.do("wait_js", js="window.JUV && JUV.settingsSections().some(function (s) { return s.id === 'nao'; })")
        b.do("eval", js="JUV.openSettings('nao')")
        b.do("wait_text", sel="#juv-settings-tabs", text="Não")
        b.do("wait_text", sel=".juv-nao-logs", text="✓ Não đã sẵn sàng", timeout=30000)
        self.assertEqual(b.do("text", sel=".juv-nao-phase"), "Xong")
        self.assertEqual(b.do("text", sel=".juv-nao-pct-text"), "100%")
        self.assertIn("Đã có CPA sẵn — bỏ qua tải", b.do("text", sel=".juv-nao-logs"))
        b.do("wait_text", sel=".juv-nao-state", text="Não đang chạy ở cổng", timeout=15000)
        self.shot("nao-ready")
        self.no_page_errors()

    def test_the_tab_keeps_keys_masked_and_signs_an_account_in_by_paste(self):
        home = self.temp_home()
        d = os.path.join(home, ".cliproxyapi")
        os.makedirs(d)
        with open(os.path.join(REPO, "tests", "fakes", "standin_proxy.py")) as f, \
                open(os.path.join(d, "cli-proxy-api"), "w") as out:
            out.write(f.read())
        os.chmod(os.path.join(d, "cli-proxy-api"), 0o755)
        lport = free_port()
        with open(os.path.join(d, "standin.json"), "w") as f:
            json.dump({"login": "ok:new@x.test", "login_port": lport}, f)
        stubs = os.path.join(REPO, "tests", "fakes", "stubs")
        h = self.host(home=home, env={"PATH": stubs + os.pathsep + os.environ.get("PATH", "")})
        b = self.browser
        b.do("goto", url=self.url(h))
        b.do("wait", sel="#juv-app")
        b.do("wait_js", js="window.JUV && JUV.settingsSections().some(function (s) { return s.id === 'nao'; })")
        b.do("eval", js="JUV.openSettings('nao')")
        b.do("wait_text", sel=".juv-nao-logs", text="✓ Não đã sẵn sàng", timeout=30000)
        b.do("wait_js", js="document.querySelectorAll('.juv-nao-key-nha option').length === 9")

        # A key of the custom provider: shown masked with its label, never whole.
        b.do("eval", js="(function (q) { q('.juv-nao-key-nha').value = 'openai';"
                        " q('.juv-nao-key-nha').dispatchEvent(new Event('change'));"
                        " q('.juv-nao-key').value = 'kX-0123456789'; q('.juv-nao-key-label').value = 'Thử';"
                        " q('.juv-nao-key-base').value = 'http://127.0.0.1:9/v1';"
                        " q('.juv-nao-key-model').value = 'm1'; })(document.querySelector.bind(document))")
        b.do("click", sel="button[data-nao=addkey]")
        b.do("wait_text", sel=".juv-nao-keys", text="kX-0…6789")
        keys = b.do("text", sel=".juv-nao-keys")
        self.assertIn("Thử", keys)
        self.assertNotIn("kX-0123456789", b.do("eval", js="document.body.innerHTML"))

        # An account signed in on "another device": the final address pasted.
        b.do("eval", js="document.querySelector('.juv-nao-login-nha').value = 'codex'")
        b.do("click", sel="button[data-nao=login]")
        b.do("wait_text", sel=".juv-nao-login-url", text="https://auth.standin.invalid/", timeout=15000)
        link = b.do("text", sel=".juv-nao-login-url")
        state = link.rsplit("=", 1)[1]
        b.do("eval", js="document.querySelector('.juv-nao-paste').value = "
                        "'http://localhost:%d/auth/callback?code=c&state=%s'" % (lport, state))
        b.do("click", sel="button[data-nao=dan]")
        b.do("wait_text", sel=".juv-nao-login-state", text="Đã đăng nhập", timeout=15000)
        b.do("wait_text", sel=".juv-nao-acc", text="new@x.test", timeout=10000)
        self.shot("nao-sources")

        b.do("click", sel="button[data-nao=delkey]")
        b.do("wait_js", js="!document.querySelector('.juv-nao-keys').textContent.includes('kX-0')")
        self.no_page_errors()


class AgentWizardTest(UICase):
    """A fresh machine with the real Codex from npm: the new-chat dialog
    leads to the agent-setup dialog, whose test run makes Codex usable."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Installed once per class into its own prefix; npm's cache is kept,
        # so later runs install from it.
        cls.prefix = tempfile.mkdtemp(prefix="juv-ui-codex-")
        r = subprocess.run(["npm", "install", "-g", "--prefix", cls.prefix, "--no-audit", "--no-fund",
                            "--prefer-offline", "@openai/codex"], capture_output=True, text=True, timeout=280)
        if r.returncode != 0:
            shutil.rmtree(cls.prefix, True)
            raise RuntimeError("npm install @openai/codex failed:\n" + r.stdout + r.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, True)
        super().tearDownClass()

    def api(self, h, method, path, body=None):
        st, _, data = h.request(method, path, {"X-JUV-Caller": h.nonce(), "Content-Type": "application/json"},
                                None if body is None else json.dumps(body).encode())
        return st, (json.loads(data) if data else None)

    def test_new_chat_leads_to_setup_and_codex_runs(self):
        codex = os.path.join(self.prefix, "bin", "codex")
        h = self.host(env={"PATH": os.path.dirname(codex) + os.pathsep + os.environ.get("PATH", "")})

        def found():
            try:
                db = sqlite3.connect(h.path("agents.db"), timeout=5)
                try:
                    return db.execute("SELECT path FROM agents WHERE id='codex' AND installed=1").fetchone()
                finally:
                    db.close()
            except sqlite3.Error:
                return None
        self.assertEqual(wait_until(found, 20), (codex,), "the scan at start did not find Codex")
        st, p = self.api(h, "POST", "/api/projects", {"name": "Codex thật"})
        self.assertEqual(st, 200, p)

        b = self.browser
        b.do("goto", url=self.url(h, "/?project=%d" % p["id"]))
        b.do("wait", sel='.welcome [data-act="new-conv"]', timeout=15000)
        b.do("click", sel='.welcome [data-act="new-conv"]')
        # Nothing has passed a test run yet: no agent to offer, a way to the setup.
        b.do("wait", sel=".hop-thoai [data-no-agent]", timeout=10000)
        self.assertTrue(b.do("eval", js="document.querySelector('.hop-thoai .btn-primary').disabled"))
        self.shot("new-chat-no-agent")
        b.do("click", sel=".hop-thoai [data-setup]")
        row = '#juv-agent-wizard .aw-row[data-agent="codex"]'
        b.do("wait", sel=row + " .aw-path", timeout=15000)
        self.assertEqual(b.do("text", sel=row + " .aw-path"), codex)
        names = b.do("eval", js="[...document.querySelectorAll('#juv-agent-wizard .aw-row')]"
                                ".map((r) => r.getAttribute('data-agent'))")
        self.assertEqual(names, ["claude", "codex", "cursor", "kiro", "opencode", "antigravity", "grok", "hermes",
                                 "keppo-mini", "keppo-medium"])
        # The install command of a missing agent is shown, not run.
        self.assertIn("npm install -g @anthropic-ai/claude-code",
                      b.do("text", sel='#juv-agent-wizard .aw-row[data-agent="claude"]'))
        self.shot("agent-wizard")
        b.do("click", sel=row + ' [data-act="test"]')
        b.do("wait_text", sel=row + " .aw-msg", text="OK (đã cài", timeout=30000)
        self.assertEqual(b.do("text", sel=row + " .aw-msg"),
                         "OK (đã cài — --version chạy được; login/quota user tự xử ở shell)")
        self.assertEqual(b.do("text", sel=row + " .aw-status"), "Dùng được")
        self.shot("agent-wizard-tested")

        b.do("click", sel='#juv-agent-wizard button[value="close"]')
        b.do("wait_js", js="[...document.querySelectorAll('.hop-thoai select[name=agent] option')]"
                           ".some((o) => o.value === 'codex')", timeout=10000)
        b.do("eval", js="document.querySelector('.hop-thoai select[name=agent]').value = 'codex'; 1")
        b.do("click", sel=".hop-thoai .btn-primary")
        b.do("wait_text", sel=".conv-term", text="Codex", timeout=40000)
        time.sleep(2)
        self.shot("codex-first-screen")
        self.no_page_errors()


STANDIN = """#!/bin/sh
if [ "$1" = "--version" ]; then echo "1.0.0"; exit 0; fi
printf '\\033[1;38;5;45mStand-in agent\\033[0m s\\303\\265n s\\303\\240ng\\n'
while IFS= read -r line; do printf 'echo: %s\\n' "$line"; done
"""


class AgentCase(UICase):
    """A conversation with a stand-in agent (a script named like the real
    program, first on the host's PATH) in a real pseudo terminal."""

    def host_with_agent(self, env=None, script=STANDIN, hooks=False, **kw):
        """hooks: the stand-in that ends each turn with the real stop hook.

        The plain terminal flow unless env names another: these tests read
        the raw and cell views, not the frame add-on's."""
        env = dict({"JUV_SCREENFLOW": "term"}, **(env or {}))
        bindir = tempfile.mkdtemp(prefix="juv-ui-bin-")
        self.addCleanup(shutil.rmtree, bindir, True)
        if hooks:
            path = standin_agent.install(bindir, "claude")
            env = dict(env or {}, STANDIN_JUV=JUV_BIN)
        else:
            path = os.path.join(bindir, "claude")
            with open(path, "w", encoding="utf-8") as f:
                f.write(script)
            os.chmod(path, 0o755)
        self.agent_path = path
        h = self.host(env=dict(env or {}, PATH=bindir + os.pathsep + os.environ.get("PATH", "")), **kw)
        # Found and test-run as agent setup would leave it in the agent store
        # (the host's own scan at start may have stored the row already).
        db = sqlite3.connect(h.path("agents.db"), timeout=5)
        try:
            db.execute("INSERT INTO agents (id, name, installed, path, version, login, checked, status, scanned_at, "
                       "bat) VALUES ('claude', 'Claude Code', 1, ?, '1.0.0', 'unknown', 1, 'ok', "
                       "'2026-12-17T00:00:00Z', 1) ON CONFLICT(id) DO UPDATE SET installed = 1, "
                       "path = excluded.path, checked = 1, status = 'ok'", (path,))
            db.commit()
        finally:
            db.close()
        return h

    def api(self, h, method, path, body=None):
        st, _, data = h.request(method, path, {"X-JUV-Caller": h.nonce(), "Content-Type": "application/json"},
                                None if body is None else json.dumps(body).encode())
        return st, (json.loads(data) if data else None)

    def open_conversation(self, h, title="Cuộc chat", browser=None):
        """A started conversation opened in the browser; its (project, conversation)."""
        st, p = self.api(h, "POST", "/api/projects", {"name": "Dự án " + title})
        self.assertEqual(st, 200, p)
        st, c = self.api(h, "POST", "/api/conversations",
                         {"project_id": p["id"], "agent_id": "claude", "title": title, "start": True})
        self.assertEqual(st, 200, c)
        self.goto_conversation(h, p, c, browser)
        return p, c

    def goto_conversation(self, h, p, c, browser=None):
        b = browser or self.browser
        b.do("goto", url=self.url(h, "/?project=%d&conv=%d" % (p["id"], c["id"])))
        b.do("wait_js", js="window.JUVApp && JUVApp.terminal() && JUVApp.terminal().connected()"
                           " && JUVApp.terminal().size().cols > 0", timeout=20000)


class ConversationTest(AgentCase):
    def test_open_type_and_see_the_echo(self):
        h = self.host_with_agent()
        st, p = self.api(h, "POST", "/api/projects", {"name": "Thử giao diện"})
        self.assertEqual(st, 200, p)
        st, c = self.api(h, "POST", "/api/conversations",
                         {"project_id": p["id"], "agent_id": "claude", "title": "Chào agent", "start": True})
        self.assertEqual(st, 200, c)
        b = self.browser
        b.do("goto", url=self.url(h))
        b.do("wait", sel="#juv-app")
        b.do("click", sel='.conv[data-id="%d"]' % c["id"])
        b.do("wait_text", sel=".conv-term", text="Stand-in agent", timeout=20000)
        self.assertIn("sõn sàng", b.do("text", sel=".conv-term"))
        b.do("click", sel=".conv-term")
        b.do("type", text="hi")
        b.do("press", key="Enter")
        b.do("wait_text", sel=".conv-term", text="echo: hi", timeout=10000)
        self.shot("conversation")
        self.assertIn(b.do("eval", js="JUVApp.terminal().mode()"), ("cells", "raw"))
        # The size pin: the host answers the claim, the button shows it.
        b.do("click", sel='.conv-head [data-act="pin"]')
        b.do("wait", sel='.conv-head [data-act="pin"].is-on', timeout=10000)
        b.do("click", sel='.conv-head [data-act="pin"]')
        b.do("wait_js", js="!document.querySelector('.conv-head [data-act=pin]').classList.contains('is-on')")
        self.no_page_errors()

    def test_reopened_terminal_shows_the_same_picture(self):
        # The page sizes the host's terminal; a page opened afterwards replays
        # the emulator's picture at that size, so no line scrolls away or wraps.
        h = self.host_with_agent(env={"JUV_VT_EMU": "on"})
        st, p = self.api(h, "POST", "/api/projects", {"name": "Mở lại"})
        st, c = self.api(h, "POST", "/api/conversations",
                         {"project_id": p["id"], "agent_id": "claude", "title": "Mở lại", "start": True})
        self.assertEqual(st, 200, c)
        b = self.browser
        page = self.url(h, "/?project=%d&conv=%d" % (p["id"], c["id"]))
        b.do("goto", url=page)
        b.do("wait_text", sel=".conv-term", text="Stand-in agent", timeout=20000)
        b.do("click", sel=".conv-term")
        b.do("type", text="hi")
        b.do("press", key="Enter")
        b.do("wait_text", sel=".conv-term", text="echo: hi", timeout=10000)
        for _ in range(2):
            b.do("goto", url=page)
            b.do("wait_text", sel=".conv-term", text="echo: hi", timeout=20000)
            b.do("wait_js", js="JUVApp.terminal() && JUVApp.terminal().connected()")
            rows = b.do("eval", js="[...document.querySelectorAll('.conv-term .xterm-rows > div')]"
                                   ".slice(0, 3).map((r) => r.textContent.trimEnd())")
            self.assertEqual(rows, ["Stand-in agent sõn sàng", "hi", "echo: hi"])
        self.shot("reopened")
        self.no_page_errors()

    def test_open_conversation_outlives_a_host_restart(self):
        h = self.host_with_agent()
        st, p = self.api(h, "POST", "/api/projects", {"name": "Khởi động lại"})
        st, c = self.api(h, "POST", "/api/conversations",
                         {"project_id": p["id"], "agent_id": "claude", "title": "Qua lần khởi động", "start": True})
        self.assertEqual(st, 200, c)
        b = self.browser
        b.do("goto", url=self.url(h, "/?project=%d&conv=%d" % (p["id"], c["id"])))
        b.do("wait_text", sel=".conv-term", text="Stand-in agent", timeout=20000)
        b.do("click", sel=".conv-term")
        b.do("type", text="hi")
        b.do("press", key="Enter")
        b.do("wait_text", sel=".conv-term", text="echo: hi", timeout=10000)
        self.shot("restart-before")

        # The host goes away with the agent; the same page sees it and waits.
        home, port, env = h.home, h.port, dict(h.env)
        h.kill()
        b.do("wait_text", sel=".term-state", text="Mất kết nối", timeout=10000)
        h2 = self.start_host(home=home, port=port, env={"JUV_SERVER_URL": self.cloud.url, "PATH": env["PATH"]})
        self.assertEqual(h2.port, port)
        # The stored login still holds; the chat that ran comes back by itself
        # and the open terminal attaches to it again.
        b.do("wait_js", js="document.querySelector('.term-state').hidden", timeout=30000)
        b.do("click", sel=".conv-term")
        b.do("type", text="lại")
        b.do("press", key="Enter")
        b.do("wait_text", sel=".conv-term", text="echo: lại", timeout=10000)
        # The page's own link to the host is back as well.
        b.do("wait_js", js="!document.body.classList.contains('is-offline')", timeout=10000)
        self.shot("restart-after")
        st = b.do("eval", js="JUV.api('/api/status').then((s) => s.authenticated)")
        self.assertTrue(st)

    def test_cells_of_a_plain_terminal(self):
        # Without "term" among the capabilities the host sends cell pictures
        # of its own emulator: the cell view end to end, keys as key names.
        h = self.host_with_agent()
        st, p = self.api(h, "POST", "/api/projects", {"name": "Ô chữ"})
        st, c = self.api(h, "POST", "/api/conversations",
                         {"project_id": p["id"], "agent_id": "claude", "title": "Ô", "start": True})
        self.assertEqual(st, 200, c)
        b = self.browser
        b.do("goto", url=self.url(h))
        b.do("wait", sel="#juv-app")
        b.do("eval", js="""(() => {
          const box = document.createElement('div');
          box.id = 'cellbox';
          box.style.cssText = 'position:fixed;left:300px;top:80px;width:700px;height:300px;z-index:99';
          document.body.appendChild(box);
          window.__t = JUVTerminal.open(box, %d, {caps: ['screen_cells', 'slash']});
          return 1;
        })()""" % c["id"])
        b.do("wait_text", sel="#cellbox .gm-screen", text="Stand-in agent", timeout=20000)
        self.assertEqual(b.do("eval", js="__t.mode()"), "cells")
        b.do("click", sel="#cellbox .gm-view")
        b.do("type", text="xin chào")
        b.do("press", key="Enter")
        b.do("wait_text", sel="#cellbox .gm-screen", text="echo: xin chào", timeout=10000)
        self.shot("cells")
        self.no_page_errors()

    def test_project_and_conversation_made_from_the_page(self):
        h = self.host_with_agent()
        b = self.browser
        b.do("goto", url=self.url(h))
        b.do("wait", sel="#juv-app")
        b.do("click", sel='.welcome [data-act="new-project"]')
        b.do("wait", sel=".hop-thoai input[name=name]")
        b.do("type", text="Dự án từ trang")
        b.do("press", key="Enter")
        b.do("wait_text", sel="#slot-sidebar-agents", text="Dự án từ trang")
        # With the project open, the welcome card offers a chat in it.
        b.do("wait", sel='.welcome [data-act="new-conv"]')
        b.do("click", sel='.conv-new')
        b.do("wait_js", js="[...document.querySelectorAll('.hop-thoai select[name=agent] option')].some((o) => o.value === 'claude')")
        self.shot("new-conversation")
        b.do("eval", js="document.querySelector('.hop-thoai select[name=agent]').value = 'claude'; 1")
        b.do("click", sel=".hop-thoai .btn-primary")
        b.do("wait_text", sel=".conv-term", text="Stand-in agent", timeout=20000)
        title = b.do("text", sel=".conv-head-title")
        self.assertRegex(title, r"^JUV #\d+$")
        st, convs = self.api(h, "GET", "/api/projects")
        self.assertEqual([p["name"] for p in convs["projects"]], ["Dự án từ trang"])
        b.do("click", sel='.conv-head [data-act="stop"]')
        b.do("wait", sel='.conv-head [data-act="start"]', timeout=10000)
        self.no_page_errors()

    def test_row_marks_a_chat_whose_agent_waits(self):
        # Hooks alone decide here: no output-silence tick, no screen decider.
        h = self.host_with_agent(env={"STANDIN_THINK_MS": "2500", "JUV_QA": "0", "JUV_HOOKSTOP_MAN": "0"},
                                 hooks=True)
        st, p = self.api(h, "POST", "/api/projects", {"name": "Chờ lượt"})
        st, c = self.api(h, "POST", "/api/conversations", {"project_id": p["id"], "agent_id": "claude", "start": True})
        self.assertEqual(st, 200, c)
        row = '.conv[data-id="%d"] .dot' % c["id"]
        b = self.browser
        b.do("goto", url=self.url(h, "/?project=%d&conv=%d" % (p["id"], c["id"])))
        b.do("wait", sel=row + ".is-live", timeout=15000)
        b.do("wait_text", sel=".conv-term", text="❯", timeout=20000)
        self.assertFalse(b.do("eval", js="!!document.querySelector('%s.is-idle')" % row), "undecided shown idle")
        b.do("click", sel=".conv-term")
        b.do("type", text="hi")
        b.do("press", key="Enter")
        # The turn ends with the agent's hook: the row shows the mark...
        b.do("wait", sel=row + ".is-idle", timeout=20000)
        self.shot("idle-mark")
        # ...until the next Enter starts a turn.
        b.do("press", key="Enter")
        b.do("wait_js", js="!document.querySelector('%s.is-idle')" % row, timeout=5000)
        b.do("wait", sel=row + ".is-idle", timeout=20000)
        self.no_page_errors()

    def test_group_lead_and_member_are_marked_in_the_list(self):
        h = self.host_with_agent()
        st, p = self.api(h, "POST", "/api/projects", {"name": "Nhóm"})
        ids = []
        for title in ("Lead", "Member", "Khác"):
            st, c = self.api(h, "POST", "/api/conversations",
                             {"project_id": p["id"], "agent_id": "claude", "title": title, "start": False})
            self.assertEqual(st, 200, c)
            ids.append(c["id"])
        with open(h.path("device_id")) as f:
            dev = f.read().strip()
        st, g = self.api(h, "POST", "/api/agent-chat/group/create",
                         {"lead_key": "%s:%d" % (dev, ids[0]), "members": ["%s:%d" % (dev, ids[1])]})
        self.assertEqual(st, 201, g)
        b = self.browser
        b.do("goto", url=self.url(h, "/?project=%d" % p["id"]))
        lead = '.conv[data-id="%d"] [data-group-role="lead"]' % ids[0]
        b.do("wait", sel=lead, timeout=15000)
        self.assertTrue(b.do("eval", js="!!document.querySelector('.conv[data-id=\"%d\"] "
                                        "[data-group-role=\"member\"]')" % ids[1]))
        self.assertFalse(b.do("eval", js="!!document.querySelector('.conv[data-id=\"%d\"] "
                                         "[data-group-role]')" % ids[2]))
        self.shot("group-marks")
        self.no_page_errors()

    def test_stopped_agent_shows_its_state_and_starts_again(self):
        h = self.host_with_agent()
        st, p = self.api(h, "POST", "/api/projects", {"name": "Dự án B"})
        st, c = self.api(h, "POST", "/api/conversations", {"project_id": p["id"], "agent_id": "claude", "start": False})
        self.assertEqual(st, 200, c)
        b = self.browser
        b.do("goto", url=self.url(h, "/?project=%d&conv=%d" % (p["id"], c["id"])))
        b.do("wait_text", sel=".term-state", text="agent chưa chạy", timeout=15000)
        self.shot("not-running")
        b.do("click", sel=".term-state .btn")
        b.do("wait_text", sel=".conv-term", text="Stand-in agent", timeout=20000)
        b.do("wait_js", js="document.querySelector('.term-state').hidden")

    def test_page_follows_a_stop_and_start_made_elsewhere(self):
        h = self.host_with_agent()
        st, p = self.api(h, "POST", "/api/projects", {"name": "Dự án C"})
        st, c = self.api(h, "POST", "/api/conversations", {"project_id": p["id"], "agent_id": "claude", "start": True})
        self.assertEqual(st, 200, c)
        b = self.browser
        b.do("goto", url=self.url(h, "/?project=%d&conv=%d" % (p["id"], c["id"])))
        b.do("wait_text", sel=".conv-term", text="Stand-in agent", timeout=20000)
        # Another page (here the API) stops the agent, then starts it again.
        self.assertEqual(self.api(h, "POST", "/api/conversations/%d/stop" % c["id"], {})[0], 200)
        b.do("wait", sel='.conv-head [data-act="start"]', timeout=10000)
        b.do("wait_text", sel=".term-state", text="agent chưa chạy", timeout=15000)
        self.assertEqual(self.api(h, "POST", "/api/conversations/%d/start" % c["id"], {})[0], 200)
        b.do("wait", sel='.conv-head [data-act="stop"]', timeout=10000)
        b.do("wait_js", js="JUVApp.terminal().connected()", timeout=15000)
        b.do("wait_js", js="document.querySelector('.term-state').hidden")
        b.do("click", sel=".conv-term")
        b.do("type", text="again")
        b.do("press", key="Enter")
        b.do("wait_text", sel=".conv-term", text="echo: again", timeout=10000)
        self.no_page_errors()

    def test_prompt_box_sends_a_tagged_prompt_and_the_affix_dialog_saves(self):
        h = self.host_with_agent()
        st, p = self.api(h, "POST", "/api/projects", {"name": "Hộp prompt"})
        self.assertEqual(st, 200, p)
        st, c = self.api(h, "POST", "/api/conversations", {"project_id": p["id"], "agent_id": "claude", "start": True})
        self.assertEqual(st, 200, c)
        b = self.browser
        b.do("goto", url=self.url(h, "/?project=%d&conv=%d" % (p["id"], c["id"])))
        b.do("wait_text", sel=".conv-term", text="Stand-in agent", timeout=20000)
        b.do("click", sel=".prompt-input")
        b.do("type", text="xin chào từ hộp")
        b.do("press", key="Enter")
        b.do("wait_text", sel=".conv-term", text="echo: [PromptID #1] xin chào từ hộp", timeout=15000)
        self.assertEqual(b.do("eval", js="document.querySelector('.prompt-input').value"), "")

        b.do("click", sel="[data-prompt-affix]")
        b.do("wait", sel=".affix-form")
        b.do("wait_js", js="document.querySelector('.affix-form [name=everyN]').value === '3'")
        b.do("click", sel=".affix-form textarea[name=prefix]")
        b.do("type", text="Trả lời ngắn.")
        self.shot("affix-dialog")
        b.do("click", sel=".affix-form .form-actions .btn-primary")
        b.do("wait_js", js="!document.querySelector('.affix-form')")
        st, a = self.api(h, "GET", "/api/affix?scope=conv&id=%d" % c["id"])
        self.assertEqual((st, a["prefix"], a["prefixOn"]), (200, "Trả lời ngắn.", True))

        b.do("click", sel=".prompt-input")
        b.do("type", text="lượt hai")
        b.do("press", key="Enter")
        b.do("wait_text", sel=".conv-term", text="echo: lượt hai", timeout=15000)
        self.assertIn("echo: [PromptID #2] Trả lời ngắn.", b.do("text", sel=".conv-term"))
        self.shot("prompt-box")
        self.no_page_errors()


# A full-screen agent: at start and at every change of its terminal's size it
# draws a frame of exactly that size, overwriting every cell without clearing
# the screen first (as agents that redraw only what changed do).
FULLSCREEN = r"""#!/usr/bin/env python3
import os, signal, sys, time
if sys.argv[1:] == ["--version"]:
    print("1.0.0")
    sys.exit(0)
def draw(*_):
    cols, rows = os.get_terminal_size(0)
    out = ["\x1b[?25l"]
    for y in range(rows):
        if y in (0, rows - 1):
            line = "+" + "-" * (cols - 2) + "+"
        elif y == 1:
            line = "|" + ("size %dx%d" % (cols, rows)).ljust(cols - 2, ".") + "|"
        else:
            line = "|" + "." * (cols - 2) + "|"
        out.append("\x1b[%d;1H%s" % (y + 1, line))
    os.write(1, "".join(out).encode())
signal.signal(signal.SIGWINCH, draw)
draw()
while True:
    time.sleep(3600)
"""

# A line agent with more output than a screen holds, then an input line.
LONG_OUTPUT = """#!/bin/sh
if [ "$1" = "--version" ]; then echo "1.0.0"; exit 0; fi
i=1; while [ $i -le 80 ]; do echo "dòng $i"; i=$((i+1)); done
printf '> '
while IFS= read -r line; do printf 'echo: %s\\n> ' "$line"; done
"""

# Vietnamese letters with one and two marks, each followed by a space, and
# the glyphs agents draw their spinners, frames and lists with.
MARKS = "ế ấ ầ ẫ ộ ữ ằ ẳ ỹ ự Ở Ữ đ tiếng Việt"
SPINNERS = "⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏ ✻✽✶✳✢· ●○◐◓◑◒ ╭─╮│╰─╯├┤ █▌▐░ ✓✗✔✘⚠❯›…"
LETTERS = MARKS.replace(" ", "")


def vietnamese_letters():
    """Every Vietnamese vowel with each tone mark, both cases, and đ."""
    out = set("đĐ")
    for base in "aăâeêioôơuưy":
        for mark in ("", "\u0300", "\u0301", "\u0309", "\u0303", "\u0323"):
            for b in (base, base.upper()):
                out.add(unicodedata.normalize("NFC", b + mark))
    return out


def marks_agent():
    nfd = unicodedata.normalize("NFD", MARKS)
    nfc = unicodedata.normalize("NFC", MARKS)
    return ("#!/bin/sh\nif [ \"$1\" = \"--version\" ]; then echo \"1.0.0\"; exit 0; fi\n"
            "cat <<'EOF'\n%s\n%s\n%s\nEOF\nwhile IFS= read -r line; do :; done\n" % (nfd, nfc, SPINNERS))


def fontconfig_without_terminal_fonts(folder):
    """A fontconfig file that lets the browser see only Debian's DejaVu set,
    as a viewer's machine without the terminal's fonts would."""
    path = os.path.join(folder, "fonts.conf")
    with open(path, "w") as f:
        f.write('<?xml version="1.0"?>\n<!DOCTYPE fontconfig SYSTEM "fonts.dtd">\n<fontconfig>\n'
                '  <dir>/usr/share/fonts/truetype/dejavu</dir>\n  <cachedir>%s</cachedir>\n</fontconfig>\n'
                % os.path.join(folder, "cache"))
    return path


ROWS_JS = "[...document.querySelectorAll('.conv-term .xterm-rows > div')].map((r) => r.textContent)"


class GroupPanelTest(AgentCase):
    def test_save_start_and_say_from_the_lead_page(self):
        h = self.host_with_agent()
        st, p = self.api(h, "POST", "/api/projects", {"name": "Nhóm"})
        self.assertEqual(st, 200, p)
        st, m = self.api(h, "POST", "/api/conversations", {"project_id": p["id"], "agent_id": "claude", "title": "Thành viên"})
        self.assertEqual(st, 200, m)
        st, l = self.api(h, "POST", "/api/conversations",
                         {"project_id": p["id"], "agent_id": "claude", "title": "Trưởng nhóm", "start": True})
        self.assertEqual(st, 200, l)
        self.goto_conversation(h, p, l)
        b = self.browser
        b.do("click", sel='.conv-head [data-act="group"]')
        b.do("click", sel='.group-member input[value="%d"]' % m["id"])
        b.do("click", sel='[data-group="save"]')
        b.do("wait_text", sel='[data-group="id"]', text="Nhóm: grp-%d-" % l["id"], timeout=20000)
        b.do("click", sel='[data-group="kickoff"]')
        running = lambda c: self.api(h, "GET", "/api/conversations/%d/stats" % c)[1].get("running")
        self.assertTrue(wait_until(lambda: running(m["id"]), 60))
        self.assertTrue(running(l["id"]))
        b.do("click", sel='[data-group="text"]')
        b.do("type", text="tiếp")
        b.do("press", key="Enter")
        b.do("wait_text", sel=".conv-term", text="[Từ User]: tiếp", timeout=60000)
        self.shot("group-panel")
        self.no_page_errors()


class TerminalViewTest(AgentCase):
    """What the terminal shows when its box or its viewers change, and how it draws text."""

    def frame(self, b=None):
        b = b or self.browser
        return b.do("eval", js="({size: JUVApp.terminal().size(), rows: %s})" % ROWS_JS)

    @staticmethod
    def whole_frame(cols, rows):
        mid = "|" + "." * (cols - 2) + "|"
        return (["+" + "-" * (cols - 2) + "+", "|" + ("size %dx%d" % (cols, rows)).ljust(cols - 2, ".") + "|"]
                + [mid] * (rows - 3) + ["+" + "-" * (cols - 2) + "+"])

    def test_departed_viewer_size_ends_and_the_page_repaints_whole(self):
        # A departed viewer's size still counts for a while (shortened here);
        # when it ends the size is decided again, the agent is resized and
        # redraws, and the page that stayed shows one whole picture.
        h = self.host_with_agent(env={"JUV_CO_MA_CON_MS": "3000"}, script=FULLSCREEN)
        b = self.browser
        p, c = self.open_conversation(h, "Hai cỡ")
        big = self.frame()["size"]
        b.do("wait_js", js="%s[1].startsWith('|size %dx%d')" % (ROWS_JS, big["cols"], big["rows"]), timeout=10000)
        self.assertEqual(self.frame()["rows"], self.whole_frame(big["cols"], big["rows"]))

        phone = Browser(viewport="390x844")
        try:
            self.goto_conversation(h, p, c, phone)
            small = self.frame(phone)["size"]
            self.assertLess(small["cols"], big["cols"])
            # Both pages follow the smallest viewer.
            want = "|size %dx%d" % (small["cols"], min(small["rows"], big["rows"]))
            b.do("wait_js", js="%s[1].startsWith(%s)" % (ROWS_JS, json.dumps(want)), timeout=10000)
            self.shot("viewers-two-sizes")
        finally:
            phone.close()

        # The phone is gone: within the hold and a little more, the big page
        # shows the frame at its own size in every cell, nothing left over.
        want = self.whole_frame(big["cols"], big["rows"])
        try:
            b.do("wait_js", js="JSON.stringify(%s) === %s" % (ROWS_JS, json.dumps(json.dumps(want, separators=(",", ":")))),
                 timeout=15000)
        finally:
            self.shot("viewer-left-repainted")
        self.assertIn("bong-het:ma-het-han", h.stdout() + h.stderr())
        self.no_page_errors()

    def test_view_follows_the_bottom_after_the_prompt_box_grows_and_shrinks(self):
        h = self.host_with_agent(script=LONG_OUTPUT)
        b = self.browser
        self.open_conversation(h, "Hộp lớn")
        b.do("wait_text", sel=".conv-term", text="dòng 80", timeout=20000)
        full = self.frame()["size"]["rows"]
        at_bottom = ("(() => { const v = document.querySelector('.conv-term .xterm-viewport');"
                     " return v.scrollHeight - v.scrollTop - v.clientHeight < 2; })()")

        def grow_and_shrink(shot):
            b.do("click", sel=".prompt-input")
            for i in range(9):
                b.do("type", text="dòng dài %d" % i)
                b.do("press", key="Shift+Enter")
            b.do("wait_js", js="JUVApp.terminal().size().rows < %d" % full, timeout=10000)
            if shot:
                self.shot(shot)
            b.do("press", key="Control+a")
            b.do("press", key="Backspace")
            b.do("wait_js", js="JUVApp.terminal().size().rows === %d" % full, timeout=10000)
            b.do("eval", js="new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)))")

        grow_and_shrink("prompt-grown")
        rows = [r.rstrip() for r in self.frame()["rows"] if r.strip()]
        self.assertEqual(rows[-2:], ["dòng 80", ">"], "the agent's input line is in view again")
        self.assertTrue(b.do("eval", js=at_bottom))
        self.shot("prompt-shrunk")

        # Scrolled up on purpose: the view stays where the user put it.
        b.do("eval", js="document.querySelector('.conv-term .xterm-viewport').scrollTop -= 200; 1")
        b.do("wait_js", js="!" + at_bottom)
        grow_and_shrink(None)
        self.assertFalse(b.do("eval", js=at_bottom), "a view the user scrolled up is left there")
        self.no_page_errors()

    def test_vietnamese_marks_and_spinner_glyphs_in_the_hosts_fonts(self):
        # The browser sees only DejaVu, as a viewer without the terminal's
        # fonts would: what draws the screen is what the host serves.
        fonts = tempfile.mkdtemp(prefix="juv-ui-fonts-")
        self.addCleanup(shutil.rmtree, fonts, True)
        self.browser.close()
        self.browser = b = Browser(fontconfig=fontconfig_without_terminal_fonts(fonts))
        h = self.host_with_agent(script=marks_agent())
        self.open_conversation(h, "Dấu tiếng Việt")
        b.do("wait_text", sel=".conv-term", text="⠋⠙", timeout=20000)

        # The faces the style sheet names are served and cover what agents draw.
        st, _, css = h.request("GET", "/css/term-fonts.css")
        self.assertEqual(st, 200)
        have = set()
        for src in re.findall(r'url\("([^"]+)"\)', css.decode()):
            st, headers, data = h.request("GET", src)
            self.assertEqual((st, headers.get("Content-Type")), (200, "font/ttf"), src)
            have |= ttfcmap.characters(data)
        missing = sorted(ch for ch in vietnamese_letters() | set(SPINNERS.replace(" ", "")) if ord(ch) not in have)
        self.assertEqual(missing, [])
        b.do("wait_js", js="document.fonts.check('14px \"JUV Mono\"', 'ế') && document.fonts.check('14px \"JUV Symbols\"', '⠋')",
             timeout=10000)
        self.assertTrue(b.do("eval", js="getComputedStyle(document.querySelector('.conv-term .xterm-rows'))"
                                        ".fontFamily.startsWith('\"JUV Mono\"')"))

        # The same line in NFD and in NFC: cell for cell the same picture, and
        # no mark spills into the space after its letter.
        b.do("eval", js="new Promise((ok) => setTimeout(ok, 300))")
        geo = b.do("eval", js="""(() => {
          const rows = [...document.querySelectorAll('.conv-term .xterm-rows > div')];
          const screen = document.querySelector('.conv-term .xterm-screen').getBoundingClientRect();
          const r = rows.slice(0, 3).map((e) => e.getBoundingClientRect());
          return {x: screen.left, cw: screen.width / JUVApp.terminal().size().cols, top: r.map((e) => e.top),
                  h: r[0].height, dpr: devicePixelRatio, text: rows.slice(0, 3).map((e) => e.textContent)};
        })()""")
        self.assertEqual([unicodedata.normalize("NFC", t.rstrip()) for t in geo["text"][:2]], [MARKS] * 2)
        path = self.shot("vietnamese-marks")
        pic = pngpix.read(path)
        d = geo["dpr"]
        pic.save(os.path.join(ARTIFACTS, "vietnamese-marks-zoom.png"), int(geo["x"] * d), int(geo["top"][0] * d),
                 int((geo["x"] + 60 * geo["cw"]) * d), int((geo["top"][2] + geo["h"]) * d), 4)
        cell = lambda row, i: pic.box(int(round((geo["x"] + i * geo["cw"]) * d)), int(round(geo["top"][row] * d)),
                                      int(round((geo["x"] + (i + 1) * geo["cw"]) * d)),
                                      int(round((geo["top"][row] + geo["h"]) * d)))
        n = len(MARKS)
        self.assertEqual([i for i in range(n) if cell(0, i) != cell(1, i)], [], "cells where NFD and NFC differ")
        bg = pic.pixel(int((geo["x"] + (n + 20) * geo["cw"]) * d), int((geo["top"][0] + 2) * d))

        def ink(box):
            px = len(bg)
            return sum(1 for k in range(0, len(box), px) if max(abs(box[k + j] - bg[j]) for j in range(px)) > 64)
        spill = {("NFD", "NFC")[row] + " " + MARKS[i - 1]: ink(cell(row, i))
                 for row in (0, 1) for i in range(1, 24, 2) if MARKS[i] == " "}
        # A pixel or two at the edge is the letter's own anti-aliasing; a mark is more.
        self.assertEqual({k: v for k, v in spill.items() if v > 2}, {}, "ink in the space after each letter")
        self.assertTrue(all(ink(cell(2, i)) for i in range(10)), "every braille spinner glyph is drawn")
        self.no_page_errors()


if __name__ == "__main__":
    unittest.main()
