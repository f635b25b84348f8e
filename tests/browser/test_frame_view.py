"""The frame view in a real browser: the rodivaz add-on in the test HOME,
a stand-in agent with a long history and two prompt markers, the real host
and juv-cloud on 127.0.0.1, Debian's Chromium through driver.mjs. The page
draws the host's frames, the wheel brings older lines, output meanwhile
shows the new-output notice, and the jump button lands on the previous
prompt, and the cloud's footer line sits centred under the frames.
Screenshots land in build/browser-artifacts/."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

from rodivazfix import SWITCH_WIRED, install_rodivaz  # noqa: E402
from test_ui import AgentCase  # noqa: E402

# 3000 numbered lines, the prompt markers on lines 1200 and 2800, then echo.
STANDIN = r"""#!/bin/sh
if [ "$1" = "--version" ]; then echo "1.0.0"; exit 0; fi
i=0
while [ $i -lt 3000 ]; do
  case $i in
    1200) printf '[PromptID #a1] first prompt\n' ;;
    2800) printf '[PromptID #b2] second prompt\n' ;;
    *) printf 'history line %d\n' $i ;;
  esac
  i=$((i+1))
done
printf 'Stand-in ready\n'
while IFS= read -r line; do printf 'echo: %s\n' "$line"; done
"""

FIRST_LINE = "+((document.querySelector('.rv-grid .rv-row') || {dataset: {n: -1}}).dataset.n)"


@unittest.skipUnless(SWITCH_WIRED, "the add-on list does not reach the frame-view switch in this build yet")
class FrameViewTest(AgentCase):
    def test_frames_wheel_notice_and_jump(self):
        home = self.temp_home()
        install_rodivaz(os.path.join(home, ".config", "juv"))
        h = self.host_with_agent(env={"JUV_SCREENFLOW": "gom"}, script=STANDIN, home=home)
        self.open_conversation(h, "Khung dài")
        b = self.browser
        b.do("wait_js", js="(document.querySelector('.gm-view.rv-on .rv-grid') || {}).innerText"
                           " && document.querySelector('.rv-grid').innerText.includes('Stand-in ready')", timeout=30000)
        self.shot("frames-live")
        # juv-cloud's footer line stands centred on the frame's last row.
        last_row = "(Array.from(document.querySelectorAll('.rv-grid .rv-row')).pop() || {}).textContent || ''"
        b.do("wait_js", js="(%s).includes('JUV · đám mây cục bộ')" % last_row, timeout=30000)
        row = b.do("eval", js=last_row)
        self.assertEqual(row.strip(), "JUV · đám mây cục bộ")
        self.assertGreater(len(row) - len(row.lstrip()), 10, repr(row))
        first = b.do("eval", js=FIRST_LINE)
        self.assertGreater(first, 2000)
        # Wheel up to the top until the page shows lines older than the live window.
        for _ in range(5):
            if b.do("eval", js="!!document.querySelector('.rv-view.rv-cu')"):
                break
            before = b.do("eval", js=FIRST_LINE)
            b.do("wheel", sel=".rv-scroll", dy=-200000)
            b.do("wait_js", js=FIRST_LINE + " < %d" % before, timeout=15000)
        self.assertTrue(b.do("eval", js="!!document.querySelector('.rv-view.rv-cu')"))
        self.assertIn("history line 1100", b.do("eval", js="document.querySelector('.rv-grid').innerText"))
        self.shot("frames-older")
        # Output while older lines are shown: the notice, not a jump.
        b.do("click", sel=".rv-grid")
        b.do("type", text="hi")
        b.do("press", key="Enter")
        b.do("wait_js", js="!document.querySelector('.rv-moi').hidden", timeout=15000)
        self.shot("frames-notice")
        # The jump lands on the previous prompt.
        b.do("click", sel=".rv-prev")
        b.do("wait_js", js="(document.querySelector('.rv-row.rv-dich') || {}).textContent"
                           " && document.querySelector('.rv-row.rv-dich').textContent.includes('[PromptID #a1]')",
             timeout=15000)
        self.shot("frames-jump")
        # Back to the live screen with the notice.
        b.do("click", sel=".rv-moi")
        b.do("wait_js", js="!document.querySelector('.rv-view.rv-cu')"
                           " && document.querySelector('.rv-grid').innerText.includes('echo: hi')", timeout=15000)
        self.no_page_errors()


if __name__ == "__main__":
    unittest.main()
