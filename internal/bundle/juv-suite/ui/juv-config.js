// The settings dialog: one tab per registered settings section.
(function () {
  'use strict';
  var JUV = window.JUV;
  function open(tabId) {
    var dlg = document.getElementById('juv-settings');
    if (!dlg) return;
    var tabs = dlg.querySelector('#juv-settings-tabs'), pane = dlg.querySelector('#juv-settings-pane');
    var list = JUV.settingsSections();
    function show(id) {
      var s = list.filter(function (x) { return x.id === id; })[0] || list[0];
      tabs.querySelectorAll('button').forEach(function (b) { b.classList.toggle('is-active', s && b.getAttribute('data-id') === s.id); });
      if (!s) { pane.innerHTML = '<p class="muted">Chưa có mục cài đặt nào.</p>'; return; }
      try {
        pane.innerHTML = s.sectionHtml();
        if (typeof s.bind === 'function') s.bind(pane);
      } catch (e) { pane.textContent = String(e && e.message || e); }
      JUV.emit('settings:open', { tab: s.id });
    }
    tabs.innerHTML = list.map(function (s) { return '<button type="button" data-id="' + JUV.esc(s.id) + '">' + JUV.esc(s.title) + '</button>'; }).join('');
    tabs.onclick = function (e) { var b = e.target.closest('button'); if (b) show(b.getAttribute('data-id')); };
    show(tabId);
    if (!dlg.open) dlg.showModal();
  }
  JUV.openSettings = open;
  document.addEventListener('click', function (e) {
    if (e.target.closest('[data-juv-open-settings]')) {
      var m = document.getElementById('juv-account-menu');
      if (m) m.hidden = true;
      open();
    }
  });
})();
