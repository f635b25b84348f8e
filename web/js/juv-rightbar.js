// The right panel: a resizable column beside the main slot whose body is
// the "right" slot. Its width and open state are remembered.
(function () {
  'use strict';
  var JUV = window.JUV;
  var KEY_W = 'juv.rightbar.w2', KEY_OPEN = 'juv.rightbar.open';
  var onClose = null;
  var openedAt = 0;

  function el() { return document.getElementById('juv-right'); }
  function slot() { return document.getElementById('slot-right'); }
  function app() { return document.getElementById('juv-app'); }
  function openBtn() { return document.getElementById('juv-right-open'); }
  function get(k) { try { return localStorage.getItem(k); } catch (e) { return null; } }
  function put(k, v) { try { localStorage.setItem(k, v); } catch (e) { /* private mode */ } }

  function clampWidth(w) {
    var vw = window.innerWidth;
    var min = Math.min(300, vw / 2);
    var max = vw * (vw < 860 ? 0.92 : 0.6);
    max = Math.min(max, vw - 56);
    return Math.round(Math.max(min, Math.min(max, w)));
  }
  function applyWidth() {
    var w = parseInt(get(KEY_W), 10);
    if (!(w > 0)) w = 480;
    var r = el();
    if (r) r.style.width = clampWidth(w) + 'px';
  }
  function isOpen() { var r = el(); return !!(r && !r.hidden); }

  function setRightPanel(o) {
    o = o || {};
    var s = slot(), r = el();
    if (!s || !r) return;
    if (o.node) { s.innerHTML = ''; s.appendChild(o.node); }
    else if (typeof o.html === 'string') s.innerHTML = o.html;
    onClose = typeof o.onClose === 'function' ? o.onClose : null;
    r.hidden = false;
    applyWidth();
    if (app()) app().classList.add('has-right');
    openedAt = Date.now();
    put(KEY_OPEN, '1');
    setRightDot(false);
    syncBtn();
  }
  function closeRightPanel() {
    var r = el();
    if (!r || r.hidden) return;
    r.hidden = true;
    if (app()) app().classList.remove('has-right');
    put(KEY_OPEN, '0');
    var f = onClose;
    onClose = null;
    if (f) { try { f(); } catch (e) { console.error(e); } }
    syncBtn();
  }
  function toggleRightPanel() { if (isOpen()) closeRightPanel(); else setRightPanel({}); }
  function setRightDot(on) {
    var b = openBtn();
    if (!b) return;
    var dot = b.querySelector('.right-dot');
    if (dot) dot.hidden = !on || isOpen();
  }
  function syncBtn() {
    var b = openBtn();
    if (b) b.hidden = isOpen() || !slot() || !slot().firstChild;
  }

  function wire() {
    var grip = document.getElementById('juv-right-grip');
    if (grip) {
      grip.addEventListener('pointerdown', function (e) {
        e.preventDefault();
        grip.setPointerCapture(e.pointerId);
        function move(ev) {
          var w = clampWidth(window.innerWidth - ev.clientX);
          el().style.width = w + 'px';
          put(KEY_W, String(w));
        }
        function up() { grip.removeEventListener('pointermove', move); grip.removeEventListener('pointerup', up); }
        grip.addEventListener('pointermove', move);
        grip.addEventListener('pointerup', up);
      });
    }
    document.addEventListener('click', function (e) {
      if (e.target.closest('[data-juv-right-close]')) closeRightPanel();
      if (e.target.closest('#juv-right-open')) setRightPanel({});
      if (e.target.classList && e.target.classList.contains('rightbar-backdrop') && Date.now() - openedAt > 600) closeRightPanel();
    });
    window.addEventListener('resize', applyWidth);
    // Swipes on touch screens: left over the chat opens, right over the panel closes.
    var sx = 0, sy = 0, st = null;
    document.addEventListener('touchstart', function (e) {
      var t = e.touches[0]; sx = t.clientX; sy = t.clientY; st = e.target;
    }, { passive: true });
    document.addEventListener('touchend', function (e) {
      var t = e.changedTouches[0];
      var dx = t.clientX - sx, dy = t.clientY - sy;
      if (Math.abs(dx) < 60 || Math.abs(dx) <= Math.abs(dy)) return;
      var inPanel = st && st.closest && st.closest('#juv-right');
      if (dx < 0 && !inPanel && st && st.closest && st.closest('#slot-main')) setRightPanel({});
      else if (dx > 0 && inPanel) closeRightPanel();
    }, { passive: true });
    JUV.on('sidebar:dot', function (m) {
      if (!m || !m.dir || m.dir === 'right') setRightDot(m ? m.on !== false : true);
    });
  }

  Object.assign(JUV, {
    setRightPanel: setRightPanel,
    closeRightPanel: closeRightPanel,
    toggleRightPanel: toggleRightPanel,
    rightPanelEl: slot,
    setRightDot: setRightDot
  });
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', wire); else wire();
})();
