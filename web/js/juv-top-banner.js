// The top banner slot: one notice at a time, the most recent on top.
(function () {
  'use strict';
  var JUV = window.JUV;
  function show(o) {
    var slot = document.getElementById('slot-top-banner');
    if (!slot) return function () {};
    o = o || {};
    var bar = document.createElement('div');
    bar.className = 'banner banner-' + (o.kind || 'info');
    var text = document.createElement('span');
    text.textContent = o.text || '';
    bar.appendChild(text);
    if (o.action && o.onAction) {
      var b = document.createElement('button');
      b.type = 'button';
      b.className = 'btn btn-light';
      b.textContent = o.action;
      b.addEventListener('click', o.onAction);
      bar.appendChild(b);
    }
    if (o.dismiss !== false) {
      var x = document.createElement('button');
      x.type = 'button';
      x.className = 'icon-btn';
      x.textContent = '✕';
      x.title = 'Đóng';
      x.addEventListener('click', function () { bar.remove(); });
      bar.appendChild(x);
    }
    slot.insertBefore(bar, slot.firstChild);
    return function () { bar.remove(); };
  }
  JUV.topBanner = show;
})();
