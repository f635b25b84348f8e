// The module-settings dialog: a module shows its own form in it.
(function () {
  'use strict';
  var JUV = window.JUV;
  JUV.openModuleSettings = function (o) {
    var dlg = document.getElementById('juv-module-settings');
    if (!dlg) return null;
    dlg.querySelector('#juv-module-settings-title').textContent = (o && o.title) || 'Cài đặt module';
    var body = dlg.querySelector('#juv-module-settings-body');
    body.innerHTML = '';
    if (o && o.node) body.appendChild(o.node); else if (o && o.html) body.innerHTML = o.html;
    if (!dlg.open) dlg.showModal();
    return { body: body, close: function () { dlg.close(); } };
  };
})();
