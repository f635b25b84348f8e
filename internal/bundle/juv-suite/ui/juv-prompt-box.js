// The prompt box under a conversation's terminal: what is typed there goes to
// the host as one "prompt" message of the terminal socket, with the text the
// terminal shows; the host's answers for the UI (settings commands, quick
// notes, slash banners) are shown here. Also the dialog of the prefixes and
// suffixes of a conversation or its project (/api/affix).
(function () {
  'use strict';
  var JUV = window.JUV;
  var SCREEN_MAX = 6000;  // characters of the terminal's text sent with a prompt
  var HISTORY_MAX = 50;

  function qs(s, r) { return (r || document).querySelector(s); }

  // The text the terminal shows now (the cell view's rows or xterm's DOM rows).
  function screenText(termEl) {
    if (!termEl) return '';
    var el = qs('.gm-screen', termEl) || qs('.xterm-rows', termEl);
    var t = el ? (el.innerText || el.textContent || '') : '';
    return t.length > SCREEN_MAX ? t.slice(t.length - SCREEN_MAX) : t;
  }

  function attach(container, term, convId, opts) {
    opts = opts || {};
    var form = document.createElement('form');
    form.className = 'prompt-box';
    form.setAttribute('data-conv', String(convId));
    form.innerHTML =
      '<textarea class="prompt-input" name="prompt" rows="1" autocomplete="off" spellcheck="false" ' +
      'placeholder="Nhắn cho agent… (Enter để gửi, Shift+Enter xuống dòng)" aria-label="Prompt cho agent"></textarea>' +
      '<div class="prompt-tools">' +
      '<button type="button" class="btn btn-ghost btn-sm" data-prompt-affix title="Câu chèn trước và sau mỗi prompt">Câu chèn</button>' +
      '<button class="btn btn-primary btn-sm prompt-send" title="Gửi (Enter)">Gửi</button>' +
      '</div>';
    container.appendChild(form);
    var ta = form.prompt;
    var history = [], pos = -1, draft = '';

    function grow() {
      ta.style.height = 'auto';
      ta.style.height = Math.min(ta.scrollHeight, 200) + 'px';
    }
    ta.addEventListener('input', grow);

    function submit() {
      var text = ta.value;
      if (!text.trim()) return;
      if (!term.connected()) {
        JUV.toast('Agent chưa chạy — bấm Chạy rồi gửi lại.', true);
        return;
      }
      var ok = term.send({ type: 'prompt', text: text, man_hinh: screenText(opts.termEl) });
      if (!ok) { JUV.toast('Mất kết nối tới JUV — prompt chưa được gửi.', true); return; }
      if (history[history.length - 1] !== text) history.push(text);
      if (history.length > HISTORY_MAX) history.shift();
      pos = -1;
      draft = '';
      ta.value = '';
      grow();
      JUV.emit('prompt:sent', { conv: convId, text: text });
    }
    form.addEventListener('submit', function (e) { e.preventDefault(); submit(); ta.focus(); });
    ta.addEventListener('keydown', function (e) {
      if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) { e.preventDefault(); submit(); return; }
      // Earlier prompts come back with the arrows when the caret is at the edge.
      if (e.key === 'ArrowUp' && history.length && ta.selectionStart === 0 && ta.selectionEnd === 0) {
        e.preventDefault();
        if (pos < 0) { draft = ta.value; pos = history.length; }
        if (pos > 0) pos--;
        ta.value = history[pos];
        grow();
      } else if (e.key === 'ArrowDown' && pos >= 0 && ta.selectionStart === ta.value.length) {
        e.preventDefault();
        pos++;
        if (pos >= history.length) { pos = -1; ta.value = draft; } else ta.value = history[pos];
        grow();
      }
    });
    qs('[data-prompt-affix]', form).addEventListener('click', function () {
      openAffix('conv', convId, opts.projectId ? opts.projectId() : null);
    });

    // What the host answers for the UI itself.
    term.on('tool-config', function (m) {
      JUV.emit('tool-config', m);
      if (JUV.openSettings) JUV.openSettings(m.text);
    });
    term.on('juv-config', function (m) { JUV.emit('juv-config', m); if (JUV.openSettings) JUV.openSettings('llm'); });
    term.on('banner', function (m) { if (m.text) JUV.toast(m.text, m.text.indexOf('⚠') === 0); });
    term.on('quicknote', function () { JUV.toast('📝 Đã ghi vào Ghi chú nhanh.'); });
    term.on('slash', function (m) {
      var b = m.banner || {};
      if (b.text) JUV.toast(b.text, b.tone === 'error' || m.ok === false);
    });

    return {
      element: form,
      focus: function () { ta.focus(); },
      destroy: function () { form.remove(); }
    };
  }

  // ---------------------------------------------------------------- affix dialog
  function openAffix(scope, convId, projectId) {
    var form = document.createElement('form');
    form.className = 'form affix-form';
    form.innerHTML =
      '<div class="affix-scope" role="tablist">' +
      '<button type="button" class="btn btn-sm" data-scope="conv">Cuộc chat này</button>' +
      (projectId ? '<button type="button" class="btn btn-sm" data-scope="project">Cả dự án</button>' : '') +
      '</div>' +
      '<label>Câu chèn TRƯỚC mỗi prompt<textarea name="prefix" rows="3" placeholder="Ví dụ: Trả lời bằng tiếng Việt, ngắn gọn."></textarea></label>' +
      '<label class="check"><input type="checkbox" name="prefixOn"> Bật câu chèn trước</label>' +
      '<label>Câu chèn SAU mỗi prompt<textarea name="suffix" rows="3" placeholder="Ví dụ: Chạy test trước khi báo xong."></textarea></label>' +
      '<label class="check"><input type="checkbox" name="suffixOn"> Bật câu chèn sau</label>' +
      '<fieldset class="affix-cut"><legend>Tiết kiệm token</legend>' +
      '<label class="check"><input type="checkbox" name="tokenCutting"> Chỉ gửi đủ câu chèn mỗi N lượt</label>' +
      '<label class="affix-n">N (số lượt)<input name="everyN" type="number" min="1" step="1" value="3"></label>' +
      '<label class="check"><input type="checkbox" name="smartRemind"> Nhắc thông minh (agent quên quy tắc mới nhắc lại đủ)</label>' +
      '</fieldset>' +
      '<div class="affix-luat" hidden><label class="check"><input type="checkbox" name="luatNen"> Ghi luật nền của dự án vào tệp luật của agent (CLAUDE.md, AGENTS.md…)</label>' +
      '<div class="affix-luat-text-label">Nội dung sẽ được ghi:</div><pre class="affix-luat-text"></pre>' +
      '<div class="affix-luat-text-label">Tham số mức model máy chủ thêm vào lệnh chạy agent:</div><pre class="affix-tier-text"></pre></div>' +
      '<p class="form-err" hidden></p>' +
      '<div class="form-actions"><button type="button" class="btn btn-ghost" data-x>Đóng</button>' +
      '<button class="btn btn-primary">Lưu</button></div>';
    var d = JUV.hopThoai({ title: 'Câu chèn trước và sau prompt', node: form, className: 'affix-dialog' });
    qs('[data-x]', form).onclick = function () { d.dong(); };
    var err = qs('.form-err', form);
    var cur = { scope: scope, id: scope === 'project' ? projectId : convId };

    function showErr(msg) { err.hidden = !msg; err.textContent = msg || ''; }
    // Writing a text switches it on; clearing it switches it off.
    form.prefix.addEventListener('input', function () { form.prefixOn.checked = !!form.prefix.value.trim(); });
    form.suffix.addEventListener('input', function () { form.suffixOn.checked = !!form.suffix.value.trim(); });
    function load() {
      showErr('');
      form.querySelectorAll('[data-scope]').forEach(function (b) {
        b.classList.toggle('btn-primary', b.getAttribute('data-scope') === cur.scope);
        b.classList.toggle('btn-ghost', b.getAttribute('data-scope') !== cur.scope);
      });
      JUV.api('/api/affix?scope=' + encodeURIComponent(cur.scope) + '&id=' + encodeURIComponent(cur.id)).then(function (r) {
        form.prefix.value = r.prefix || '';
        form.suffix.value = r.suffix || '';
        form.prefixOn.checked = !!r.prefixOn;
        form.suffixOn.checked = !!r.suffixOn;
        form.tokenCutting.checked = !!r.tokenCutting;
        form.everyN.value = r.everyN > 0 ? r.everyN : 3;
        form.smartRemind.checked = r.smartRemind !== false;
        var luat = qs('.affix-luat', form);
        luat.hidden = cur.scope !== 'project';
        form.luatNen.checked = !!r.luatNen;
        var text = r.luatNenBai || '';
        qs('.affix-luat-text', form).textContent = text || '(máy chủ chưa có luật nền — bật lên cũng chưa ghi gì)';
        var tiers = [];
        Object.keys(r.tierArgs || {}).forEach(function (agent) {
          Object.keys(r.tierArgs[agent] || {}).forEach(function (tier) {
            tiers.push(agent + ' · ' + tier + ': ' + r.tierArgs[agent][tier].map(function (a) { return JSON.stringify(a); }).join(' '));
          });
        });
        qs('.affix-tier-text', form).textContent = tiers.length ? tiers.join('\n') : '(không có)';
      }).catch(function (e) { showErr(e.message); });
    }
    form.addEventListener('click', function (e) {
      var b = e.target.closest('[data-scope]');
      if (!b) return;
      cur.scope = b.getAttribute('data-scope');
      cur.id = cur.scope === 'project' ? projectId : convId;
      load();
    });
    form.onsubmit = function (e) {
      e.preventDefault();
      var body = {
        scope: cur.scope, id: cur.id,
        prefix: form.prefix.value, prefixOn: form.prefixOn.checked,
        suffix: form.suffix.value, suffixOn: form.suffixOn.checked,
        tokenCutting: form.tokenCutting.checked, everyN: parseInt(form.everyN.value, 10) || 0,
        smartRemind: form.smartRemind.checked
      };
      if (cur.scope === 'project') body.luatNen = form.luatNen.checked;
      var btn = form.querySelector('.form-actions .btn-primary');
      if (btn) btn.disabled = true;
      JUV.api('/api/affix', { method: 'POST', json: body }).then(function () {
        JUV.toast('Đã lưu câu chèn.');
        d.dong();
      }).catch(function (er) { showErr(er.message); }).finally(function () { if (btn) btn.disabled = false; });
    };
    load();
    return d;
  }

  window.JUVPromptBox = { attach: attach, openAffix: openAffix, screenText: screenText };
})();
