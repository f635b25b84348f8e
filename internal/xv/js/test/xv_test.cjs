'use strict';
// Black-box tests of the bundled emulator script: frames in, frames out.
//   node --test test/xv_test.cjs   (XV_CJS names the bundle)
const test = require('node:test');
const assert = require('node:assert');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const XV = process.env.XV_CJS;
if (!XV) throw new Error('XV_CJS is not set');

const OP = { W: 1, R: 2, SNAP: 3, HIST: 4, TEXT: 5, HOST: 7, WQ: 8, KHUNG: 9, OPEN: 16, CLOSE: 17, QUIT: 127 };

class Xv {
  constructor() {
    this.p = spawn(process.execPath, [XV, 'serve'], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.buf = Buffer.alloc(0);
    this.frames = [];
    this.waiters = [];
    this.nextId = 1;
    this.p.stdout.on('data', (c) => {
      this.buf = Buffer.concat([this.buf, c]);
      while (this.buf.length >= 4) {
        const len = this.buf.readUInt32BE(0);
        if (this.buf.length < 4 + len) break;
        const f = this.buf.subarray(4, 4 + len);
        this.buf = this.buf.subarray(4 + len);
        this.frames.push({ kind: f[0], sid: f.readUInt32BE(1), pl: Buffer.from(f.subarray(5)) });
      }
      this.wake();
    });
  }
  wake() {
    for (const w of this.waiters.splice(0)) w();
  }
  send(kind, sid, payload = Buffer.alloc(0)) {
    const h = Buffer.alloc(9);
    h.writeUInt32BE(5 + payload.length, 0);
    h[4] = kind;
    h.writeUInt32BE(sid, 5);
    this.p.stdin.write(Buffer.concat([h, payload]));
  }
  // First frame matching pred, removed from the list.
  async take(pred, ms = 15000) {
    const end = Date.now() + ms;
    for (;;) {
      const i = this.frames.findIndex(pred);
      if (i >= 0) return this.frames.splice(i, 1)[0];
      const left = end - Date.now();
      if (left <= 0) return null;
      await new Promise((r) => {
        this.waiters.push(r);
        setTimeout(r, left);
      });
    }
  }
  open(sid, cols, rows, sb = 5000) {
    const p = Buffer.alloc(8);
    p.writeUInt16BE(cols, 0);
    p.writeUInt16BE(rows, 2);
    p.writeUInt32BE(sb, 4);
    this.send(OP.OPEN, sid, p);
  }
  w(sid, s) {
    this.send(OP.W, sid, Buffer.from(s, 'utf8'));
  }
  resize(sid, cols, rows) {
    const p = Buffer.alloc(4);
    p.writeUInt16BE(cols, 0);
    p.writeUInt16BE(rows, 2);
    this.send(OP.R, sid, p);
  }
  async ask(kind, sid, build) {
    const id = this.nextId++;
    const idb = Buffer.alloc(4);
    idb.writeUInt32BE(id, 0);
    this.send(kind, sid, Buffer.concat([idb, build ? build() : Buffer.from([0])]));
    const want = { 3: 131, 4: 132, 5: 135, 9: 137 }[kind];
    const f = await this.take((f) => f.kind === want && f.pl.length >= 4 && f.pl.readUInt32BE(0) === id);
    assert.ok(f, 'no answer to kind ' + kind);
    return JSON.parse(f.pl.subarray(4).toString('utf8'));
  }
  snap(sid) {
    return this.ask(OP.SNAP, sid);
  }
  text(sid, screenOnly = true) {
    return this.ask(OP.TEXT, sid, () => Buffer.from([screenOnly ? 1 : 0]));
  }
  hist(sid, kind, from, count) {
    return this.ask(OP.HIST, sid, () => {
      const b = Buffer.alloc(13);
      b.writeUInt8(kind, 0);
      b.writeBigInt64BE(BigInt(from), 1);
      b.writeInt32BE(count, 9);
      return b;
    });
  }
  khung(sid, from, count) {
    return this.ask(OP.KHUNG, sid, () => {
      const b = Buffer.alloc(12);
      b.writeBigInt64BE(BigInt(from), 0);
      b.writeInt32BE(count, 8);
      return b;
    });
  }
  close() {
    this.p.kill();
  }
}

async function withXv(fn) {
  const x = new Xv();
  try {
    const hello = await x.take((f) => true);
    assert.strictEqual(hello.kind, 143);
    const h = JSON.parse(hello.pl.toString());
    assert.strictEqual(h.v, 2);
    assert.strictEqual(h.xterm, '5.5.0');
    await fn(x);
  } finally {
    x.close();
  }
}

const rowText = (row) => row.map((c) => c.t || ' ').join('').replace(/ +$/, '');

test('self and usage', () => {
  const s = spawnSync(process.execPath, [XV, 'self'], { encoding: 'utf8' });
  assert.strictEqual(s.status, 0, s.stderr);
  assert.strictEqual(s.stdout, 'self ok\n');
  const u = spawnSync(process.execPath, [XV, 'nonsense'], { encoding: 'utf8' });
  assert.strictEqual(u.status, 2);
  assert.match(u.stderr, /^dùng: xv serve \[--cha pid\] \| self \| dump <x\.ops>/);
});

test('dump renders a recorded stream', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'xvdump'));
  const ops = path.join(dir, 'a.ops');
  const b64 = (s) => Buffer.from(s, 'utf8').toString('base64');
  fs.writeFileSync(ops, [
    'W ' + b64('hi \x1b[1;4;31mred\x1b[0m \u5bbd'),
    'D first',
    'R 10 3',
    'W ' + b64('\r\n\x1b[7mx'),
    'D second',
  ].join('\n') + '\n');
  const s = spawnSync(process.execPath, [XV, 'dump', ops, '--cols', '20', '--rows', '4'], { encoding: 'utf8' });
  assert.strictEqual(s.status, 0, s.stderr);
  const recs = s.stdout.trim().split('\n').map((l) => JSON.parse(l));
  assert.deepStrictEqual(recs.map((r) => [r.name, r.cols, r.rows]), [['first', 20, 4], ['second', 10, 3]]);
  const r0 = recs[0].cells[0];
  assert.strictEqual(r0[0], 'h|1|||0000');
  assert.strictEqual(r0[3], 'r|1|i1||1010');
  assert.strictEqual(r0[7], '\u5bbd|2|||0000');
  assert.strictEqual(r0.length, 19); // the wide character's right half has no cell
  assert.strictEqual(recs[1].cells[1][0], 'x|1|||0001');
  assert.deepStrictEqual([recs[1].cx, recs[1].cy, recs[1].alt, recs[1].sb_len], [1, 1, false, 0]);
  fs.rmSync(dir, { recursive: true });
});

