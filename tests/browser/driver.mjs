// A headless Chromium (Debian's) driven by one JSON request per stdin line;
// each answer is one JSON line on stdout. The Python tests hold the host
// and the fake cloud and tell the browser what to do, step by step.
//
//   {"op": "goto", "url": ...}                       page.goto, waits for load
//   {"op": "wait", "sel": css, "state": "visible"}   waits for an element
//   {"op": "wait_text", "sel": css, "text": t}       waits until the element's text holds t
//   {"op": "wait_js", "js": expr}                    waits until the expression is truthy
//   {"op": "click", "sel": css}
//   {"op": "type", "text": t} / {"op": "press", "key": k}   keyboard
//   {"op": "eval", "js": expr}                       the expression's value
//   {"op": "text", "sel": css}                       innerText of the element
//   {"op": "popup_url"}                              address of the last tab opened by the page
//   {"op": "popup_goto", "url": ...}                 sends that tab elsewhere
//   {"op": "popup_click", "sel": css}               clicks in that tab
//   {"op": "screenshot", "path": file}
//   {"op": "console"}                                page errors and console errors so far
//   {"op": "console_all"}                            every console message so far, as "type: text"
//   {"op": "responses"}                              every answer the page got: {method, url, status}
//   {"op": "pages"}                                  addresses of the tabs open in the browser
//   {"op": "viewport", "width": w, "height": h}      resizes the page
//   {"op": "clock_install"}                          fake timers from the next load on (time still flows)
//   {"op": "clock_run", "ms": n}                     runs the page's timers n ms ahead
//   {"op": "quit"}
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import readline from 'node:readline';

// "WIDTHxHEIGHT" (a phone's, say); 1280x800 when unset.
function viewport(v) {
  const m = /^(\d+)x(\d+)$/.exec(v || '');
  return m ? { width: +m[1], height: +m[2] } : { width: 1280, height: 800 };
}

const profile = mkdtempSync(join(tmpdir(), 'juv-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.JUV_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  viewport: viewport(process.env.JUV_VIEWPORT),
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
         '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const page = context.pages()[0] || await context.newPage();
const errors = [];
const messages = [];
const responses = [];
page.on('pageerror', (e) => errors.push('pageerror: ' + e.message));
page.on('console', (m) => {
  messages.push(m.type() + ': ' + m.text());
  if (m.type() === 'error') errors.push('console: ' + m.text());
});
page.on('response', (r) => responses.push({ method: r.request().method(), url: r.url(), status: r.status() }));
let popup = null;
context.on('page', (p) => { if (p !== page) popup = p; });

const T = (r) => (typeof r.timeout === 'number' ? r.timeout : 15000);

async function handle(r) {
  switch (r.op) {
    case 'goto': await page.goto(r.url, { waitUntil: 'load', timeout: T(r) }); return null;
    case 'wait': await page.locator(r.sel).first().waitFor({ state: r.state || 'visible', timeout: T(r) }); return null;
    case 'wait_text':
      await page.waitForFunction(([sel, text]) => {
        const el = document.querySelector(sel);
        return !!el && el.innerText.includes(text);
      }, [r.sel, r.text], { timeout: T(r), polling: 100 });
      return null;
    case 'wait_js': await page.waitForFunction(r.js, null, { timeout: T(r), polling: 100 }); return null;
    case 'click': await page.locator(r.sel).first().click({ timeout: T(r) }); return null;
    case 'wheel': {
      const box = await page.locator(r.sel).first().boundingBox({ timeout: T(r) });
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.wheel(0, r.dy);
      return null;
    }
    case 'type': await page.keyboard.type(r.text, { delay: r.delay || 20 }); return null;
    case 'press': await page.keyboard.press(r.key); return null;
    case 'eval': return await page.evaluate(r.js);
    case 'text': return await page.locator(r.sel).first().innerText({ timeout: T(r) });
    case 'popup_url':
      for (let i = 0; i < 100 && !popup; i++) await new Promise((ok) => setTimeout(ok, 100));
      if (!popup) throw new Error('no tab was opened');
      await popup.waitForURL((u) => u.href !== 'about:blank', { timeout: T(r) }).catch(() => {});
      return popup.url();
    case 'popup_goto':
      if (!popup) throw new Error('no tab was opened');
      await popup.goto(r.url, { timeout: T(r) }).catch(() => {});
      return popup.url();
    case 'popup_click':
      if (!popup) throw new Error('no tab was opened');
      await popup.locator(r.sel).first().click({ timeout: T(r) });
      return null;
    case 'popup_eval':
      if (!popup) throw new Error('no tab was opened');
      return await popup.evaluate(r.js);
    case 'screenshot': await page.screenshot({ path: r.path }); return r.path;
    case 'console': return errors.slice();
    case 'console_all': return messages.slice();
    case 'responses': return responses.slice();
    case 'pages': return context.pages().filter((p) => !p.isClosed()).map((p) => p.url());
    case 'viewport': await page.setViewportSize({ width: r.width, height: r.height }); return null;
    case 'clock_install': await page.clock.install(); return null;
    case 'clock_run': await page.clock.runFor(r.ms); return null;
    default: throw new Error('unknown op ' + r.op);
  }
}

const rl = readline.createInterface({ input: process.stdin });
process.stdout.write(JSON.stringify({ ok: true, ready: true }) + '\n');
for await (const line of rl) {
  if (!line.trim()) continue;
  let r;
  try { r = JSON.parse(line); } catch (e) { process.stdout.write(JSON.stringify({ ok: false, error: 'bad json' }) + '\n'); continue; }
  if (r.op === 'quit') break;
  try {
    const value = await handle(r);
    process.stdout.write(JSON.stringify({ ok: true, value: value === undefined ? null : value }) + '\n');
  } catch (e) {
    process.stdout.write(JSON.stringify({ ok: false, error: String(e && e.message || e) }) + '\n');
  }
}
await context.close();
rmSync(profile, { recursive: true, force: true });
