// The debug window: lines of the watched conversation's turn events.
(function () {
  'use strict';
  var JUV = window.JUV;
  var win = null;
  JUV.on('debug:line', function (m) {
    if (!window.JUVFloat) return;
    var watched = window.JUVApp && window.JUVApp.terminal && window.JUVApp.terminal() ? String(JUV.debugConv || '') : '';
    if (!JUV.debugConv || String(m.conv || m.conv_id || '') !== watched) return;
    if (!win) win = window.JUVFloat.create({ id: 'agent-debug', title: 'Gỡ lỗi agent', width: 460, height: 260 });
    win.show();
    var line = document.createElement('div');
    line.textContent = new Date().toLocaleTimeString() + ' ' + JSON.stringify(m);
    win.body.appendChild(line);
    while (win.body.childElementCount > 300) win.body.firstChild.remove();
    win.body.scrollTop = win.body.scrollHeight;
  });
})();
