// The stand-alone error-report page opened from the tray.
(function () {
  'use strict';
  var form = document.getElementById('baoloi-form');
  var msg = document.getElementById('baoloi-msg');
  form.addEventListener('submit', function (e) {
    e.preventDefault();
    var btn = form.querySelector('button');
    btn.disabled = true;
    msg.classList.remove('is-error');
    msg.textContent = 'Đang gửi…';
    fetch('/api/debug/upload', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ loai: 'bao-loi', mo_ta: form.mo_ta.value })
    }).then(function (r) {
      return r.json().catch(function () { return {}; }).then(function (b) {
        if (!r.ok) throw new Error(b.error || 'HTTP ' + r.status);
        msg.textContent = 'Đã gửi. Cảm ơn bạn!';
        form.mo_ta.value = '';
      });
    }).catch(function (er) {
      msg.textContent = er.message || 'không gửi được';
      msg.classList.add('is-error');
    }).finally(function () { btn.disabled = false; });
  });
})();