test('query answers only once parsed, never for replayed output', async () => {
  await withXv(async (x) => {
    x.open(1, 20, 5);
    x.w(1, 'ab\x1b[6n');
    // A question is not left in the gathering: the program waits for its
    // answer while nobody reads the terminal.
    const r = await x.take((f) => f.kind === 133);
    assert.ok(r, 'answered without a read');
    assert.strictEqual(r.pl.toString(), '\x1b[1;3R');
    await x.snap(1);
    x.send(OP.WQ, 1, Buffer.from('\x1b[6n\x1b[c'));
    await x.snap(1);
    assert.strictEqual(await x.take((f) => f.kind === 133, 300), null);
  });
});

test('OSC 777, mouse modes and the hidden cursor', async () => {
  await withXv(async (x) => {
    x.open(2, 20, 5);
    x.w(2, '\x1b]777;st;1\x07');
    await x.snap(2);
    const o = await x.take((f) => f.kind === 134);
    assert.strictEqual(o.sid, 2);
    assert.strictEqual(o.pl.toString(), 'st;1');
    let s = await x.snap(2);
    assert.deepStrictEqual(s.m, { ac: false, bp: false, mouse: 'none', sgr: false });
    assert.strictEqual(s.hidden, false);
    x.w(2, '\x1b[?1000h\x1b[?1006h\x1b[?25l\x1b[?1h\x1b[?2004h');
    s = await x.snap(2);
    assert.notStrictEqual(s.m.mouse, 'none');
    assert.strictEqual(s.m.sgr, true);
    assert.strictEqual(s.m.ac, true);
    assert.strictEqual(s.m.bp, true);
    assert.strictEqual(s.hidden, true);
  });
});

test('scrollback trimming counts in base; absolute history reads', async () => {
  await withXv(async (x) => {
    x.open(3, 20, 5, 100);
    let out = '';
    for (let i = 0; i < 120; i++) out += 'line ' + i + '\r\n';
    x.w(3, out);
    const s = await x.snap(3);
    assert.strictEqual(s.hist, 100);
    assert.ok(s.base > 0, 'base ' + s.base);
    const h = await x.hist(3, 1, s.base, 2);
    assert.strictEqual(h.rel, 0);
    assert.strictEqual(h.total, 100);
    assert.strictEqual(h.lines.length, 2);
    assert.strictEqual(rowText(h.lines[0]), 'line ' + s.base);
    const before = await x.hist(3, 1, s.base - 5, 3); // starts before the oldest line
    assert.deepStrictEqual([before.lines.length, before.rel], [0, 0]);
    const all = await x.hist(3, 0, 95, -1);
    assert.deepStrictEqual([all.lines.length, all.rel, all.wrap.length], [5, 95, 5]);
  });
});

test('huge repeat is ignored; joined emoji take one wide cell', async () => {
  await withXv(async (x) => {
    x.open(4, 20, 5);
    x.w(4, 'z\x1b[999999999b!\r\n\u{1F468}\u200D\u{1F469}\u200D\u{1F467}x\r\n\u{1F1FB}\u{1F1F3}y');
    const s = await x.snap(4);
    assert.strictEqual(rowText(s.cells[0]), 'z!');
    assert.strictEqual(s.cells[1][0].w, 2);
    assert.strictEqual(s.cells[1][0].t, '\u{1F468}\u200D\u{1F469}\u200D\u{1F467}');
    assert.strictEqual(s.cells[1][1].t, 'x');
    assert.strictEqual(s.cells[2][0].w, 2);
    assert.strictEqual(s.cells[2][1].t, 'y');
  });
});

