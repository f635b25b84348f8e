// The frame view of a conversation terminal. The host sends windows of
// absolutely numbered lines ("rodivaz_khung" whole, "rodivaz_doi" as the
// lines from `tu` on); this view draws them over the cell view, asks for
// older lines when the wheel reaches the top, shows a notice when output
// arrives meanwhile, jumps between prompts and keeps the conversation's
// scroll mode:
//   "mem"  (soft):  the wheel goes to the program while it asks for the mouse;
//   "cung" (fixed): the wheel always scrolls the history here.
(function () {
  'use strict';
  var JUV = window.JUV;
  var PAGE = 500;

  var CSS = [
    '.rv-view{position:absolute;inset:0;z-index:2;background:#14161a;display:none}',
    '.gm-view.rv-on .rv-view{display:block}',
    '.gm-view.rv-on .gm-scroll{visibility:hidden}',
    '.rv-scroll{position:absolute;inset:0;overflow-y:auto;overflow-x:auto;padding:2px 6px 4px;scrollbar-width:thin}',
    '.rv-grid{position:relative;min-height:100%;display:flex;flex-direction:column;justify-content:flex-end}',
    '.rv-bar{position:absolute;top:4px;right:14px;z-index:3;display:flex;gap:4px;opacity:.55}',
    '.rv-bar:hover{opacity:1}',
    '.rv-bar button,.rv-bar select{font:12px var(--sans,sans-serif);background:#23262d;color:#d7dae0;border:1px solid #3a404c;border-radius:4px;padding:1px 6px;cursor:pointer}',
    '.rv-moi{position:absolute;left:50%;bottom:10px;transform:translateX(-50%);z-index:3;font:12px var(--sans,sans-serif);background:#2b5fd9;color:#fff;border:0;border-radius:12px;padding:3px 12px;cursor:pointer}',
    '.rv-cursor{position:absolute;left:0;top:0;width:var(--gm-cw);height:var(--gm-lh);background:#7aa2ff;opacity:.7;pointer-events:none}',
    '.rv-row.rv-dich{outline:1px solid #d19a66}'
  ].join('\n');

  function addStyle() {
    if (document.getElementById('rv-style')) return;
    var st = document.createElement('style');
    st.id = 'rv-style';
    st.textContent = CSS;
    document.head.appendChild(st);
  }

  function mouseOn(m) { return !!(m && m.mouse && m.mouse !== 'none'); }

  // host: the cell view's root element; opts.send sends a message.
  function create(host, opts) {
    addStyle();
    var theme = { fg: '#d7dae0', bg: '#14161a' };
    var view = document.createElement('div');
    view.className = 'rv-view';
    var scroller = document.createElement('div');
    scroller.className = 'rv-scroll';
    var grid = document.createElement('div');
    grid.className = 'rv-grid';
    var cursor = document.createElement('div');
    cursor.className = 'rv-cursor';
    scroller.appendChild(grid);
    view.appendChild(scroller);
    view.appendChild(cursor);

    var bar = document.createElement('div');
    bar.className = 'rv-bar';
    var prev = document.createElement('button');
    prev.type = 'button';
    prev.className = 'rv-prev';
    prev.textContent = '▲ Prompt trước';
    prev.title = 'Nhảy tới prompt trước';
    var next = document.createElement('button');
    next.type = 'button';
    next.className = 'rv-next';
    next.textContent = '▼ Prompt sau';
    next.title = 'Nhảy tới prompt sau';
    var mode = document.createElement('select');
    mode.className = 'rv-cuon';
    mode.title = 'Kiểu cuộn của hội thoại này';
    mode.innerHTML = '<option value="mem">Cuộn mềm</option><option value="cung">Cuộn cứng</option>';
    bar.appendChild(prev);
    bar.appendChild(next);
    bar.appendChild(mode);
    view.appendChild(bar);
    var moi = document.createElement('button');
    moi.type = 'button';
    moi.className = 'rv-moi';
    moi.textContent = 'Có đầu ra mới — về cuối ↓';
    moi.hidden = true;
    view.appendChild(moi);
    host.appendChild(view);

    var f = null;        // the last frame's header: the, cols, rows, alt, dau, goc, song, m, cx, cy, hidden
    var lines = [];      // the window's rows, lines[0] is line f.dau
    var wraps = [];
    var cu = false;      // older lines on show
    var asked = false;   // a history request in flight
    var following = true;
    var cuon = 'mem';
    var target = null;   // a jump waiting for its lines
    var rafId = 0, keepLine = null;

    function lh() { return parseFloat(getComputedStyle(host).getPropertyValue('--gm-lh')) || 18; }
    function cw() { return parseFloat(getComputedStyle(host).getPropertyValue('--gm-cw')) || 8.4; }
    function atBottom() { return scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight < lh(); }
    // The absolute number of the line at the top of the viewport.
    function topLine() {
      if (!f) return 0;
      var first = f.alt ? 0 : f.dau;
      var pad = Math.max(0, scroller.clientHeight - lines.length * lh());
      return first + Math.max(0, Math.floor((scroller.scrollTop - pad) / lh()));
    }

    function draw() {
      rafId = 0;
      if (!f) return;
      var wasBottom = following;
      var html = '';
      for (var i = 0; i < lines.length; i++) {
        html += '<div class="rv-row gm-row" data-n="' + ((f.alt ? 0 : f.dau) + i) + '">' +
          window.JUVGotmuxView.rowHTML(lines[i], theme).html + '</div>';
      }
      grid.innerHTML = html;
      grid.style.width = Math.ceil((f.cols || 80) * cw()) + 'px';
      if (keepLine !== null) {
        scrollToLine(keepLine, false);
        keepLine = null;
      } else if (target !== null && showLine(target)) {
        target = null;
      } else if (wasBottom && !cu) {
        scroller.scrollTop = scroller.scrollHeight;
      }
      placeCursor();
    }
    function schedule() { if (!rafId) rafId = requestAnimationFrame(draw); }

    function placeCursor() {
      if (!f || f.hidden || cu) { cursor.hidden = true; return; }
      var live = f.alt ? 0 : f.song - f.dau;
      var row = grid.children[live + f.cy];
      if (!row) { cursor.hidden = true; return; }
      cursor.hidden = false;
      var y = row.offsetTop - scroller.scrollTop + 2;
      cursor.style.transform = 'translate(' + (6 + f.cx * cw() - scroller.scrollLeft) + 'px,' + y + 'px)';
    }

    function rowOf(n) { return grid.querySelector('.rv-row[data-n="' + n + '"]'); }
    function scrollToLine(n, mark) {
      var el = rowOf(n);
      if (!el) return false;
      scroller.scrollTop = el.offsetTop;
      following = atBottom();
      if (mark) {
        Array.prototype.forEach.call(grid.querySelectorAll('.rv-dich'), function (e) { e.classList.remove('rv-dich'); });
        el.classList.add('rv-dich');
      }
      return true;
    }
    function showLine(n) { return scrollToLine(n, true); }

    function full(p) {
      f = p;
      lines = p.lines || [];
      wraps = p.wrap || [];
      cu = !!p.cu;
      asked = false;
      if (!cu) moi.hidden = true;
      view.classList.toggle('rv-cu', cu);
    }
    function delta(p) {
      if (!f || p.the !== f.the) return;
      var tu = p.tu !== undefined ? p.tu : p.dau + lines.length;
      // Lines before tu are kept from the window held; its start may move.
      var kept = lines.slice(Math.max(0, p.dau - f.dau), Math.max(0, tu - f.dau));
      var keptW = wraps.slice(Math.max(0, p.dau - f.dau), Math.max(0, tu - f.dau));
      lines = kept.concat(p.lines || []);
      wraps = keptW.concat(p.wrap || []);
      f.dau = p.dau; f.goc = p.goc; f.song = p.song;
      f.cx = p.cx; f.cy = p.cy; f.hidden = p.hidden;
      f.seq = p.seq;
    }

    function askOlder() {
      if (!f || f.alt || asked || !opts.send) return;
      if (f.dau <= f.goc) return;
      asked = true;
      keepLine = topLine();
      opts.send({ type: 'rodivaz_khung_xin', the: f.the, truoc: f.dau, n: PAGE });
    }
    function backToLive() {
      if (!f || !opts.send) return;
      following = true;
      opts.send({ type: 'rodivaz_khung_xin', the: f.the });
    }

    scroller.addEventListener('scroll', function () {
      following = atBottom();
      if (scroller.scrollTop < lh() * 8) askOlder();
      if (cu && following && !asked) backToLive();
      placeCursor();
    });
    scroller.addEventListener('wheel', function (e) {
      // The program that asked for the mouse gets the wheel, in soft mode.
      if (f && mouseOn(f.m) && cuon !== 'cung' && !cu) {
        e.preventDefault();
        var rect = scroller.getBoundingClientRect();
        var x = Math.max(0, Math.floor((e.clientX - rect.left - 6) / cw()));
        var live = f.alt ? 0 : f.song - f.dau;
        var row = Math.floor((e.clientY - rect.top + scroller.scrollTop) / lh()) - live;
        opts.send({ type: 'rodivaz_cuon', text: e.deltaY < 0 ? 'WheelUp' : 'WheelDown', n: 3, x: x, y: Math.max(0, row) });
        return;
      }
      if (e.deltaY < 0 && scroller.scrollTop < lh() * 8) askOlder();
    }, { passive: false });

    function jump(dir) {
      if (!f || !opts.send) return;
      opts.send({ type: 'rodivaz_nhay', text: dir, tu: topLine() });
    }
    prev.addEventListener('click', function (e) { e.stopPropagation(); jump('truoc'); });
    next.addEventListener('click', function (e) { e.stopPropagation(); jump('sau'); });
    mode.addEventListener('change', function () {
      if (opts.send) opts.send({ type: 'rodivaz_co', op: 'cuon', pham: 'chat', kieu: mode.value });
    });
    moi.addEventListener('click', function (e) { e.stopPropagation(); backToLive(); });
    [prev, next, mode, moi].forEach(function (b) {
      b.addEventListener('mousedown', function (e) { e.stopPropagation(); });
    });

    return {
      element: view,
      packet: function (p) {
        switch (p.type) {
          case 'rodivaz_khung':
            host.classList.add('rv-on');
            full(p);
            schedule();
            break;
          case 'rodivaz_doi':
            delta(p);
            schedule();
            break;
          case 'rodivaz_moi':
            if (cu) moi.hidden = false;
            break;
          case 'rodivaz_co':
            cuon = p.cuon === 'cung' ? 'cung' : 'mem';
            mode.value = cuon;
            view.dataset.cuon = cuon;
            break;
          case 'rodivaz_nhay':
            if (!p.tim || !f || p.the !== f.the) { if (JUV && JUV.toast) JUV.toast('Không có prompt ' + (p.text === 'sau' ? 'sau' : 'trước')); break; }
            if (showLine(p.dong)) break;
            // Not held: ask for the lines that reach it.
            target = p.dong;
            asked = true;
            opts.send({ type: 'rodivaz_khung_xin', the: f.the, truoc: f.dau, n: Math.min(2000, Math.max(1, f.dau - p.dong + 5)) });
            break;
        }
      },
      on: function () { return host.classList.contains('rv-on'); },
      mode: function () { return cuon; },
      reset: function () {
        f = null; lines = []; wraps = []; cu = false; asked = false; target = null; keepLine = null;
        following = true; moi.hidden = true; grid.innerHTML = '';
        host.classList.remove('rv-on');
      },
      destroy: function () { if (rafId) cancelAnimationFrame(rafId); view.remove(); host.classList.remove('rv-on'); }
    };
  }

  var api = { create: create, on: false };
  window.JUVRodivazView = api;
  if (JUV && JUV.registerModule) {
    JUV.registerModule('rodivaz', {
      mount: function () {
        api.on = true;
        JUV.emit('rodivaz:on', {});
        return function unmount() {
          api.on = false;
          JUV.emit('rodivaz:off', {});
        };
      }
    });
  }
})();
