'use strict';
// xv: the terminal emulator process of the gom screen flow. One process holds
// any number of terminals, one per sid, feeds them the agent programs' output
// and answers the host's framed requests for screens, history, long frames and
// text as JSON.
//
//   xv serve [--cha pid]     frames on stdin/stdout (the host's mode)
//   xv self                  self-check, prints "self ok"
//   xv dump <x.ops> [--cols N] [--rows N]
//
// Frame: length u32 BE (5 + payload), kind u8, sid u32 BE, payload.

const { Terminal } = require('@xterm/headless');
const { Unicode11Addon } = require('@xterm/addon-unicode11');
const fs = require('fs');

const OP = { W: 1, R: 2, SNAP: 3, HIST: 4, TEXT: 5, HOST: 7, WQ: 8, KHUNG: 9, OPEN: 16, CLOSE: 17, QUIT: 127 };
const RE = { SNAP: 131, HIST: 132, REPLY: 133, OSC: 134, TEXT: 135, KHUNG: 137, HELLO: 143, ERR: 255 };

const KHUC = 262144; // largest chunk handed to the emulator at once, and the gathering threshold
const BAY = 1048576; // bytes that may be in the emulator's parser at once
const REP_TRAN = 65535; // largest accepted repeat count (CSI b)
const A = { bold: 1, faint: 2, italic: 4, blink: 8, reverse: 32, conceal: 64, strike: 128, underline: 256 };
const XTERM_VER = '5.5.0';
const CAN = Buffer.from([24]);
const ERR_MAX = 2000;

// ---------------------------------------------------------------- output

let outQ = [];
let outBusy = false;
let outSink = null; // (block, done) => void

function frame(kind, sid, payload) {
  const h = Buffer.alloc(9);
  h.writeUInt32BE(5 + payload.length, 0);
  h[4] = kind;
  h.writeUInt32BE(sid >>> 0, 5);
  return [h, payload];
}

// Frames queue up and leave as one block, one block in flight at a time.
function send(kind, sid, payload) {
  if (!outSink) return;
  outQ.push(...frame(kind, sid, payload));
  flushOut();
}

function flushOut() {
  if (outBusy || outQ.length === 0) return;
  const block = Buffer.concat(outQ);
  outQ = [];
  outBusy = true;
  outSink(block, () => {
    outBusy = false;
    flushOut();
  });
}

function sendJSON(kind, sid, id, body) {
  const idb = Buffer.alloc(4);
  idb.writeUInt32BE(id >>> 0, 0);
  send(kind, sid, Buffer.concat([idb, Buffer.from(JSON.stringify(body), 'utf8')]));
}

function sendErr(sid, e) {
  let loi = e && e.stack ? String(e.stack) : String(e);
  if (loi.length > ERR_MAX) loi = loi.slice(0, ERR_MAX);
  send(RE.ERR, sid, Buffer.from(JSON.stringify({ loi }), 'utf8'));
}

// ---------------------------------------------------------------- cells

function colour(isRGB, isPalette, value) {
  if (isRGB) return value.toString(16).padStart(6, '0');
  if (isPalette) return 'i' + value;
  return '';
}

function cellObj(c, links) {
  const o = {};
  const ch = c.getChars();
  if (ch !== '' && ch !== ' ') o.t = ch;
  if (c.getWidth() === 2) o.w = 2;
  const fg = colour(c.isFgRGB(), c.isFgPalette(), c.getFgColor());
  if (fg) o.fg = fg;
  const bg = colour(c.isBgRGB(), c.isBgPalette(), c.getBgColor());
  if (bg) o.bg = bg;
  let a = 0;
  if (c.isBold()) a |= A.bold;
  if (c.isDim()) a |= A.faint;
  if (c.isItalic()) a |= A.italic;
  if (c.isBlink()) a |= A.blink;
  if (c.isInverse()) a |= A.reverse;
  if (c.isInvisible()) a |= A.conceal;
  if (c.isStrikethrough()) a |= A.strike;
  if (c.isUnderline()) a |= A.underline;
  if (a) o.a = a;
  const l = links(c);
  if (l) o.l = l;
  return o;
}