test('a taller screen pulls lines back from the scrollback', async () => {
  await withXv(async (x) => {
    x.open(5, 10, 3);
    x.w(5, 'l0\r\nl1\r\nl2\r\nl3\r\nl4\r\nl5\x1b[1;1H');
    let s = await x.snap(5);
    assert.strictEqual(s.hist, 3);
    assert.strictEqual(s.cy, 0);
    x.resize(5, 10, 5);
    s = await x.snap(5);
    assert.deepStrictEqual(s.cells.map(rowText), ['l1', 'l2', 'l3', 'l4', 'l5']);
    assert.strictEqual(s.cy, 2);
    assert.strictEqual(s.hist, 1);
  });
});

test('scroll up keeps lines in the scrollback', async () => {
  await withXv(async (x) => {
    x.open(6, 10, 3);
    x.w(6, 'a\r\nb\r\nc\x1b[2S');
    const s = await x.snap(6);
    assert.strictEqual(s.hist, 2);
    assert.deepStrictEqual(s.cells.map(rowText), ['c', '', '']);
  });
});

test('long frames and the numbering generation', async () => {
  await withXv(async (x) => {
    x.open(7, 10, 3);
    x.w(7, 'a\r\nb\r\nc\r\nd\r\ne\r\nf\r\ng');
    let k = await x.khung(7, -5, -1);
    assert.strictEqual(k.song, k.base + 4);
    assert.strictEqual(k.dau, k.song - 4); // held at base
    assert.strictEqual(k.lines.length, 7);
    k = await x.khung(7, -2, -1);
    assert.strictEqual(k.dau, k.song - 2);
    assert.strictEqual(k.lines.length, 5);
    k = await x.khung(7, 0, 2);
    assert.deepStrictEqual([k.dau, k.lines.length, rowText(k.lines[0])], [k.base, 2, 'a']);
    const g0 = k.gen;
    x.resize(7, 10, 4);
    assert.strictEqual((await x.khung(7, 0, 1)).gen, g0); // rows only
    x.resize(7, 12, 4);
    const g1 = (await x.khung(7, 0, 1)).gen;
    assert.ok(g1 > g0);
    x.w(7, '\x1b[3J');
    const g2 = (await x.khung(7, 0, 1)).gen;
    assert.ok(g2 > g1);
    x.w(7, '\x1b[?1049h');
    const alt = await x.khung(7, 0, -1);
    assert.ok(alt.gen > g2);
    assert.deepStrictEqual([alt.alt, alt.base, alt.song, alt.dau, alt.lines.length], [true, -1, -1, -1, 4]);
    x.w(7, '\x1b[?1049l\x1bc');
    const r = await x.khung(7, 0, -1);
    assert.ok(r.gen > alt.gen + 1);
  });
});

test('long frames leave out trailing empty cells, and only those', async () => {
  await withXv(async (x) => {
    x.open(9, 8, 3);
    x.w(9, 'ab\x1b[41m \x1b[0m  \r\n   \u5bbd\r\n');
    const k = await x.khung(9, 0, -1);
    assert.deepStrictEqual(k.lines[0], [{ t: 'a' }, { t: 'b' }, { bg: 'i1' }]);
    assert.deepStrictEqual(k.lines[1], [{}, {}, {}, { t: '\u5bbd', w: 2 }]);
    assert.deepStrictEqual(k.lines[2], []);
    const s = await x.snap(9);
    assert.deepStrictEqual(s.cells.map((r) => r.length), [8, 7, 8]); // captures stay whole
  });
});

test('host bytes cancel a half-read escape sequence; text views', async () => {
  await withXv(async (x) => {
    x.open(8, 20, 3);
    x.w(8, 'ab\x1b[3');
    x.send(OP.HOST, 8, Buffer.from('X'));
    x.w(8, '1mc');
    const t = await x.text(8);
    assert.strictEqual(t.lines[0], 'abX1mc');
    assert.deepStrictEqual([t.live, t.rows, t.alt], [0, 3, false]);
    x.w(8, '\r\n1\r\n2\r\n3');
    const full = await x.text(8, false);
    assert.deepStrictEqual(full.lines, ['abX1mc', '1', '2', '3']);
    assert.strictEqual(full.live, 1);
  });
});

test('errors for unknown kinds and sids without a terminal', async () => {
  await withXv(async (x) => {
    const idb = Buffer.from([0, 0, 0, 9, 0]);
    x.send(OP.SNAP, 42, idb);
    const e = await x.take((f) => f.kind === 255);
    assert.strictEqual(e.sid, 42);
    assert.strictEqual(JSON.parse(e.pl.toString()).loi, 'sid chưa OPEN');
    x.send(OP.W, 42, Buffer.from('dropped')); // no answer at all
    x.open(9, 10, 2);
    x.send(99, 9, Buffer.alloc(0));
    const u = await x.take((f) => f.kind === 255);
    assert.strictEqual(JSON.parse(u.pl.toString()).loi, 'loại khung lạ 99');
  });
});
