// The settings tab "Não": the model proxy's install job (phase, percent and
// log, polled while the tab is open), whether the proxy runs, and the
// install, reinstall, start and stop actions; the proxy's accounts (signed
// in through its login, also by pasting the final address) and API keys,
// shown masked.
(function () {
  'use strict';
  var JUV = window.JUV;
  if (!JUV || !JUV.registerSettings) return;
  var POLL_MS = 1000;

  function sectionHtml() {
    return '<div class="juv-nao">' +
      '<p class="juv-nao-state muted">Đang xem não…</p>' +
      '<div class="juv-nao-job">' +
      '<div class="juv-nao-phase"></div>' +
      '<progress class="juv-nao-pct" max="100" value="0"></progress> <span class="juv-nao-pct-text"></span>' +
      '<p class="juv-nao-error" hidden></p>' +
      '<pre class="juv-nao-logs" style="white-space:pre-wrap;max-height:16em;overflow:auto"></pre>' +
      '</div>' +
      '<div class="form-actions">' +
      '<button type="button" data-nao="cai">Cài não</button> ' +
      '<button type="button" data-nao="cai-lai">Cài lại</button> ' +
      '<button type="button" data-nao="bat">Bật</button> ' +
      '<button type="button" data-nao="tat">Tắt</button>' +
      '</div>' +
      '<h4>Tài khoản</h4><ul class="juv-nao-acc"></ul>' +
      '<div class="juv-nao-login"><select class="juv-nao-login-nha"></select> ' +
      '<button type="button" data-nao="login">Thêm tài khoản</button>' +
      '<div class="juv-nao-login-job" hidden><a class="juv-nao-login-url" target="_blank" rel="noopener"></a>' +
      '<p class="juv-nao-login-state muted"></p>' +
      '<input class="juv-nao-paste" placeholder="Dán địa chỉ cuối cùng trên thanh trình duyệt…" size="60"> ' +
      '<button type="button" data-nao="dan">Gửi</button></div></div>' +
      '<h4>API key</h4><ul class="juv-nao-keys"></ul>' +
      '<div class="juv-nao-addkey"><select class="juv-nao-key-nha"></select> ' +
      '<input class="juv-nao-key" placeholder="API key" autocomplete="off"> ' +
      '<input class="juv-nao-key-label" placeholder="Tên gợi nhớ"> ' +
      '<input class="juv-nao-key-base" placeholder="base-url" hidden> ' +
      '<input class="juv-nao-key-model" placeholder="tên model" hidden> ' +
      '<button type="button" data-nao="addkey">Thêm khoá</button>' +
      '<p class="juv-nao-key-error" hidden></p></div>' +
      '</div>';
  }

  function esc(s) {
    return String(s == null ? '' : s).replace(/[&<>"']/g, function (c) {
      return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
    });
  }

  function bind(el) {
    var root = el.querySelector('.juv-nao');
    var timer = null;
    function q(sel) { return root.querySelector(sel); }
    function showJob(j) {
      if (!j) return;
      q('.juv-nao-phase').textContent = j.phase || (j.done ? '' : 'Chưa cài lần nào trong phiên này');
      q('.juv-nao-pct').value = j.pct || 0;
      q('.juv-nao-pct-text').textContent = (j.pct || 0) + '%';
      var err = q('.juv-nao-error');
      err.hidden = !j.error;
      err.textContent = j.error || '';
      q('.juv-nao-logs').textContent = (j.logs || []).join('\n');
    }
    function showState(n) {
      if (!n) return;
      q('.juv-nao-state').textContent = !n.da_cai ? 'Não chưa được cài.'
        : n.song ? 'Não đang chạy ở cổng ' + n.cong + '.' : 'Não đã cài, chưa trả lời ở cổng ' + n.cong + '.';
    }
    function say(e) { q('.juv-nao-state').textContent = String(e && e.message || e); }
    function poll() {
      if (!document.body.contains(root)) { timer = null; return; }
      Promise.all([JUV.api('/api/llm/nao/cai'), JUV.api('/api/llm/nao')]).then(function (r) {
        showJob(r[0]);
        showState(r[1]);
      }).catch(say).then(function () {
        if (document.body.contains(root)) timer = setTimeout(poll, POLL_MS);
      });
    }
    var loginJob = '';
    var loginTimer = null;
    function showKeys(j) {
      var ul = q('.juv-nao-keys');
      ul.innerHTML = (j.khoa || []).map(function (k) {
        return '<li data-id="' + esc(k.id) + '"><span class="juv-nao-key-masked">' + esc(k.masked) + '</span> ' +
          esc(k.label || k.provider) + (k.model ? ' · ' + esc(k.model) : '') +
          ' <button type="button" data-nao="delkey" data-id="' + esc(k.id) + '">Xoá</button></li>';
      }).join('');
      var sel = q('.juv-nao-key-nha');
      if (!sel.options.length && j.nha) {
        sel.innerHTML = j.nha.map(function (n) {
          return '<option value="' + esc(n.key) + '" data-custom="' + esc(n.custom || '') + '">' + esc(n.label) +
            '</option>';
        }).join('');
        sel.dispatchEvent(new Event('change'));
      }
    }
    function loadKeys() { return JUV.api('/api/llm/khoa').then(showKeys).catch(say); }
    function showAccounts(j) {
      q('.juv-nao-acc').innerHTML = (j.tai_khoan || []).map(function (a) {
        return '<li data-tep="' + esc(a.file) + '">' + esc(a.email || a.file) + ' <span class="muted">' +
          esc(a.provider) + (a.paused ? ' · tạm dừng' : '') + '</span>' +
          ' <button type="button" data-nao="delacc" data-tep="' + esc(a.file) + '">Xoá</button></li>';
      }).join('');
      var sel = q('.juv-nao-login-nha');
      if (!sel.options.length && j.nha) {
        sel.innerHTML = j.nha.map(function (n) {
          return '<option value="' + esc(n.key) + '">' + esc(n.label) + '</option>';
        }).join('');
      }
    }
    function loadAccounts() { return JUV.api('/api/llm/taikhoan').then(showAccounts).catch(say); }
    function showLogin(v) {
      var box = q('.juv-nao-login-job');
      box.hidden = false;
      var a = q('.juv-nao-login-url');
      a.textContent = v.url || 'Đang lấy link đăng nhập…';
      if (v.url) a.href = v.url;
      q('.juv-nao-login-state').textContent = v.state === 'done' ? 'Đã đăng nhập: ' + (v.tep_moi || '')
        : v.state === 'error' ? v.error : v.state === 'canceled' ? 'Đã huỷ' : 'Đang chờ đăng nhập…';
    }
    function pollLogin() {
      if (!loginJob || !document.body.contains(root)) return;
      JUV.api('/api/llm/dangnhap?job=' + encodeURIComponent(loginJob)).then(function (v) {
        showLogin(v);
        if (v.state === 'starting' || v.state === 'waiting') loginTimer = setTimeout(pollLogin, POLL_MS);
        else loadAccounts();
      }).catch(say);
    }
    q('.juv-nao-key-nha').addEventListener('change', function (e) {
      var opt = e.target.selectedOptions[0];
      var custom = opt && opt.getAttribute('data-custom') === '1';
      q('.juv-nao-key-base').hidden = !custom;
      q('.juv-nao-key-model').hidden = !custom;
    });
    function keyError(e) {
      var p = q('.juv-nao-key-error');
      p.hidden = !e;
      p.textContent = e ? String(e.message || e) : '';
    }
    root.addEventListener('click', function (e) {
      var b = e.target.closest('button[data-nao]');
      if (!b) return;
      var what = b.getAttribute('data-nao');
      if (what === 'addkey') {
        keyError(null);
        JUV.api('/api/llm/khoa', { method: 'POST', json: {
          nha: q('.juv-nao-key-nha').value, khoa: q('.juv-nao-key').value, nhan: q('.juv-nao-key-label').value,
          base_url: q('.juv-nao-key-base').value, model: q('.juv-nao-key-model').value } }).then(function (j) {
          q('.juv-nao-key').value = '';
          showKeys(j);
        }).catch(keyError);
        return;
      }
      if (what === 'delkey') {
        JUV.api('/api/llm/khoa/xoa', { method: 'POST', json: { id: b.getAttribute('data-id') } })
          .then(showKeys).catch(keyError);
        return;
      }
      if (what === 'delacc') {
        JUV.api('/api/llm/taikhoan/xoa', { method: 'POST', json: { tep: b.getAttribute('data-tep') } })
          .then(showAccounts).catch(say);
        return;
      }
      if (what === 'login') {
        clearTimeout(loginTimer);
        JUV.api('/api/llm/dangnhap', { method: 'POST', json: { nha: q('.juv-nao-login-nha').value } })
          .then(function (v) { loginJob = v.job; showLogin(v); pollLogin(); }).catch(say);
        return;
      }
      if (what === 'dan') {
        JUV.api('/api/llm/dangnhap/dan', { method: 'POST', json: { url: q('.juv-nao-paste').value, job: loginJob } })
          .then(function (v) { if (v && v.state) showLogin(v); q('.juv-nao-paste').value = ''; })
          .catch(function (err) { q('.juv-nao-login-state').textContent = String(err.message || err); });
        return;
      }
      var call = what === 'cai' ? JUV.api('/api/llm/nao/cai', { method: 'POST', json: {} })
        : what === 'cai-lai' ? JUV.api('/api/llm/nao/cai', { method: 'POST', json: { ep_lai: true } })
        : what === 'bat' ? JUV.api('/api/llm/nao/bat', { method: 'POST' })
        : JUV.api('/api/llm/nao/dichvu', { method: 'POST', json: { op: 'stop' } });
      b.disabled = true;
      call.then(function (r) { if (r && r.logs) showJob(r); }).catch(say).then(function () { b.disabled = false; });
    });
    poll();
    loadKeys();
    loadAccounts();
  }

  JUV.registerSettings('nao', { title: 'Não', order: 30, sectionHtml: sectionHtml, bind: bind });
})();
