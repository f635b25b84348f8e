// The settings tab "Não": the model proxy's install job (phase, percent and
// log, polled while the tab is open), whether the proxy runs, and the
// install, reinstall, start and stop actions.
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
      '</div></div>';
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
    root.addEventListener('click', function (e) {
      var b = e.target.closest('button[data-nao]');
      if (!b) return;
      var what = b.getAttribute('data-nao');
      var call = what === 'cai' ? JUV.api('/api/llm/nao/cai', { method: 'POST', json: {} })
        : what === 'cai-lai' ? JUV.api('/api/llm/nao/cai', { method: 'POST', json: { ep_lai: true } })
        : what === 'bat' ? JUV.api('/api/llm/nao/bat', { method: 'POST' })
        : JUV.api('/api/llm/nao/dichvu', { method: 'POST', json: { op: 'stop' } });
      b.disabled = true;
      call.then(function (r) { if (r && r.logs) showJob(r); }).catch(say).then(function () { b.disabled = false; });
    });
    poll();
  }

  JUV.registerSettings('nao', { title: 'Não', order: 30, sectionHtml: sectionHtml, bind: bind });
})();
