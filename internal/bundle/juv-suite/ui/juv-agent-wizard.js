// The agent-setup dialog (#juv-agent-wizard): one row per agent the setup
// screen handles, with the program path the host found, its test-run state,
// and the owner's actions (test run, on/off, unregister, another path). The
// install command the cloud names is shown for the owner to run; the host
// never runs it.
(function () {
  'use strict';
  var JUV = window.JUV;
  var esc = JUV.esc;
  var OK_TEXT = 'OK (đã cài — --version chạy được; login/quota user tự xử ở shell)';
  var SYSTEM = { 'opencode': true, 'keppo-mini': true, 'keppo-medium': true };
  var PERSONA = { 'keppo-mini': true, 'keppo-medium': true };

  JUV.css('juv-agent-wizard-css',
    '#juv-agent-wizard{width:min(760px,96vw)}' +
    '.aw-lead{margin:0 0 12px;color:var(--muted);font-size:13px}' +
    '.aw-list{display:flex;flex-direction:column;gap:8px;max-height:70vh;overflow:auto}' +
    '.aw-row{border:1px solid var(--line);border-radius:10px;padding:10px 12px;display:flex;flex-direction:column;gap:6px}' +
    '.aw-top{display:flex;align-items:center;gap:10px;flex-wrap:wrap}' +
    '.aw-name{font-weight:600;min-width:120px}' +
    '.aw-status{font-size:12px;padding:2px 8px;border-radius:999px;background:var(--panel-2)}' +
    '.aw-status.is-ok{background:rgba(60,170,110,.18);color:#4cc38a}' +
    '.aw-status.is-fail,.aw-status.is-reinstall{background:rgba(220,80,80,.16);color:var(--error)}' +
    '.aw-acts{margin-left:auto;display:flex;gap:6px;flex-wrap:wrap}' +
    '.aw-path{font-family:var(--mono,monospace);font-size:12px;color:var(--muted);word-break:break-all}' +
    '.aw-msg{font-size:12.5px}.aw-msg.is-error{color:var(--error)}' +
    '.aw-install code{font-size:12px;user-select:all}' +
    '.aw-other{display:flex;gap:6px}.aw-other input{flex:1;min-width:0}');

  // The last message of each row, kept across redraws.
  var state = { spec: null, msgs: {} };

  function dialog() { return document.getElementById('juv-agent-wizard'); }
  function body() { return document.getElementById('juv-agent-wizard-body'); }

  function statusLabel(rec, id) {
    if (PERSONA[id]) return rec && rec.installed ? { cls: 'is-ok', text: 'Có sẵn trong JUV' } : { cls: '', text: 'Chưa sẵn sàng' };
    if (!rec) return { cls: '', text: 'Chưa tìm thấy' };
    if (rec.status === 'ok') return { cls: 'is-ok', text: 'Dùng được' };
    if (rec.status === 'unauth') return { cls: 'is-ok', text: 'Đã cài — chưa đăng nhập' };
    if (rec.status === 'reinstall') return { cls: 'is-reinstall', text: 'Cần cài lại' };
    if (rec.status === 'fail') return { cls: 'is-fail', text: 'Chạy thử lỗi' };
    return rec.installed ? { cls: '', text: 'Chưa thử chạy' } : { cls: '', text: 'Chưa tìm thấy' };
  }

  function installOf(id) {
    var a = state.spec && state.spec.agents && state.spec.agents[id];
    var cmd = a && a.install && typeof a.install.linux === 'string' ? a.install.linux.trim() : '';
    var doc = a && typeof a.readme_url === 'string' ? a.readme_url : '';
    return { cmd: cmd, doc: doc };
  }

  function rowHTML(s) {
    var rec = (state.spec.records || {})[s.id];
    var st = statusLabel(rec, s.id);
    var path = rec && rec.path ? rec.path : '';
    var h = '<div class="aw-row" data-agent="' + esc(s.id) + '"><div class="aw-top">' +
      '<span class="aw-name">' + esc(s.name) + '</span>' +
      '<span class="aw-status ' + st.cls + '">' + esc(st.text) + '</span><span class="aw-acts">';
    // Nothing to run before the host knows a path.
    if (!PERSONA[s.id] && path) h += '<button type="button" class="btn btn-sm btn-primary" data-act="test">Thử chạy</button>';
    h += '<button type="button" class="btn btn-sm btn-ghost" data-act="bat">' + (rec && rec.bat ? 'Tắt' : 'Bật') + '</button>';
    if (!SYSTEM[s.id]) {
      if (path) h += '<button type="button" class="btn btn-sm btn-ghost" data-act="unreg">Gỡ đăng ký</button>';
      h += '<button type="button" class="btn btn-sm btn-ghost" data-act="other">Đường dẫn khác</button>';
    }
    h += '</span></div>';
    if (!PERSONA[s.id]) h += '<div class="aw-path">' + (path ? esc(path) : 'Chưa có đường dẫn chương trình') + '</div>';
    var ins = installOf(s.id);
    if (!path && !PERSONA[s.id] && (ins.cmd || ins.doc)) {
      h += '<div class="aw-install">' + (ins.cmd ? 'Cài trong terminal: <code>' + esc(ins.cmd) + '</code> ' : '') +
        (ins.doc ? '<a href="' + esc(ins.doc) + '" target="_blank" rel="noopener">Hướng dẫn</a>' : '') + '</div>';
    }
    var m = state.msgs[s.id];
    h += (m ? '<div class="aw-msg' + (m.err ? ' is-error' : '') + '">' + esc(m.text) + '</div>' : '<div class="aw-msg" hidden></div>') +
      '<form class="aw-other" hidden><input name="path" placeholder="/đường/dẫn/tới/chương-trình" autocomplete="off">' +
      '<button class="btn btn-sm btn-primary">Đăng ký</button></form></div>';
    return h;
  }

  function draw() {
    var b = body();
    if (!b) return;
    var list = (state.spec.supported || []).map(rowHTML).join('');
    b.innerHTML = '<p class="aw-lead">JUV tìm thấy các agent dưới đây trên máy này. Bấm “Thử chạy” để JUV kiểm tra chương trình trước khi dùng.</p>' +
      '<div class="aw-list">' + list + '</div>';
  }

  function load() {
    var b = body();
    if (b && !state.spec) b.innerHTML = '<p class="aw-lead">Đang tìm agent trên máy…</p>';
    return JUV.api('/api/agent-setup/spec').then(function (spec) {
      state.spec = spec || { supported: [], records: {} };
      draw();
    }).catch(function (e) {
      if (b) b.innerHTML = '<p class="form-err">' + esc(e.message) + '</p>';
    });
  }

  function showMsg(row, text, isError) {
    state.msgs[row.getAttribute('data-agent')] = { text: text, err: !!isError };
    var m = row.querySelector('.aw-msg');
    m.hidden = false;
    m.className = 'aw-msg' + (isError ? ' is-error' : '');
    m.textContent = text;
  }

  // Redraws one row from fresh state, keeping the message shown under it.
  function refreshRow(id, msg, isError) {
    return JUV.api('/api/agent-setup/spec').then(function (spec) {
      state.spec = spec;
      draw();
      var row = body().querySelector('.aw-row[data-agent="' + id + '"]');
      if (row && msg) showMsg(row, msg, isError);
      else if (!msg) delete state.msgs[id];
      JUV.agentListQuenNho();
    });
  }

  function act(row, what, btn) {
    var id = row.getAttribute('data-agent');
    var rec = (state.spec.records || {})[id] || {};
    if (what === 'other') {
      var f = row.querySelector('.aw-other');
      f.hidden = !f.hidden;
      if (!f.hidden) f.path.focus();
      return;
    }
    btn.disabled = true;
    var p;
    if (what === 'test') {
      showMsg(row, 'Đang chạy thử…', false);
      p = JUV.api('/api/agent-setup/spawn-test', { method: 'POST', json: { agent: id } }).then(function (r) {
        return refreshRow(id, r.status === 'ok' ? OK_TEXT : (r.error || r.status), r.status !== 'ok');
      });
    } else if (what === 'bat') {
      p = JUV.api('/api/agent-setup/bat', { method: 'POST', json: { agent: id, bat: !rec.bat } }).then(function () {
        return refreshRow(id);
      });
    } else if (what === 'unreg') {
      p = JUV.api('/api/agent-setup/unregister', { method: 'POST', json: { agent: id } }).then(function () {
        return refreshRow(id, 'Đã gỡ đăng ký — chương trình vẫn còn trên máy.', false);
      });
    }
    p.catch(function (e) { showMsg(row, e.message, true); }).finally(function () { btn.disabled = false; });
  }

  function register(row, path) {
    var id = row.getAttribute('data-agent');
    showMsg(row, 'Đang chạy thử…', false);
    JUV.api('/reg?agent=' + encodeURIComponent(id) + '&path=' + encodeURIComponent(path)).then(function (r) {
      return refreshRow(id, r.status === 'ok' ? OK_TEXT : (r.error || r.status), r.status !== 'ok');
    }).catch(function (e) { showMsg(row, e.message, true); });
  }

  function bind() {
    var b = body();
    if (!b || b.getAttribute('data-bound')) return;
    b.setAttribute('data-bound', '1');
    b.addEventListener('click', function (e) {
      var btn = e.target.closest('button[data-act]');
      if (!btn) return;
      act(btn.closest('.aw-row'), btn.getAttribute('data-act'), btn);
    });
    b.addEventListener('submit', function (e) {
      var f = e.target.closest('.aw-other');
      if (!f) return;
      e.preventDefault();
      var path = f.path.value.trim();
      if (path) register(f.closest('.aw-row'), path);
    });
  }

  // Opens the dialog; onClose runs once when the owner closes it.
  function open(onClose) {
    var d = dialog();
    if (!d) return;
    bind();
    if (onClose) d.addEventListener('close', function once() { d.removeEventListener('close', once); onClose(); });
    if (!d.open) d.showModal();
    load();
  }

  // A program registered or switched elsewhere shows here at once.
  JUV.on('agent-setup:changed', function () {
    JUV.agentListQuenNho();
    var d = dialog();
    if (d && d.open) load();
  });

  JUV.agentWizard = { open: open };
})();
