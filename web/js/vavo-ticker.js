// The Vavo ticker: short messages that slide along the bottom of the
// terminal ("vavo:tin" events); silent when nobody sends any.
(function () {
  'use strict';
  var JUV = window.JUV;
  if (!JUV || !JUV.on) return;
  var queue = [];
  var showing = false;
  function next() {
    var host = document.querySelector('.term-wrap.is-active') || document.querySelector('.term-wrap');
    if (!queue.length || !host) { showing = false; return; }
    showing = true;
    var msg = queue.shift();
    var el = document.createElement('div');
    el.className = 'vavo-ticker';
    el.textContent = msg;
    host.appendChild(el);
    setTimeout(function () { el.remove(); next(); }, 6000);
  }
  JUV.on('vavo:tin', function (m) {
    var text = m && (m.text || m.tin);
    if (!text) return;
    queue.push(String(text).slice(0, 200));
    if (!showing) next();
  });
})();
