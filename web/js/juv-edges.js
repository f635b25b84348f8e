// Edge gestures on touch screens: a swipe in from the left edge opens the
// sidebar on phones.
(function () {
  'use strict';
  var JUV = window.JUV;
  var sx = -1, sy = 0;
  document.addEventListener('touchstart', function (e) {
    var t = e.touches[0];
    sx = t.clientX < 24 ? t.clientX : -1;
    sy = t.clientY;
  }, { passive: true });
  document.addEventListener('touchend', function (e) {
    if (sx < 0 || !JUV.sidebar || !JUV.sidebar.isMobile()) return;
    var t = e.changedTouches[0];
    if (t.clientX - sx > 60 && Math.abs(t.clientY - sy) < t.clientX - sx) JUV.sidebar.setCollapsed(false);
    sx = -1;
  }, { passive: true });
})();
