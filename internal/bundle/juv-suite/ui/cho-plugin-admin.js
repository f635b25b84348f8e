// The add-on market's admin entry in the account menu (administrators only).
(function () {
  'use strict';
  var JUV = window.JUV;
  document.addEventListener('click', function (e) {
    if (e.target.closest('[data-juv-open-market-admin]')) JUV.overlay('/app/cho-admin');
    if (e.target.closest('[data-juv-open-report]')) JUV.overlay('/app/bao-cao');
  });
  JUV.on('market:xin-cai', function (m) {
    if (!m || !m.id) return;
    JUV.toast('Addon ' + m.id + ' cần được cài — mở chợ addon để cài.');
  });
})();