// True when cellObj would give {}.
function blankCell(c, links) {
  const ch = c.getChars();
  if ((ch !== '' && ch !== ' ') || c.getWidth() === 2) return false;
  if (c.isFgRGB() || c.isFgPalette() || c.isBgRGB() || c.isBgPalette()) return false;
  if (c.isBold() || c.isDim() || c.isItalic() || c.isBlink() || c.isInverse()) return false;
  if (c.isInvisible() || c.isStrikethrough() || c.isUnderline()) return false;
  return !links(c);
}

// ---------------------------------------------------------------- sessions

const PH = new Map(); // sid -> Phien

class Phien {
  constructor(sid, cols, rows, scrollback) {
    this.sid = sid;
    this.viec = [];
    this.gom = [];
    this.gomB = 0;
    this.vao = 0;
    this.xong = 0;
    this.dangDay = 0;
    this.dangIm = false;
    this.choDoc = [];
    this.base = 0;
    this.gen = 0;
    this.dead = false;
    this.t = makeTerminal(cols, rows, scrollback);
    this.core = this.t._core;
    this.subs = [];
    this.trimSub = null;
    this.followed = null;
    this.hook();
  }

  dispose() {
    // Reads still waiting are answered from what the terminal holds now,
    // so the host never waits for them in vain.
    for (const d of this.choDoc.splice(0)) {
      try {
        d.fn();
      } catch (e) {
        sendErr(this.sid, e);
      }
    }
    this.dead = true;
    for (const s of this.subs) quiet(() => s.dispose());
    if (this.trimSub) quiet(() => this.trimSub.dispose());
    quiet(() => this.t.dispose());
  }

  hook() {
    const t = this.t;
    this.subs.push(t.onData((d) => {
      if (!this.dangIm && !this.dead) send(RE.REPLY, this.sid, Buffer.from(d, 'utf8'));
    }));
    this.subs.push(t.parser.registerOscHandler(777, (text) => {
      if (!this.dead) send(RE.OSC, this.sid, Buffer.from(text, 'utf8'));
      return true;
    }));
    // A huge repeat count would keep the parser busy for minutes.
    this.subs.push(t.parser.registerCsiHandler({ final: 'b' }, (p) => (p.length ? +p[0] || 0 : 0) > REP_TRAN));
    this.subs.push(t.parser.registerCsiHandler({ final: 'J' }, (p) => {
      if (p.length && p[0] === 3) this.gen++;
      return false;
    }));
    quiet(() => {
      const bs = this.core._bufferService;
      const ih = this.core._inputHandler;
      if (!bs || !bs.buffers || typeof bs.scroll !== 'function' || typeof ih._eraseAttrData !== 'function') return;
      // Scrolling the whole normal screen up keeps the lines in the scrollback.
      this.subs.push(t.parser.registerCsiHandler({ final: 'S' }, (p) => {
        const buf = bs.buffers.active;
        if (buf !== bs.buffers.normal || buf.scrollTop !== 0) return false;
        let n = p.length ? +p[0] || 0 : 0;
        if (n <= 0) n = 1;
        n = Math.min(n, bs.rows);
        for (let i = 0; i < n; i++) bs.scroll(ih._eraseAttrData(), false);
        return true;
      }));
    });
    quiet(() => {
      const buffers = this.core._bufferService.buffers;
      if (!buffers || typeof buffers.onBufferActivate !== 'function') return;
      this.subs.push(buffers.onBufferActivate(() => {
        this.gen++;
        this.followTrim();
      }));
      this.followTrim();
    });
  }

  // Lines trimmed off the top of the normal buffer's scrollback count in base.
  followTrim() {
    quiet(() => {
      const normal = this.core._bufferService.buffers.normal;
      if (normal === this.followed) return;
      if (this.trimSub) this.trimSub.dispose();
      this.trimSub = null;
      this.followed = normal;
      if (normal && normal.lines && typeof normal.lines.onTrim === 'function') {
        this.trimSub = normal.lines.onTrim((n) => {
          this.base += n;
        });
      }
    });
  }

