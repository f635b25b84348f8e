// The group panel of a chat: this chat leads a group of members picked from
// the owner's chats or typed as keys; Lưu saves it, Bắt đầu starts it, and
// the composer writes to the group through its lead.
(function () {
  'use strict';
  var JUV = window.JUV;

  function esc(s) { return JUV.esc ? JUV.esc(s) : String(s); }

  function attach(el, convId, opts) {
    opts = opts || {};
    var state = { device: '', groupId: (opts.groupId && opts.groupId()) || '' };
    el.classList.add('conv-group');
    el.innerHTML = '<div class="group-panel">' +
      '<div class="group-members" data-group="members"></div>' +
      '<label class="group-keys">Khoá thêm (cách nhau bởi dấu phẩy)<input data-group="keys" autocomplete="off" placeholder="dev-b:9"></label>' +
      '<div class="group-actions">' +
      '<button type="button" class="btn btn-ghost btn-sm" data-group="save">Lưu</button>' +
      '<button type="button" class="btn btn-primary btn-sm" data-group="kickoff">Bắt đầu</button>' +
      '<span class="group-id" data-group="id"></span></div>' +
      '<form class="group-say" data-group="say"><input data-group="text" autocomplete="off" placeholder="Nhắn cho nhóm qua lead">' +
      '<button class="btn btn-sm">Gửi</button></form>' +
      '<p class="form-err" data-group="err" hidden></p></div>';
    function q(n) { return el.querySelector('[data-group="' + n + '"]'); }
    function showErr(e) { var x = q('err'); x.hidden = !e; x.textContent = e ? (e.message || String(e)) : ''; }
    function drawID() { q('id').textContent = state.groupId ? 'Nhóm: ' + state.groupId : 'Chưa lưu nhóm'; }

    var chats = (opts.chats && opts.chats()) || [];
    q('members').innerHTML = chats.filter(function (c) { return c.id !== convId; }).map(function (c) {
      return '<label class="group-member"><input type="checkbox" value="' + esc(c.id) + '"> ' +
        esc(c.title || ('JUV #' + c.id)) + '</label>';
    }).join('') || '<span class="side-empty">Chưa có cuộc chat khác</span>';
    drawID();

    var ready = JUV.api('/api/device').then(function (d) { state.device = (d && d.device_id) || ''; });

    function members() {
      var keys = [];
      el.querySelectorAll('.group-member input:checked').forEach(function (b) { keys.push(state.device + ':' + b.value); });
      q('keys').value.split(',').forEach(function (k) { k = k.trim(); if (k) keys.push(k); });
      return keys;
    }
    function save() {
      return ready.then(function () {
        return JUV.api('/api/agent-chat/group/create', { method: 'POST', json: { lead_key: state.device + ':' + convId, members: members() } });
      }).then(function (r) { state.groupId = r.group_id; drawID(); showErr(null); return r; });
    }
    q('save').onclick = function () { save().catch(showErr); };
    q('kickoff').onclick = function () {
      var p = state.groupId ? Promise.resolve() : save();
      p.then(function () {
        return JUV.api('/api/agent-chat/group/kickoff', { method: 'POST', json: { group_id: state.groupId } });
      }).then(function (r) { showErr(null); JUV.toast(r.message || 'đã bắt đầu'); }).catch(showErr);
    };
    q('say').onsubmit = function (e) {
      e.preventDefault();
      var t = q('text').value.trim();
      if (!t || !state.groupId) return;
      JUV.api('/api/agent-chat/group/say', { method: 'POST', json: { group_id: state.groupId, prompt: t } })
        .then(function () { q('text').value = ''; showErr(null); }).catch(showErr);
    };
    return { destroy: function () { el.innerHTML = ''; } };
  }

  window.JUVGroupPanel = { attach: attach };
})();
