// Error reports: when an agent fails to start, offer to send a report.
(function () {
  'use strict';
  var JUV = window.JUV;
  JUV.on('baoloi:hoi', function (m) {
    var text = (m.goi_y ? m.goi_y + '\n\n' : '') + 'Agent ' + (m.agent || m.agent_id || '') + ' không khởi động được: ' + (m.failure || m.error || '');
    var node = document.createElement('div');
    node.innerHTML = '<p style="white-space:pre-wrap"></p><div class="form-actions"><button type="button" class="btn btn-ghost" data-no>Để sau</button>' +
      '<button type="button" class="btn btn-primary" data-yes>Gửi báo lỗi</button></div>';
    node.querySelector('p').textContent = text;
    var d = JUV.hopThoai({ title: 'Gửi báo lỗi?', node: node });
    node.querySelector('[data-no]').onclick = function () { d.dong(); };
    node.querySelector('[data-yes]').onclick = function () {
      d.dong();
      JUV.api('/api/debug/upload', { method: 'POST', json: { loai: 'agent.spawn_fail', chi_tiet: m } })
        .then(function () { JUV.toast('Đã gửi báo lỗi. Cảm ơn bạn!'); })
        .catch(function (e) { JUV.toast(e.message, true); });
    };
  });
})();