  // Output gathers until KHUC bytes, another item or a read. A program that
  // asks the terminal something (cursor position, attributes, a colour)
  // waits for the answer, so its question is not left in the gathering.
  gomVao(b) {
    this.gom.push(b);
    this.gomB += b.length;
    if (this.gomB >= KHUC || coHoi(b)) {
      this.flush();
      henPump();
    }
  }

  flush() {
    if (this.gomB === 0) return;
    const all = this.gom.length === 1 ? this.gom[0] : Buffer.concat(this.gom);
    this.gom = [];
    this.gomB = 0;
    for (let i = 0; i < all.length; i += KHUC) this.viec.push({ k: 'b', b: all.subarray(i, i + KHUC) }), this.vao++;
  }

  them(item) {
    this.flush();
    this.viec.push(item);
    this.vao++;
  }

  xinDoc(fn) {
    this.flush();
    this.choDoc.push({ vao: this.vao, fn });
  }

  xongMot() {
    this.xong++;
    henPump();
  }

  pump() {
    while (this.viec.length && !this.dead) {
      const it = this.viec[0];
      if (it.k === 'b') {
        if (this.dangDay >= BAY || this.dangIm) break;
        this.viec.shift();
        this.dangDay += it.b.length;
        this.t.write(it.b, () => {
          this.dangDay -= it.b.length;
          this.xongMot();
        });
        continue;
      }
      if (this.dangDay !== 0 || this.dangIm) break;
      this.viec.shift();
      if (it.k === 'q') {
        this.dangIm = true;
        this.t.write(it.b, () => {
          this.dangIm = false;
          this.xongMot();
        });
        break;
      }
      if (it.k === 'r') {
        this.resize(it.cols, it.rows);
        this.xong++;
        continue;
      }
      // host bytes never join a half-read sequence of the program's output
      const b = this.midSequence() ? Buffer.concat([CAN, it.b]) : it.b;
      this.dangDay += 1;
      this.t.write(b, () => {
        this.dangDay -= 1;
        this.xongMot();
      });
    }
    while (this.choDoc.length && this.choDoc[0].vao <= this.xong && !this.dead) {
      const d = this.choDoc.shift();
      try {
        d.fn();
      } catch (e) {
        sendErr(this.sid, e);
      }
    }
  }

  midSequence() {
    try {
      const ih = this.core._inputHandler;
      return ih._parser.currentState !== 0 || (ih._utf8Decoder && ih._utf8Decoder.interim[0] !== 0);
    } catch (e) {
      return false;
    }
  }

  resize(cols, rows) {
    const t = this.t;
    if (cols !== t.cols) {
      this.gen++;
      t.resize(cols, t.rows);
    }
    if (rows === t.rows) return;
    const grow = rows - t.rows;
    let normal = null;
    let before = 0;
    quiet(() => {
      normal = this.core._bufferService.buffers.normal;
      before = normal.ybase;
    });
    t.resize(cols, rows);
    if (grow > 0 && normal) quiet(() => this.pullBack(normal, before, grow));
  }

  // A taller normal buffer shows min(grow, scrollback) lines from the
  // scrollback above its former rows, wherever the cursor is.
  pullBack(buf, ybaseBefore, grow) {
    if (buf !== this.core._bufferService.buffers.normal) return;
    const want = Math.min(grow, ybaseBefore);
    const pulled = ybaseBefore - buf.ybase;
    const more = Math.min(want - pulled, grow - pulled);
    if (more <= 0 || buf.lines.length < buf.ybase + this.t.rows) return;
    for (let i = 0; i < more; i++) buf.lines.pop();
    buf.ybase -= more;
    buf.y += more;
    buf.ydisp = Math.max(0, buf.ydisp - more);
  }

  modes() {
    const m = { ac: false, bp: false, mouse: 'none', sgr: false };
    quiet(() => {
      const md = this.t.modes;
      m.ac = !!md.applicationCursorKeysMode;
      m.bp = !!md.bracketedPasteMode;
      m.mouse = md.mouseTrackingMode || 'none';
    });
    quiet(() => {
      const enc = this.core.coreMouseService.activeEncoding;
      m.sgr = enc === 'SGR' || enc === 'SGR_PIXELS';
    });
    return m;
  }

