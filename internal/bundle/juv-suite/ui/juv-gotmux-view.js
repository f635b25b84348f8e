// The cell view of a conversation terminal: draws the host's laid-out
// screen ("screen_cells") and its scroll-back pages ("history_cells") as rows
// of fixed-width cells. Every snapshot replaces the whole screen in one DOM
// operation inside one animation frame, so a reattach never shows half of
// an old picture.
(function () {
  'use strict';

  var A_BOLD = 1, A_FAINT = 2, A_ITALIC = 4, A_BLINK = 8, A_RAPID = 16, A_REVERSE = 32,
      A_CONCEAL = 64, A_STRIKE = 128, A_UNDERLINE = 256;
  var HIST_PAGE = 200;

  // xterm's default 16 colours, tuned slightly for the dark page.
  var BASE16 = ['#1e2127', '#e06c75', '#98c379', '#d19a66', '#61afef', '#c678dd', '#56b6c2', '#abb2bf',
                '#5c6370', '#ff7a85', '#b5e890', '#f0c674', '#82c4ff', '#de9bf0', '#7fd6e0', '#ffffff'];

  function palette256(n) {
    if (n < 16) return BASE16[n];
    if (n < 232) {
      n -= 16;
      var steps = [0, 95, 135, 175, 215, 255];
      var r = steps[Math.floor(n / 36)], g = steps[Math.floor(n / 6) % 6], b = steps[n % 6];
      return 'rgb(' + r + ',' + g + ',' + b + ')';
    }
    var v = 8 + (n - 232) * 10;
    return 'rgb(' + v + ',' + v + ',' + v + ')';
  }

  // "" default, "rrggbb" or "#rrggbb" true colour, "i<n>" palette index.
  function colour(c) {
    if (!c) return '';
    if (c.charAt(0) === 'i') {
      var n = parseInt(c.slice(1), 10);
      return n >= 0 && n < 256 ? palette256(n) : '';
    }
    if (c.charAt(0) === '#') c = c.slice(1);
    if (/^[0-9a-fA-F]{6}$/.test(c)) return '#' + c;
    if (/^\d+$/.test(c)) { var k = parseInt(c, 10); return k < 256 ? palette256(k) : ''; }
    return '';
  }

  function esc(s) {
    return s.replace(/[&<>"]/g, function (c) { return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' }[c]; });
  }

  // Code points with their combining marks kept together.
  var MARK = /[\u0300-\u036f\u1ab0-\u1aff\u1dc0-\u1dff\u20d0-\u20ff\ufe00-\ufe0f\ufe20-\ufe2f\u200d]/;
  function clusters(s) {
    var out = [];
    for (var ch of s) {
      if (out.length && MARK.test(ch)) out[out.length - 1] += ch;
      else out.push(ch);
    }
    return out;
  }

  function styleOf(cell, theme) {
    var a = cell.a || 0;
    var fg = colour(cell.fg), bg = colour(cell.bg);
    if (a & A_REVERSE) {
      var f = fg || theme.fg, b = bg || theme.bg;
      fg = b; bg = f;
    }
    var st = '';
    if (fg) st += 'color:' + fg + ';';
    if (bg) st += 'background:' + bg + ';';
    if (a & A_BOLD) st += 'font-weight:700;';
    if (a & A_ITALIC) st += 'font-style:italic;';
    var deco = [];
    if (a & A_UNDERLINE) deco.push('underline');
    if (a & A_STRIKE) deco.push('line-through');
    if (deco.length) st += 'text-decoration:' + deco.join(' ') + ';';
    if (a & A_FAINT) st += 'opacity:.62;';
    if (a & A_CONCEAL) st += 'color:transparent;';
    var cls = (a & (A_BLINK | A_RAPID)) ? ' class="gm-blink"' : '';
    return (st ? ' style="' + st + '"' : '') + cls;
  }

  // One row as HTML. Plain ASCII runs flow as text (monospace keeps them on
  // the grid); every other character sits in a box of exactly one or two
  // cells so that fallback fonts cannot push the rest of the row aside.
  function rowHTML(cells, theme) {
    var html = '';
    var col = 0;
    for (var i = 0; i < (cells ? cells.length : 0); i++) {
      var c = cells[i] || {};
      var text = c.t || '';
      var wide = c.w === 2;
      var n = c.r > 0 ? c.r : 1;
      var parts = c.r > 0 ? clusters(text) : [text];
      var body = '';
      for (var k = 0; k < n; k++) {
        var ch = parts[k] !== undefined ? parts[k] : ' ';
        if (ch === '') ch = ' ';
        if (wide) body += '<i class="gm-w2">' + esc(ch) + '</i>';
        else if (/^[\x20-\x7e]$/.test(ch)) body += esc(ch);
        else body += '<i class="gm-w1">' + esc(ch) + '</i>';
      }
      col += n * (wide ? 2 : 1);
      var st = styleOf(c, theme);
      if (c.l && /^https?:\/\//i.test(c.l)) {
        html += '<a href="' + esc(c.l) + '" target="_blank" rel="noopener noreferrer"' + st + '>' + body + '</a>';
      } else if (st) {
        html += '<span' + st + '>' + body + '</span>';
      } else {
        html += body;
      }
    }
    return { html: html, cols: col };
  }

  function create(container, opts) {
    opts = opts || {};
    var theme = { fg: '#d7dae0', bg: '#14161a' };
    var root = document.createElement('div');
    root.className = 'gm-view';
    root.tabIndex = 0;
    root.setAttribute('role', 'log');
    root.setAttribute('aria-label', 'Terminal');
    var scroller = document.createElement('div');
    scroller.className = 'gm-scroll';
    var grid = document.createElement('div');
    grid.className = 'gm-grid';
    var hist = document.createElement('div');
    hist.className = 'gm-hist';
    var screen = document.createElement('div');
    screen.className = 'gm-screen';
    var cursor = document.createElement('div');
    cursor.className = 'gm-cursor';
    var more = document.createElement('div');
    more.className = 'gm-more';
    more.hidden = true;
    grid.appendChild(more);
    grid.appendChild(hist);
    grid.appendChild(screen);
    grid.appendChild(cursor);
    scroller.appendChild(grid);
    root.appendChild(scroller);
    // A hidden text area takes composed input (Vietnamese keyboards, IME).
    var ime = document.createElement('textarea');
    ime.className = 'gm-ime';
    ime.setAttribute('autocapitalize', 'off');
    ime.setAttribute('autocomplete', 'off');
    ime.setAttribute('spellcheck', 'false');
    ime.setAttribute('aria-label', 'Nhập vào terminal');
    root.appendChild(ime);
    container.appendChild(root);

    var metrics = null;
    var pending = null, pendingHist = [];
    var rafId = 0;
    var last = null;           // last drawn snapshot
    var rowCache = [];         // [json, element] per screen row
    var histLines = {};        // absolute line number -> row cells
    var histLo = null;         // lowest absolute number held
    var histHi = null;         // one past the highest
    var asked = null;          // absolute start of the page in flight
    var following = true;

    function measure() {
      var probe = document.createElement('span');
      probe.className = 'gm-probe';
      probe.textContent = 'MMMMMMMMMM';
      screen.appendChild(probe);
      var r = probe.getBoundingClientRect();
      probe.remove();
      var cw = r.width / 10 || 8.4;
      var lh = Math.ceil(r.height) || 18;
      metrics = { cw: cw, lh: lh };
      root.style.setProperty('--gm-cw', cw + 'px');
      root.style.setProperty('--gm-lh', lh + 'px');
      return metrics;
    }

    function fit() {
      if (!metrics) measure();
      var w = scroller.clientWidth - 12, h = scroller.clientHeight - 8;
      return { cols: Math.max(20, Math.floor(w / metrics.cw)), rows: Math.max(5, Math.floor(h / metrics.lh)) };
    }

    function atBottom() {
      return scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight < (metrics ? metrics.lh : 18);
    }

    function drawHistory() {
      if (!last) return;
      var lo = Math.max(histLo === null ? 0 : histLo, last.hbase || 0);
      var hi = histHi === null ? lo : Math.min(histHi, (last.hbase || 0) + (last.hist || 0));
      var before = hist.childElementCount;
      var html = '';
      for (var n = lo; n < hi; n++) {
        html += '<div class="gm-row">' + rowHTML(histLines[n], theme).html + '</div>';
      }
      var oldTop = scroller.scrollTop, oldHeight = scroller.scrollHeight;
      hist.innerHTML = html;
      more.hidden = !(last.hist > 0 && lo > (last.hbase || 0));
      more.textContent = last.hist > 0 && lo > (last.hbase || 0) ? 'Cuộn lên để xem thêm…' : '';
      if (!following && hist.childElementCount !== before) {
        scroller.scrollTop = oldTop + (scroller.scrollHeight - oldHeight);
      }
    }

    function draw() {
      rafId = 0;
      var wasBottom = following || atBottom();
      if (pending) {
        var s = pending;
        pending = null;
        if (!metrics) measure();
        var rows = s.cells || [];
        var nodes = [];
        var cache = [];
        for (var y = 0; y < s.rows; y++) {
          var key = JSON.stringify(rows[y] || []);
          var old = rowCache[y];
          var el;
          if (old && old[0] === key) el = old[1];
          else {
            el = document.createElement('div');
            el.className = 'gm-row';
            el.innerHTML = rowHTML(rows[y], theme).html;
          }
          nodes.push(el);
          cache.push([key, el]);
        }
        screen.replaceChildren.apply(screen, nodes);
        rowCache = cache;
        grid.style.width = Math.ceil(s.cols * metrics.cw) + 'px';
        screen.style.height = s.rows * metrics.lh + 'px';
        root.classList.toggle('is-alt', !!s.alt);
        root.classList.toggle('is-dead', !!s.dead);
        var histChanged = !last || last.hbase !== s.hbase || last.hist !== s.hist;
        last = s;
        if (s.alt) { hist.innerHTML = ''; more.hidden = true; }
        else if (histChanged) {
          // Lines that left the host's memory are dropped here too.
          Object.keys(histLines).forEach(function (k) { if (+k < (s.hbase || 0)) delete histLines[k]; });
          if (histLo !== null && histLo < s.hbase) histLo = s.hbase;
          drawHistory();
          catchUpTail();
        }
        placeCursor();
      }
      if (pendingHist.length) {
        pendingHist.splice(0).forEach(takeHistory);
        drawHistory();
      }
      if (wasBottom) { scroller.scrollTop = scroller.scrollHeight; following = true; }
    }

    function placeCursor() {
      var s = last;
      if (!s || s.hidden || s.dead) { cursor.hidden = true; return; }
      cursor.hidden = false;
      var offset = hist.childElementCount;
      cursor.style.transform = 'translate(' + (s.cx * metrics.cw) + 'px,' + ((offset + s.cy) * metrics.lh) + 'px)';
      var row = (s.cells || [])[s.cy] || [];
      var col = 0, under = ' ', wide = false;
      for (var i = 0; i < row.length; i++) {
        var c = row[i] || {}, n = c.r > 0 ? c.r : 1, w = c.w === 2 ? 2 : 1;
        if (s.cx < col + n * w) {
          var parts = c.r > 0 ? clusters(c.t || '') : [c.t || ''];
          under = parts[Math.floor((s.cx - col) / w)] || ' ';
          wide = w === 2;
          break;
        }
        col += n * w;
      }
      cursor.textContent = under;
      cursor.classList.toggle('is-wide', wide);
    }

    function schedule() { if (!rafId) rafId = requestAnimationFrame(draw); }

    function takeHistory(p) {
      var from = (p.hbase || 0) + (p.from || 0);
      var lines = p.lines || [];
      for (var i = 0; i < lines.length; i++) histLines[from + i] = lines[i];
      var end = from + lines.length;
      if (histLo === null || from < histLo) histLo = from;
      if (histHi === null || end > histHi) histHi = end;
      if (asked !== null && from <= asked) asked = null;
      if (lines.length === 0) asked = null;
    }

    // Once history is shown, lines that scroll off the screen are fetched
    // too, so the scroll-back never has a gap.
    function catchUpTail() {
      if (!last || histHi === null || !opts.send) return;
      var end = (last.hbase || 0) + (last.hist || 0);
      if (histHi < end) {
        opts.send({ type: 'history', from: histHi, n: Math.min(end - histHi, 500), abs: true });
      }
    }

    function askOlder() {
      if (!last || last.alt || !opts.send || asked !== null) return;
      var base = last.hbase || 0;
      var top = histLo === null ? base + (last.hist || 0) : histLo;
      if (top <= base) return;
      var from = Math.max(base, top - HIST_PAGE);
      asked = from;
      if (histHi === null) histHi = top;
      opts.send({ type: 'history', from: from, n: top - from, abs: true });
    }

    scroller.addEventListener('scroll', function () {
      following = atBottom();
      if (metrics && scroller.scrollTop < metrics.lh * 8) askOlder();
    });
    scroller.addEventListener('wheel', function (e) {
      if (e.deltaY < 0 && scroller.scrollTop < (metrics ? metrics.lh * 8 : 100)) askOlder();
    }, { passive: true });

    root.addEventListener('mousedown', function () {
      setTimeout(function () {
        var sel = window.getSelection();
        if (!sel || sel.isCollapsed) ime.focus({ preventScroll: true });
      }, 0);
    });
    root.addEventListener('focus', function () { ime.focus({ preventScroll: true }); });
    ime.addEventListener('focus', function () { root.classList.add('is-focused'); });
    ime.addEventListener('blur', function () { root.classList.remove('is-focused'); });

    return {
      element: root,
      input: ime,
      snapshot: function (p) { pending = p; schedule(); },
      history: function (p) { pendingHist.push(p); schedule(); },
      // Forgets the scroll-back (a new connection may hold other lines).
      reset: function () {
        histLines = {}; histLo = histHi = asked = null; rowCache = []; last = null;
        hist.innerHTML = ''; more.hidden = true;
      },
      fit: fit,
      remeasure: function () { metrics = null; measure(); rowCache = []; if (last) { pending = pending || last; schedule(); } },
      focus: function () { ime.focus({ preventScroll: true }); },
      scrollToBottom: function () { following = true; scroller.scrollTop = scroller.scrollHeight; },
      current: function () { return last; },
      destroy: function () { if (rafId) cancelAnimationFrame(rafId); root.remove(); }
    };
  }

  window.JUVGotmuxView = { create: create, colour: colour, rowHTML: rowHTML };
})();
