// A conversation's live terminal: the socket /ws/conv/{id}, the cell view
// or the raw xterm.js view (whichever the host chose for the session), keys,
// paste, resize with fit, the shared-size pin, and reconnects.
(function () {
  'use strict';
  var JUV = window.JUV;

  // Plain terminal sessions go to xterm.js with a full emulator snapshot
  // ("term"); sessions with a cell screen come as cells. A caller may ask for
  // other capabilities (opts.caps), e.g. cells of a plain terminal.
  var CAPS = ['screen_cells', 'term', 'snapshot', 'slash'];
  var NAMED = { Enter: 'Enter', Escape: 'Escape', Tab: 'Tab', Backspace: 'BSpace', ArrowUp: 'Up',
                ArrowDown: 'Down', ArrowRight: 'Right', ArrowLeft: 'Left', Home: 'Home', End: 'End',
                PageUp: 'PageUp', PageDown: 'PageDown' };
  var CSI_TILDE = { Insert: 2, Delete: 3, F5: 15, F6: 17, F7: 18, F8: 19, F9: 20, F10: 21, F11: 23, F12: 24 };
  var SS3 = { F1: 'P', F2: 'Q', F3: 'R', F4: 'S' };
  var ARROW = { ArrowUp: 'A', ArrowDown: 'B', ArrowRight: 'C', ArrowLeft: 'D', Home: 'H', End: 'F' };

  // The host's own fonts first (see css/term-fonts.css): a viewer's machine
  // may lack Vietnamese letters with two marks or the braille of spinners.
  var TERM_FONT = '"JUV Mono", "JUV Mono Symbols", "JUV Symbols", "DejaVu Sans Mono", "Noto Sans Mono", Menlo, Consolas, monospace';
  var FALLBACK_FONT = '"DejaVu Sans Mono", "Noto Sans Mono", Menlo, Consolas, monospace';
  var TERM_FACES = [['14px "JUV Mono"', 'a'], ['bold 14px "JUV Mono"', 'a'], ['14px "JUV Mono Symbols"', '\u273b'],
                    ['14px "JUV Symbols"', '\u280b']];
  var fontsLoading = null;
  function loadTermFonts() {
    if (!fontsLoading) {
      fontsLoading = !document.fonts ? Promise.resolve() : Promise.all(TERM_FACES.map(function (f) {
        return document.fonts.load(f[0], f[1]).catch(function () { return null; });
      }));
    }
    return fontsLoading;
  }
  function termFontsLoaded() {
    if (!document.fonts) return true;
    return TERM_FACES.every(function (f) { return document.fonts.check(f[0], f[1]); });
  }
  loadTermFonts();

  function b64encode(str) {
    var bytes = new TextEncoder().encode(str);
    var s = '';
    for (var i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }
  // Whether terminal bytes draw anything: escape sequences alone (a clear,
  // a cursor move) do not.
  var ESCAPES = /\x1b\[[0-?]*[ -\/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[PX^_][^\x1b]*\x1b\\|\x1b[ -\/]*[0-~]/g;
  function drawsText(bytes) {
    var s = new TextDecoder().decode(bytes).replace(ESCAPES, '');
    return /[^\s\x00-\x1f\x7f]/.test(s);
  }
  function cellsHaveText(m) {
    return (m.cells || []).some(function (row) {
      return (row || []).some(function (c) { return c && c.t && /\S/.test(c.t); });
    });
  }

  function b64bytes(b64) {
    var s = atob(b64 || '');
    var out = new Uint8Array(s.length);
    for (var i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }

  function machineId() {
    var k = 'juv.may';
    try {
      var v = localStorage.getItem(k);
      if (!v) { v = 'w:' + Math.random().toString(36).slice(2, 12) + Date.now().toString(36); localStorage.setItem(k, v); }
      return v;
    } catch (e) { return 'w:tam'; }
  }
  function pinOwner(convId) {
    var k = 'juv.ghim.' + convId;
    try { return JSON.parse(localStorage.getItem(k) || 'null'); } catch (e) { return null; }
  }
  function savePin(convId, v) {
    try { if (v) localStorage.setItem('juv.ghim.' + convId, JSON.stringify(v)); else localStorage.removeItem('juv.ghim.' + convId); } catch (e) { /* private mode */ }
  }

  // The bytes a key press means to a terminal program, or a key name the host
  // knows (it then applies the program's cursor mode itself); null: not ours.
  function encodeKey(e) {
    var mods = (e.shiftKey ? 1 : 0) + (e.altKey ? 2 : 0) + (e.ctrlKey ? 4 : 0);
    var k = e.key;
    if (e.isComposing || k === 'Dead' || k === 'Process' || k === 'Unidentified') return null;
    if (k === 'Shift' || k === 'Control' || k === 'Alt' || k === 'Meta' || k === 'CapsLock') return null;
    if (e.metaKey) return null;
    if (k === 'Tab' && e.shiftKey && !e.ctrlKey && !e.altKey) return { key: 'BTab' };
    if (k === 'Enter' && e.altKey) return { data: '\x1b\r' };
    if (k === 'Backspace' && e.ctrlKey) return { data: '\x08' };
    if (k === 'Backspace' && e.altKey) return { data: '\x1b\x7f' };
    if (NAMED[k] && mods === 0) return { key: NAMED[k] };
    if (ARROW[k]) return { data: '\x1b[1;' + (mods + 1) + ARROW[k] };
    if (SS3[k]) return { data: mods ? '\x1b[1;' + (mods + 1) + SS3[k] : '\x1bO' + SS3[k] };
    if (CSI_TILDE[k]) return { data: '\x1b[' + CSI_TILDE[k] + (mods ? ';' + (mods + 1) : '') + '~' };
    if ((k === 'PageUp' || k === 'PageDown') && mods) return { data: '\x1b[' + (k === 'PageUp' ? 5 : 6) + ';' + (mods + 1) + '~' };
    if (k === 'Enter') return { key: 'Enter' };
    if (k === 'Escape') return { key: 'Escape' };
    if (k === 'Tab') return { key: 'Tab' };
    if (e.ctrlKey && !e.altKey && k.length === 1) {
      var c = k.toLowerCase();
      if (c >= 'a' && c <= 'z') return { data: String.fromCharCode(c.charCodeAt(0) - 96) };
      var ctl = { ' ': '\x00', '@': '\x00', '2': '\x00', '[': '\x1b', '3': '\x1b', '\\': '\x1c', '4': '\x1c',
                  ']': '\x1d', '5': '\x1d', '^': '\x1e', '6': '\x1e', '_': '\x1f', '-': '\x1f', '7': '\x1f',
                  '/': '\x1f', '?': '\x7f', '8': '\x7f' };
      if (ctl[k] !== undefined) return { data: ctl[k] };
      return null;
    }
    if (e.altKey && k.length === 1 && !e.ctrlKey) return { data: '\x1b' + k };
    if ([...k].length === 1) return { data: k };
    return null;
  }

  function open(container, convId, opts) {
    opts = opts || {};
    var wrap = document.createElement('div');
    wrap.className = 'term-wrap';
    var body = document.createElement('div');
    body.className = 'term-body';
    var state = document.createElement('div');
    state.className = 'term-state';
    state.hidden = true;
    wrap.appendChild(body);
    wrap.appendChild(state);
    container.appendChild(wrap);

    var ws = null;
    var mode = '';          // 'cells' or 'raw'
    var cellView = null, xterm = null, fitAddon = null;
    var frameView = null;   // the frame add-on's view over the cells
    var frameCaps = false;  // this connection announced the frame view
    var closedByUs = false;
    var retry = 0, retryTimer = 0;
    var reqSeq = 0;
    var lastSize = { cols: 0, rows: 0 };
    var pin = pinOwner(convId);
    var pinned = false;
    var listeners = {};
    var connected = false;
    var resizeTimer = 0;
    var starting = false;     // a start was asked for; cleared by the agent's first output
    var reconnecting = false; // our own close, to open again at once

    function fire(ev, data) {
      (listeners[ev] || []).slice().forEach(function (fn) { try { fn(data); } catch (e) { console.error(e); } });
    }

    function send(msg) {
      if (ws && ws.readyState === WebSocket.OPEN) { ws.send(JSON.stringify(msg)); return true; }
      return false;
    }
    function sendInput(text) { if (text) send({ type: 'input', data: b64encode(text) }); }

    function showState(kind, text, action) {
      state.hidden = false;
      state.className = 'term-state term-state-' + kind;
      state.innerHTML = '';
      var p = document.createElement('div');
      p.className = 'term-state-text';
      p.textContent = text;
      state.appendChild(p);
      if (action) {
        var b = document.createElement('button');
        b.type = 'button';
        b.className = 'btn btn-primary';
        b.textContent = action.label;
        b.addEventListener('click', action.run);
        state.appendChild(b);
      }
      fire('state', { kind: kind, text: text });
    }
    function hideState() { state.hidden = true; fire('state', { kind: 'live' }); }

    // From the start request until the agent draws something.
    var STARTING_TEXT = 'đang khởi động agent…';
    function markStarting() {
      starting = true;
      showState('starting', STARTING_TEXT);
    }
    function firstOutput() {
      if (!starting) return;
      starting = false;
      hideState();
    }
    function idleAction() { return opts.onStart ? { label: 'Chạy agent', run: opts.onStart } : null; }

    // ------------------------------------------------------------ views
    function useCells() {
      if (mode === 'cells') return;
      dropRaw();
      mode = 'cells';
      cellView = window.JUVGotmuxView.create(body, { send: send });
      if (!termFontsLoaded()) {
        var view = cellView;
        loadTermFonts().then(function () {
          if (view !== cellView) return;
          cellView.remeasure();
          fitSoon();
        });
      }
      var ime = cellView.input;
      ime.addEventListener('keydown', function (e) {
        if ((e.ctrlKey || e.metaKey) && !e.altKey && (e.key === 'v' || e.key === 'V') && !e.shiftKey) return; // paste event follows
        if ((e.ctrlKey && e.shiftKey && (e.key === 'C' || e.key === 'c')) || (e.metaKey && e.key === 'c')) return; // copy
        if (e.ctrlKey && e.key === 'c' && hasSelection()) return;
        var enc = encodeKey(e);
        if (!enc) return;
        e.preventDefault();
        cellView.scrollToBottom();
        if (enc.key) send({ type: 'key', text: enc.key });
        else sendInput(enc.data);
      });
      ime.addEventListener('compositionend', function () {
        if (ime.value) { sendInput(ime.value); ime.value = ''; }
      });
      ime.addEventListener('input', function (e) {
        if (e.isComposing) return;
        if (ime.value) { sendInput(ime.value); ime.value = ''; }
      });
      ime.addEventListener('paste', function (e) {
        var text = e.clipboardData ? e.clipboardData.getData('text/plain') : '';
        e.preventDefault();
        if (text) send({ type: 'paste', text: text });
      });
    }
    function hasSelection() { var s = window.getSelection(); return !!(s && !s.isCollapsed && s.toString()); }

    function dropCells() { dropFrames(); if (cellView) { cellView.destroy(); cellView = null; } }
    // The frame add-on ("rodivaz") is loaded and on.
    function rodivazOn() { return !!(window.JUVRodivazView && window.JUVRodivazView.on); }
    function caps() {
      var c = (opts.caps || CAPS).slice();
      if (rodivazOn()) c.push('rodivaz_cells', 'rodivaz_khung', 'gotmux_nhay');
      return c;
    }
    function frames() {
      if (!frameView && cellView && rodivazOn()) frameView = window.JUVRodivazView.create(cellView.element, { send: send });
      return frameView;
    }
    function dropFrames() { if (frameView) { frameView.destroy(); frameView = null; } }
    function dropRaw() { endReplayWait(false); if (xterm) { xterm.dispose(); xterm = null; fitAddon = null; } }

    // What the host sends right after "ready" (its picture, or the output it
    // holds) was laid out at the size it had then: the terminal takes that
    // size, and sends its own only once those bytes are parsed, so nothing
    // before the host's resize is drawn at another size (lines would wrap
    // and scroll away).
    var hostSize = { cols: 0, rows: 0 };
    var following = true;   // the raw view shows the bottom of the output
    var fittedBox = '';     // the body's size at the last fit
    function boxKey() { return body.clientWidth + 'x' + body.clientHeight; }
    function useRaw(cols, rows) {
      var sized = cols > 0 && rows > 0;
      if (mode === 'raw' && xterm) {
        xterm.reset();
        following = true;
        if (sized && (xterm.cols !== cols || xterm.rows !== rows)) xterm.resize(cols, rows);
        return;
      }
      dropCells();
      mode = 'raw';
      var fontsIn = termFontsLoaded();
      // The unicode API is "proposed" in this xterm.js; the Unicode 11 widths
      // are the ones agents lay their screens out with (wide emoji).
      xterm = new window.Terminal({
        cols: sized ? cols : 80, rows: sized ? rows : 24,
        fontFamily: fontsIn ? TERM_FONT : FALLBACK_FONT,
        fontSize: 14, lineHeight: 1.15, cursorBlink: true, scrollback: 5000, allowProposedApi: true,
        theme: { background: '#14161a', foreground: '#d7dae0', cursor: '#7aa2ff', selectionBackground: '#2c3b5a' }
      });
      fitAddon = new window.FitAddon.FitAddon();
      xterm.loadAddon(fitAddon);
      if (window.WebLinksAddon) xterm.loadAddon(new window.WebLinksAddon.WebLinksAddon());
      if (window.Unicode11Addon) {
        xterm.loadAddon(new window.Unicode11Addon.Unicode11Addon());
        xterm.unicode.activeVersion = '11';
      }
      xterm.open(body);
      // The grid this page draws: what the size label beside the pin shows.
      xterm.onResize(function (sz) { fire('size', { cols: sz.cols, rows: sz.rows }); });
      var me = xterm;
      if (!fontsIn) {
        // xterm.js measures its cell once per font: measure again with ours.
        loadTermFonts().then(function () {
          if (me !== xterm) return;
          xterm.options.fontFamily = TERM_FONT;
          fitSoon();
        });
      }
      xterm.onData(function (d) { sendInput(d); });
      following = true;
      // The viewport element sees every scroll, the user's included (xterm's
      // onScroll leaves those out).
      var viewport = xterm.element && xterm.element.querySelector('.xterm-viewport');
      if (viewport) viewport.addEventListener('scroll', function () {
        // A box that changed since the last fit moves the view by itself (the
        // browser clamps the scroll position): only the user's scrolls count.
        if (me !== xterm || boxKey() !== fittedBox) return;
        var b = xterm.buffer.active;
        following = b.viewportY >= b.baseY;
      });
      xterm.onBinary(function (d) { send({ type: 'input', data: btoa(d) }); });
    }

    var replayWait = null;   // {timer, then} while the first fit is held back
    var REPLAY_WAIT_MS = 200; // a host with nothing to replay sends nothing
    function holdFirstFit(then) {
      endReplayWait(false);
      replayWait = { timer: setTimeout(function () { endReplayWait(true); }, REPLAY_WAIT_MS), then: then };
    }
    function endReplayWait(run) {
      var w = replayWait;
      if (!w) return;
      replayWait = null;
      clearTimeout(w.timer);
      if (run) w.then();
    }
    function writeRaw(bytes, reset) {
      if (reset) xterm.reset();
      if (!replayWait) { xterm.write(bytes); return; }
      var me = xterm;
      xterm.write(bytes, function () { if (me === xterm) endReplayWait(true); });
    }

    function fitNow() {
      if (replayWait && mode === 'raw') return;
      var size;
      if (mode === 'cells' && cellView) size = cellView.fit();
      else if (mode === 'raw' && xterm && fitAddon) {
        try { fitAddon.fit(); } catch (e) { /* hidden */ }
        // Rows given back after a shrink come out of the scroll-back while the
        // view stays put: follow the bottom again unless the user had
        // scrolled up.
        var buf = xterm.buffer.active;
        if (following && buf.viewportY < buf.baseY) xterm.scrollToBottom();
        fittedBox = boxKey();
        size = { cols: xterm.cols, rows: xterm.rows };
      }
      if (!size || !size.cols || !size.rows) return;
      if (!body.clientWidth || !body.clientHeight) return;
      if (size.cols === lastSize.cols && size.rows === lastSize.rows) return;
      lastSize = size;
      send({ type: 'resize', cols: size.cols, rows: size.rows, may: machineId(), req_id: 'r' + (++reqSeq) });
      if (pinned && pin) send({ type: 'resize_claim', op: 'ghim', owner: pin.owner, cols: size.cols, rows: size.rows, req_id: 'g' + (++reqSeq) });
    }
    function fitSoon() { clearTimeout(resizeTimer); resizeTimer = setTimeout(fitNow, 60); }
    var ro = new ResizeObserver(fitSoon);
    ro.observe(body);

    // ------------------------------------------------------------ socket
    function url() {
      var proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
      return proto + '//' + location.host + '/ws/conv/' + encodeURIComponent(convId) + '?h=1';
    }

    function connect() {
      clearTimeout(retryTimer);
      if (closedByUs) return;
      var n = JUV.nonce ? JUV.nonce() : '';
      try { ws = n ? new WebSocket(url(), ['juv-nonce.' + n]) : new WebSocket(url()); }
      catch (e) { scheduleRetry(); return; }
      var me = ws;
      connected = false;
      ws.onopen = function () {
        if (me !== ws) return;
        var c = caps();
        frameCaps = c.indexOf('rodivaz_khung') >= 0;
        ws.send(JSON.stringify({ type: 'hello', caps: c }));
      };
      ws.onmessage = function (ev) {
        if (me !== ws || typeof ev.data !== 'string') return;
        var m;
        try { m = JSON.parse(ev.data); } catch (e) { return; }
        onMessage(m);
      };
      ws.onclose = function (ev) {
        if (me !== ws) return;
        ws = null;
        connected = false;
        fire('close', { code: ev.code, reason: ev.reason });
        if (closedByUs) return;
        if (reconnecting) { reconnecting = false; retry = 0; connect(); return; }
        if (ev.code === 1008) {
          // The agent being started has no session yet: ask again shortly.
          if (starting) { scheduleRetry(); return; }
          retry = 0;
          showState('idle', ev.reason || 'agent chưa chạy', idleAction());
          return;
        }
        if (ev.code === 1012) { retry = 0; connect(); return; }
        showState('lost', 'Mất kết nối tới JUV — đang nối lại…');
        scheduleRetry();
      };
      ws.onerror = function () { /* onclose follows */ };
    }
    function scheduleRetry() {
      clearTimeout(retryTimer);
      var delay = Math.min(5000, 500 * Math.pow(2, retry++));
      retryTimer = setTimeout(connect, delay);
    }

    function onMessage(m) {
      switch (m.type) {
        case 'ready':
          connected = true;
          retry = 0;
          if (starting) showState('starting', STARTING_TEXT);
          else hideState();
          lastSize = { cols: 0, rows: 0 };
          if (m.mode === 'gotmux') { useCells(); cellView.reset(); if (frameView) frameView.reset(); }
          else useRaw(m.cols, m.rows);
          hostSize = { cols: m.cols, rows: m.rows };
          fire('ready', m);
          if (mode === 'raw' && xterm) fire('size', { cols: xterm.cols, rows: xterm.rows });
          else if (m.cols && m.rows) fire('size', { cols: m.cols, rows: m.rows });
          var settle = function () {
            fitNow();
            if (pin && pin.on) {
              var s = lastSize.cols ? lastSize : { cols: m.cols, rows: m.rows };
              send({ type: 'resize_claim', op: 'resume', owner: pin.owner, cols: s.cols, rows: s.rows, req_id: 'g' + (++reqSeq) });
            }
            if (opts.autofocus !== false) focus();
          };
          if (mode === 'raw') holdFirstFit(function () { requestAnimationFrame(settle); });
          else requestAnimationFrame(settle);
          break;
        case 'screen_cells':
          if (mode !== 'cells') useCells();
          cellView.snapshot(m);
          if (starting && cellsHaveText(m)) firstOutput();
          break;
        case 'history_cells':
          if (cellView) cellView.history(m);
          break;
        case 'output':
        case 'snapshot': {
          if (mode !== 'raw') useRaw(hostSize.cols, hostSize.rows);
          var bytes = b64bytes(m.data);
          writeRaw(bytes, m.type === 'snapshot');
          if (starting && drawsText(bytes)) firstOutput();
          break;
        }
        case 'closed':
          starting = false;
          showState('ended', 'Agent đã dừng.', opts.onStart ? { label: 'Chạy lại', run: opts.onStart } : null);
          break;
        case 'ghim':
          pinned = m.code === 'on';
          if (pin) { pin.on = pinned; savePin(convId, pinned ? pin : null); }
          fire('pin', { on: pinned, cols: m.cols, rows: m.rows });
          if (mode === 'cells' && m.cols && m.rows) fire('size', { cols: m.cols, rows: m.rows });
          break;
        case 'resize_ok':
          fire('size', { cols: m.cols, rows: m.rows });
          break;
        case 'osc777':
          fire('notice', m.text);
          break;
        case 'rodivaz_khung':
        case 'rodivaz_doi':
        case 'rodivaz_moi':
        case 'rodivaz_co':
        case 'rodivaz_nhay':
          if (mode === 'cells' && frames()) frameView.packet(m);
          if (m.type === 'rodivaz_khung' && starting) firstOutput();
          fire(m.type, m);
          break;
        case 'error':
          // Frames unavailable: the cells go on, quietly.
          if (m.code === 'rodivaz_unavailable') { console.warn('[juv] rodivaz: ' + m.text); break; }
          if (m.text) JUV.toast(m.text, true);
          break;
        case 'session_id':
          fire('session', m.text);
          break;
        default:
          fire(m.type, m);
      }
    }

    function focus() {
      if (mode === 'cells' && cellView) cellView.focus();
      else if (xterm) xterm.focus();
    }

    // The add-on came or went after this connection began: connect again so
    // the host knows what this page can draw.
    var offOn = JUV.on('rodivaz:on', function () { if (ws && connected && !frameCaps) api.reconnect(); });
    var offOff = JUV.on('rodivaz:off', function () { dropFrames(); if (ws && connected && frameCaps) api.reconnect(); });

    connect();
    JUV.emit('terminal:open', { conv: convId });

    var api = {
      element: wrap,
      mode: function () { return mode; },
      frames: function () { return frameView; },
      connected: function () { return connected; },
      // The view's own size in cells (what it last asked the host for).
      size: function () { return { cols: lastSize.cols, rows: lastSize.rows }; },
      focus: focus,
      fit: fitNow,
      send: send,
      type: sendInput,
      reconnect: function () {
        if (!ws) { retry = 0; connect(); return; }
        reconnecting = true;
        try { ws.close(); } catch (e) { /* closing */ }
      },
      // The page asked the host to start the agent: say so until it draws.
      starting: function () {
        markStarting();
        if (!ws) { clearTimeout(retryTimer); retry = 0; connect(); }
      },
      startFailed: function (text) {
        starting = false;
        if (!connected) showState('idle', text || 'agent chưa chạy', idleAction());
        else hideState();
      },
      setPin: function (on) {
        var s = lastSize.cols ? lastSize : null;
        if (on) {
          pin = { owner: (pin && pin.owner) || 'o' + Math.random().toString(36).slice(2, 10), on: true };
          savePin(convId, pin);
          send({ type: 'resize_claim', op: 'ghim', owner: pin.owner, cols: s ? s.cols : 0, rows: s ? s.rows : 0, req_id: 'g' + (++reqSeq) });
        } else if (pin) {
          send({ type: 'resize_claim', op: 'bo', owner: pin.owner, req_id: 'g' + (++reqSeq) });
          pin = null;
          pinned = false;
          savePin(convId, null);
        }
      },
      pinned: function () { return pinned; },
      on: function (ev, fn) { (listeners[ev] = listeners[ev] || []).push(fn); },
      close: function () {
        closedByUs = true;
        if (typeof offOn === 'function') offOn();
        if (typeof offOff === 'function') offOff();
        clearTimeout(retryTimer);
        ro.disconnect();
        if (ws) { try { ws.close(1000, 'bye'); } catch (e) { /* closing */ } }
        dropCells();
        dropRaw();
        wrap.remove();
      }
    };
    return api;
  }

  window.JUVTerminal = { open: open, encodeKey: encodeKey };
})();