  hidden() {
    let h = false;
    quiet(() => {
      h = !!this.core.coreService.isCursorHidden;
    });
    return h;
  }

  links() {
    let svc = null;
    quiet(() => {
      svc = this.core._oscLinkService;
    });
    return (c) => {
      if (!svc) return '';
      try {
        const id = c.extended && c.extended.urlId;
        if (!id) return '';
        const d = svc.getLinkData(id);
        return (d && d.uri) || '';
      } catch (e) {
        return '';
      }
    };
  }

  // Cells of line i of a buffer (public view); a missing line is cols empty
  // cells. With trim the trailing empty cells are left out: long frames are
  // trimmed by the host anyway, and most of a chatty line is blank.
  row(buf, i, links, trim) {
    const cols = this.t.cols;
    const line = buf.getLine(i);
    const out = [];
    if (!line) {
      if (!trim) for (let x = 0; x < cols; x++) out.push({});
      return out;
    }
    let cell;
    let end = cols;
    while (trim && end > 0) {
      cell = line.getCell(end - 1, cell);
      if (cell && cell.getWidth() !== 0 && !blankCell(cell, links)) break;
      end--;
    }
    for (let x = 0; x < end; x++) {
      cell = line.getCell(x, cell);
      if (!cell) {
        out.push({});
        continue;
      }
      if (cell.getWidth() === 0) continue; // right half of a wide character
      out.push(cellObj(cell, links));
    }
    return out;
  }

  wrapAt(buf, i) {
    const next = buf.getLine(i + 1);
    return !!(next && next.isWrapped);
  }

  rowsOf(buf, from, to, trim) {
    const links = this.links();
    const lines = [];
    const wrap = [];
    for (let i = from; i < to; i++) {
      lines.push(this.row(buf, i, links, trim));
      wrap.push(this.wrapAt(buf, i));
    }
    return { lines, wrap };
  }

  snap() {
    const t = this.t;
    const act = t.buffer.active;
    const { lines, wrap } = this.rowsOf(act, act.baseY, act.baseY + t.rows);
    const body = {
      cols: t.cols, rows: t.rows, cx: act.cursorX, cy: act.cursorY, hidden: this.hidden(),
      alt: act.type === 'alternate', hist: t.buffer.normal.baseY, base: this.base, cells: lines,
    };
    if (wrap.some((w) => w)) body.wrap = wrap;
    body.m = this.modes();
    return body;
  }

  hist(kind, from, count) {
    const normal = this.t.buffer.normal;
    const total = normal.baseY;
    let start = kind === 1 ? from - this.base : from;
    let n = count;
    if (start < 0) {
      if (n >= 0) {
        n += start;
        if (n <= 0) return { lines: [], wrap: [], rel: 0, total, base: this.base };
      }
      start = 0;
    }
    if (start > total) start = total;
    const end = n < 0 ? total : Math.min(start + n, total);
    const { lines, wrap } = this.rowsOf(normal, start, end);
    return { lines, wrap, rel: start, total, base: this.base };
  }

  khung(from, count) {
    const t = this.t;
    const act = t.buffer.active;
    const alt = act.type === 'alternate';
    const body = {
      gen: this.gen, cols: t.cols, rows: t.rows, alt, cx: act.cursorX, cy: act.cursorY, hidden: this.hidden(),
      m: this.modes(),
    };
    if (alt) {
      const { lines, wrap } = this.rowsOf(act, act.baseY, act.baseY + t.rows, true);
      return Object.assign(body, { lines, wrap, base: -1, song: -1, dau: -1 });
    }
    const song = this.base + act.baseY;
    const stop = song + t.rows;
    let dau = from < 0 ? song + from : from;
    dau = Math.max(this.base, Math.min(dau, stop));
    const end = count < 0 ? stop : Math.min(dau + count, stop);
    const { lines, wrap } = this.rowsOf(act, dau - this.base, Math.max(dau, end) - this.base, true);
    return Object.assign(body, { lines, wrap, base: this.base, song, dau });
  }

