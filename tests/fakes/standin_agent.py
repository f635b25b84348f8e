#!/usr/bin/env python3
"""A stand-in agent program (claude, codex or opencode) for a real pty.

It draws its whole screen the way Claude Code does (the turns so far, a rule
of 40 "─" over the prompt "❯ "), appends every typed line to
$HOME/standin/<conv>.in, and on each Enter shows a spinner
"✻ Đang nghĩ… (Ns)" two lines above the rule, redrawn every beat for the
think time, then draws the idle screen again, appends the time to
$HOME/standin/<conv>.ends and ends the turn by running the real
`juv task done --hook` with a JSON hook payload on its standard input. Its conversation key (JUV_CONV_KEY) is
written to $HOME/standin/<conv>.key.

Settings (environment, all optional):
  STANDIN_NAME     agent it plays (default: the program's file name)
  STANDIN_JUV      the juv program the hook runs (default: "juv" on PATH)
  STANDIN_THINK_MS think time per turn (default 2000)
  STANDIN_BEAT_MS  spinner beat (default 300)
  STANDIN_HOOK     "0": no hook at the end of a turn (a chat without
                   hooks: it prints for the think time after each Enter)
  STANDIN_BANNER   a line printed once before the first idle screen
  STANDIN_BANNER_MS  paint a start banner every 200 ms for this long
                   before the first idle screen
  STANDIN_FREEZE   "1": the spinner line is drawn once and never changes
                   for the think time
  STANDIN_THINK_UNTIL  a file: each turn thinks at least the think time and
                   on until the file exists (a test ends the turn when it
                   has seen what it waits for, at any speed)
Install it under an agent's name with install(folder, name).
"""

import json
import os
import subprocess
import sys
import time

VERSIONS = {"claude": "2.1.0 (Claude Code)", "codex": "codex-cli 0.46.0", "opencode": "0.15.0"}
RULE = "─" * 40


def out(text):
    sys.stdout.write(text)
    sys.stdout.flush()


HISTORY = []


def screen(spinner=None):
    """The whole screen, drawn the way Claude Code lays it out: the turns so
    far, a working turn's spinner line two lines above the input border, and
    the prompt under the border."""
    rows = HISTORY[-12:] + ([spinner, ""] if spinner is not None else [""]) + [RULE, "❯ "]
    out("\x1b[H\x1b[2J" + "\r\n".join(rows))


def idle_screen():
    screen()


def turn_end(name, conv, line):
    if os.environ.get("STANDIN_HOOK", "1") == "0":
        return
    payload = {"session_id": os.environ.get("STANDIN_SESSION", ""), "hook_event_name": "Stop",
               "cwd": os.getcwd(), "agent": name, "last_input": line}
    juv = os.environ.get("STANDIN_JUV", "juv")
    try:
        subprocess.run([juv, "task", "done", "--hook"], input=json.dumps(payload).encode(),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
    except (OSError, subprocess.SubprocessError) as e:
        out("\r\n[stand-in] hook lỗi: %s\r\n" % e)


def main():
    name = os.environ.get("STANDIN_NAME") or os.path.basename(sys.argv[0]).removesuffix(".py")
    if len(sys.argv) > 1 and sys.argv[1] == "--version":
        print(VERSIONS.get(name, "1.0.0"))
        return 0
    conv = os.environ.get("JUV_CONV_ID", "none")
    think = int(os.environ.get("STANDIN_THINK_MS", "2000")) / 1000.0
    until = os.environ.get("STANDIN_THINK_UNTIL", "")
    beat = int(os.environ.get("STANDIN_BEAT_MS", "300")) / 1000.0
    freeze = os.environ.get("STANDIN_FREEZE", "0") == "1"
    folder = os.path.join(os.environ.get("HOME", "/tmp"), "standin")
    os.makedirs(folder, exist_ok=True)
    # Tests act as this agent with its pass.
    tmp = os.path.join(folder, conv + ".key.tmp")
    with open(tmp, "w") as f:
        f.write(os.environ.get("JUV_CONV_KEY", ""))
    os.replace(tmp, os.path.join(folder, conv + ".key"))
    if os.environ.get("STANDIN_BANNER"):
        out(os.environ["STANDIN_BANNER"] + "\r\n")
        HISTORY.append(os.environ["STANDIN_BANNER"])
    banner = int(os.environ.get("STANDIN_BANNER_MS", "0")) / 1000.0
    start = time.monotonic()
    frame = 0
    while time.monotonic() - start < banner:
        out("\r\x1b[2K%s khởi động %d" % ("⣾⣽⣻⢿⡿⣟⣯⣷"[frame % 8], frame))
        frame += 1
        time.sleep(0.2)
    idle_screen()
    for raw in sys.stdin:
        line = raw.rstrip("\r\n")
        with open(os.path.join(folder, conv + ".in"), "a", encoding="utf-8") as f:
            f.write(line + "\n")
        HISTORY.append("> " + line)
        start = time.monotonic()
        if freeze:
            # A spinner line that never changes while the turn lasts.
            screen("✻ Đang nghĩ…")
            time.sleep(think)
        while not freeze:
            n = int(time.monotonic() - start)
            screen("✻ Đang nghĩ… (%ds)" % n)
            if time.monotonic() - start >= think and not (until and not os.path.exists(until)):
                break
            time.sleep(beat)
        HISTORY.append("● xong: %s" % line)
        idle_screen()
        # When the turn's output ended (wall clock), for tests that time silence.
        with open(os.path.join(folder, conv + ".ends"), "a") as f:
            f.write("%.3f\n" % time.time())
        turn_end(name, conv, line)
    return 0


def install(folder, name="claude"):
    """A program named name in folder that runs this stand-in; its path."""
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\nSTANDIN_NAME=\"${STANDIN_NAME:-%s}\" exec %s %s \"$@\"\n"
                % (name, sys.executable, os.path.abspath(__file__)))
    os.chmod(path, 0o755)
    return path


if __name__ == "__main__":
    sys.exit(main())