  text(screenOnly) {
    const t = this.t;
    const act = t.buffer.active;
    const from = screenOnly ? act.baseY : 0;
    const to = screenOnly ? act.baseY + t.rows : act.length;
    const lines = [];
    for (let i = from; i < to; i++) {
      const line = act.getLine(i);
      lines.push(line ? line.translateToString(true) : '');
    }
    return { lines, live: act.baseY - from, vy: act.viewportY - from, rows: t.rows, alt: act.type === 'alternate' };
  }
}

function quiet(fn) {
  try {
    fn();
  } catch (e) {
    // A private part of the library missing in this version: keep its plain behaviour.
  }
}

// Unicode 11 widths, with joined emoji: a zero-width joiner joins the
// character before it, the character after a joiner joins too, and a pair of
// regional indicators is one flag of width 2.
const K_ZWJ = 1;
const K_RI = 2;
const K_OTHER = 3;

function isRI(cp) {
  return cp >= 0x1f1e6 && cp <= 0x1f1ff;
}

function joinedEmojiProvider(baseProvider, svc) {
  const make = svc.createPropertyValue;
  const width = svc.extractWidth;
  return {
    version: '11z',
    wcwidth: (cp) => baseProvider.wcwidth(cp),
    charProperties(cp, preceding) {
      const kind = preceding >> 3;
      const pw = width(preceding);
      if (cp === 0x200d) {
        if (preceding !== 0 && pw > 0) return make(K_ZWJ, pw, true);
        return make(K_ZWJ, 0, false);
      }
      if (kind === K_ZWJ && pw > 0) return make(K_OTHER, pw, true);
      if (isRI(cp)) {
        if (kind === K_RI) return make(K_OTHER, 2, true);
        return make(K_RI, 2, false);
      }
      const base = baseProvider.charProperties(cp, preceding);
      return make(K_OTHER, width(base), !!svc.extractShouldJoin(base));
    },
  };
}

function makeTerminal(cols, rows, scrollback) {
  const t = new Terminal({ cols, rows, scrollback, allowProposedApi: true, logLevel: 'off' });
  quiet(() => {
    t.loadAddon(new Unicode11Addon());
    t.unicode.activeVersion = '11';
  });
  quiet(() => {
    const svc = t._core.unicodeService;
    const base = svc._providers['11'];
    const S = svc.constructor;
    if (!base || typeof S.createPropertyValue !== 'function') return;
    t.unicode.register(joinedEmojiProvider(base, S));
    t.unicode.activeVersion = '11z';
  });
  return t;
}

// ---------------------------------------------------------------- serving

let pumpHen = false;
// Terminal queries: DSR/CPR (CSI n), device attributes (CSI c), window
// reports (CSI t) and OSC colour queries ("?" as the value).
const HOI = /\x1b\[[?>=]?[0-9;]*[nct]|\x1b\][0-9;]*;\?/;
function coHoi(b) {
  return b.indexOf(0x1b) >= 0 && HOI.test(b.toString('latin1'));
}

function henPump() {
  if (pumpHen) return;
  pumpHen = true;
  setImmediate(() => {
    pumpHen = false;
    for (const p of PH.values()) {
      try {
        p.pump();
      } catch (e) {
        sendErr(p.sid, e);
      }
    }
  });
}

function readRequest(kind, pl) {
  const id = pl.readUInt32BE(0);
  switch (kind) {
    case OP.SNAP:
      return { id };
    case OP.HIST:
      return { id, kind: pl.readUInt8(4), from: Number(pl.readBigInt64BE(5)), count: pl.readInt32BE(13) };
    case OP.TEXT:
      return { id, flags: pl.length > 4 ? pl.readUInt8(4) : 0 };
    default:
      return { id, from: Number(pl.readBigInt64BE(4)), count: pl.readInt32BE(12) };
  }
}

function dispatch(kind, sid, pl) {
  if (kind === OP.QUIT) process.exit(0);
  if (kind === OP.OPEN) {
    const old = PH.get(sid);
    if (old) old.dispose();
    PH.set(sid, new Phien(sid, pl.readUInt16BE(0) || 80, pl.readUInt16BE(2) || 24, pl.readUInt32BE(4)));
    henPump();
    return;
  }
  const p = PH.get(sid);
  const isRead = kind === OP.SNAP || kind === OP.HIST || kind === OP.TEXT || kind === OP.KHUNG;
  if (!p) {
    if (isRead && pl.length >= 4) sendErr(sid, 'sid chưa OPEN');
    return;
  }
  switch (kind) {
    case OP.CLOSE:
      p.dispose();
      PH.delete(sid);
      return;
    case OP.W:
      p.gomVao(pl);
      break;
    case OP.WQ:
      p.flush();
      for (let i = 0; i < pl.length; i += KHUC) p.them({ k: 'q', b: pl.subarray(i, i + KHUC) });
      break;
    case OP.R:
      p.them({ k: 'r', cols: Math.max(2, pl.readUInt16BE(0)), rows: Math.max(1, pl.readUInt16BE(2)) });
      break;
    case OP.HOST:
      p.them({ k: 'host', b: pl });
      break;
    case OP.SNAP:
    case OP.HIST:
    case OP.TEXT:
    case OP.KHUNG: {
      const rq = readRequest(kind, pl);
      p.xinDoc(() => {
        if (kind === OP.SNAP) sendJSON(RE.SNAP, sid, rq.id, p.snap());
        else if (kind === OP.HIST) sendJSON(RE.HIST, sid, rq.id, p.hist(rq.kind, rq.from, rq.count));
        else if (kind === OP.TEXT) sendJSON(RE.TEXT, sid, rq.id, p.text((rq.flags & 1) === 1));
        else sendJSON(RE.KHUNG, sid, rq.id, p.khung(rq.from, rq.count));
      });
      break;
    }
    default:
      sendErr(sid, 'loại khung lạ ' + kind);
      return;
  }
  henPump();
}

function serve(parent) {
  process.on('uncaughtException', (e) => sendErr(0, e));
  process.stdout.on('error', () => process.exit(0));
  outSink = (block, done) => {
    if (process.stdout.write(block)) done();
    else process.stdout.once('drain', done);
  };
  if (parent > 0) {
    const timer = setInterval(() => {
      try {
        process.kill(parent, 0);
      } catch (e) {
        if (e.code !== 'EPERM') process.exit(0);
      }
    }, 1000);
    timer.unref();
  }
  send(RE.HELLO, 0, Buffer.from(JSON.stringify({ v: 2, node: process.version, xterm: XTERM_VER }), 'utf8'));

  let gcTimer = null;
  let inBuf = Buffer.alloc(0);
  process.stdin.on('data', (chunk) => {
    if (typeof global.gc === 'function') {
      if (gcTimer) clearTimeout(gcTimer);
      gcTimer = setTimeout(() => global.gc(), 2000);
    }
    inBuf = inBuf.length ? Buffer.concat([inBuf, chunk]) : chunk;
    let off = 0;
    while (inBuf.length - off >= 4) {
      const len = inBuf.readUInt32BE(off);
      if (inBuf.length - off - 4 < len) break;
      const f = inBuf.subarray(off + 4, off + 4 + len);
      off += 4 + len;
      if (f.length < 5) continue;
      const kind = f[0];
      const sid = f.readUInt32BE(1);
      // The payload outlives this chunk in the work lists: copy it.
      const pl = Buffer.from(f.subarray(5));
      try {
        dispatch(kind, sid, pl);
      } catch (e) {
        sendErr(sid, e);
      }
    }
    inBuf = off === inBuf.length ? Buffer.alloc(0) : inBuf.subarray(off);
  });
  process.stdin.on('end', () => process.exit(0));
}

// ---------------------------------------------------------------- self and dump

function writeAsync(t, data) {
  return new Promise((resolve) => t.write(data, resolve));
}

function dumpCell(c) {
  const ch = c.getChars() || ' ';
  const w = c.getWidth() === 2 ? 2 : 1;
  const fg = colour(c.isFgRGB(), c.isFgPalette(), c.getFgColor());
  const bg = colour(c.isBgRGB(), c.isBgPalette(), c.getBgColor());
  const f = [c.isBold(), c.isItalic(), c.isUnderline(), c.isInverse()].map((x) => (x ? '1' : '0')).join('');
  return [ch, w, fg, bg, f].join('|');
}

function dumpRecord(name, t) {
  const act = t.buffer.active;
  const cells = [];
  for (let y = 0; y < t.rows; y++) {
    const line = act.getLine(act.baseY + y);
    const row = [];
    let cell;
    for (let x = 0; line && x < t.cols; x++) {
      cell = line.getCell(x, cell);
      if (!cell || cell.getWidth() === 0) continue;
      row.push(dumpCell(cell));
    }
    cells.push(row);
  }
  return {
    name, cols: t.cols, rows: t.rows, cx: act.cursorX, cy: act.cursorY, alt: act.type === 'alternate',
    sb_len: t.buffer.normal.baseY, cells,
  };
}

async function dump(file, cols, rows) {
  const t = makeTerminal(cols, rows, 5000);
  const out = [];
  for (const raw of fs.readFileSync(file, 'utf8').split('\n')) {
    const line = raw.replace(/\r$/, '');
    if (!line) continue;
    const op = line[0];
    const rest = line.slice(1).trim();
    if (op === 'W') await writeAsync(t, Buffer.from(rest, 'base64'));
    else if (op === 'R') {
      const [c, r] = rest.split(/\s+/).map((x) => parseInt(x, 10));
      t.resize(Math.max(2, c || cols), Math.max(1, r || rows));
    } else if (op === 'D') out.push(dumpRecord(rest, t));
  }
  for (const r of out) process.stdout.write(JSON.stringify(r) + '\n');
}

async function self() {
  const p = new Phien(1, 20, 3, 100);
  const check = (ok, what) => {
    if (!ok) throw new Error('self: ' + what);
  };
  const write = (s) => writeAsync(p.t, Buffer.from(s, 'utf8'));
  await write('a\u5bbd\x1b[1;31mR\x1b[0m\x1b[38;2;1;2;3mT\x1b[0m');
  let row = p.snap().cells[0];
  check(row[0].t === 'a' && row[1].t === '\u5bbd' && row[1].w === 2, 'wide character');
  check(row[2].fg === 'i1' && row[2].a === A.bold && row[3].fg === '010203', 'colours');
  await write('\r\n\u{1F468}\u200D\u{1F469}\u200D\u{1F467}x');
  row = p.snap().cells[1];
  check(row[0].w === 2 && row[1].t === 'x', 'joined emoji');
  await write('\r\nz\x1b[999999999b!');
  check(p.text(true).lines[2] === 'z!', 'huge repeat');
  for (let i = 0; i < 130; i++) await write('\r\nline ' + i);
  check(p.base > 0 && p.hist(1, p.base, 1).rel === 0, 'scrollback trim');
  p.dispose();
  process.stdout.write('self ok\n');
}

// ---------------------------------------------------------------- command line

function main(argv) {
  const pos = [];
  const flags = {};
  for (let i = 0; i < argv.length; i++) {
    if (argv[i].startsWith('--')) {
      flags[argv[i].slice(2)] = argv[i + 1];
      i++;
    } else pos.push(argv[i]);
  }
  const usage = () => {
    process.stderr.write('dùng: xv serve [--cha pid] | self | dump <x.ops>\n');
    process.exit(2);
  };
  const fail = (e) => {
    process.stderr.write(String((e && e.stack) || e) + '\n');
    process.exit(1);
  };
  switch (pos[0]) {
    case 'serve':
      try {
        serve(parseInt(flags.cha, 10) || 0);
      } catch (e) {
        fail(e);
      }
      return;
    case 'self':
      self().catch(fail);
      return;
    case 'dump':
      if (!pos[1]) usage();
      dump(pos[1], parseInt(flags.cols, 10) || 80, parseInt(flags.rows, 10) || 24).catch(fail);
      return;
    default:
      usage();
  }
}

main(process.argv.slice(2));
