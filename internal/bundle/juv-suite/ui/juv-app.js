// juv-suite's application module: the page start-up, the login screen, the
// application frame (projects and conversations, the conversation view),
// floating windows and the relay of server events into the page.
(function () {
  'use strict';
  var JUV = window.JUV;
  var T = window.JUVI18n;
  var esc = JUV.esc;
  var ICON = function (n) { return window.JUVIcons ? window.JUVIcons.svg(n) : ''; };

  // ================================================================ JUVFloat
  var floatZ = 9000;
  function makeFloat(o) {
    o = o || {};
    var id = o.id || 'f' + Math.random().toString(36).slice(2, 8);
    var key = 'juvfloat:' + id;
    var saved = {};
    try { saved = JSON.parse(localStorage.getItem(key) || '{}') || {}; } catch (e) { saved = {}; }
    var st = Object.assign({ left: 80, top: 80, width: o.width || 420, height: o.height || 300,
                             min: false, hidden: false, full: false }, saved);
    var win = document.createElement('div');
    win.className = 'jf-win';
    win.innerHTML = '<div class="jf-head"><span class="jf-title"></span><span class="jf-btns">' +
      '<button type="button" data-a="min" title="Thu nhỏ">–</button><button type="button" data-a="full" title="Toàn khung">□</button>' +
      '<button type="button" data-a="close" title="Đóng">✕</button></span></div><div class="jf-body"></div>' +
      '<div class="jf-grip jf-grip-l"></div><div class="jf-grip jf-grip-r"></div>';
    win.querySelector('.jf-title').textContent = o.title || '';
    var bodyEl = win.querySelector('.jf-body');
    if (o.node) bodyEl.appendChild(o.node); else if (o.html) bodyEl.innerHTML = o.html;
    document.body.appendChild(win);
    function save() { try { localStorage.setItem(key, JSON.stringify(st)); } catch (e) { /* private mode */ } }
    function clampPos() {
      st.width = Math.max(220, Math.min(st.width, window.innerWidth));
      st.height = Math.max(140, Math.min(st.height, window.innerHeight));
      st.left = Math.max(0, Math.min(st.left, window.innerWidth - 80));
      st.top = Math.max(0, Math.min(st.top, window.innerHeight - 32));
    }
    function layout() {
      clampPos();
      win.hidden = !!st.hidden;
      win.classList.toggle('is-min', !!st.min);
      win.classList.toggle('is-full', !!st.full);
      if (!st.full) {
        win.style.left = st.left + 'px'; win.style.top = st.top + 'px';
        win.style.width = st.width + 'px'; win.style.height = st.min ? '' : st.height + 'px';
      }
    }
    function front() { win.style.zIndex = String(++floatZ); }
    function drag(e, kind) {
      if (st.full) return;
      e.preventDefault();
      front();
      var sx = e.clientX, sy = e.clientY, s0 = Object.assign({}, st);
      function mv(ev) {
        var dx = ev.clientX - sx, dy = ev.clientY - sy;
        if (kind === 'move') { st.left = s0.left + dx; st.top = s0.top + dy; }
        else if (kind === 'r') { st.width = s0.width + dx; st.height = s0.height + dy; }
        else { st.width = s0.width - dx; st.left = s0.left + dx; st.height = s0.height + dy; if (st.width < 220) { st.left -= 220 - st.width; } }
        layout();
      }
      function up() { document.removeEventListener('pointermove', mv); document.removeEventListener('pointerup', up); save(); }
      document.addEventListener('pointermove', mv);
      document.addEventListener('pointerup', up);
    }
    win.addEventListener('pointerdown', front);
    win.querySelector('.jf-head').addEventListener('pointerdown', function (e) { if (!e.target.closest('button')) drag(e, 'move'); });
    win.querySelector('.jf-grip-r').addEventListener('pointerdown', function (e) { drag(e, 'r'); });
    win.querySelector('.jf-grip-l').addEventListener('pointerdown', function (e) { drag(e, 'l'); });
    win.querySelector('.jf-btns').addEventListener('click', function (e) {
      var a = e.target.closest('button') && e.target.closest('button').getAttribute('data-a');
      if (a === 'min') st.min = !st.min;
      if (a === 'full') st.full = !st.full;
      if (a === 'close') { st.hidden = true; if (o.onClose) o.onClose(); }
      layout(); save();
    });
    front();
    layout();
    return {
      el: win, body: bodyEl,
      show: function () { st.hidden = false; layout(); front(); save(); },
      hide: function () { st.hidden = true; layout(); save(); },
      setTitle: function (t) { win.querySelector('.jf-title').textContent = t; },
      destroy: function () { win.remove(); }
    };
  }
  window.JUVFloat = { create: makeFloat };

  // ================================================================ state
  var host = null;
  var status = null;
  var projects = [];
  var convsByProject = {};
  var running = [];
  // Running chats whose agent waits for the user (pty.sync's pty_idle).
  var idle = [];
  var current = { project: null, conv: null };
  var term = null;
  var loadingList = false;

  function qs(s, r) { return (r || document).querySelector(s); }

  // ================================================================ login
  var pollTimer = 0;
  var loginTab = null;   // the tab this page opened for the cloud's sign-in
  function showLogin(st) {
    document.body.classList.remove('is-booting');
    qs('#juv-app').hidden = true;
    qs('#juv-login').hidden = false;
    var msg = qs('#juv-login-msg');
    var err = new URL(location.href).searchParams.get('error');
    if (err === 'auth_state') { msg.textContent = T.t('login_auth_state'); msg.classList.add('is-error'); }
    if (st && st.need_update) showForcedUpdate(st.need_update);
    var btn = qs('#juv-login-btn');
    btn.onclick = function () {
      btn.disabled = true;
      msg.classList.remove('is-error');
      msg.textContent = T.t('login_opening');
      // The sign-in page opens in a tab of its own; this page keeps polling.
      var tab = window.open('about:blank', '_blank');
      loginTab = tab;
      JUV.api('/api/login', { method: 'POST', json: {} }).then(function (r) {
        var u = r && r.authorize_url;
        if (!u) throw new Error(T.t('login_failed'));
        if (tab && !tab.closed) tab.location.href = u; else location.href = u;
        msg.textContent = T.t('login_waiting');
      }).catch(function (e) {
        if (tab && !tab.closed) tab.close();
        msg.textContent = e.message || T.t('login_failed');
        msg.classList.add('is-error');
      }).finally(function () { btn.disabled = false; });
    };
    JUV.api('/api/sandbox-login/options').then(function (r) {
      var list = (r && (r.options || r.profiles || r.ho_so)) || [];
      if (!Array.isArray(list) || !list.length) return;
      var box = qs('#juv-sandbox-login');
      box.hidden = false;
      var holder = qs('.sandbox-list', box);
      holder.innerHTML = list.map(function (p, i) {
        return '<button type="button" class="btn btn-ghost" data-i="' + i + '">' + esc(p.ten || p.name || p.label || p.id) + '</button>';
      }).join('');
      holder.onclick = function (e) {
        var b = e.target.closest('button');
        if (!b) return;
        var p = list[+b.getAttribute('data-i')];
        JUV.api('/api/sandbox-login', { method: 'POST', json: { id: p.id, profile: p.id } })
          .then(function () { location.replace('/'); })
          .catch(function (er) { msg.textContent = er.message; msg.classList.add('is-error'); });
      };
    }).catch(function () { /* no sandbox profiles */ });
    clearInterval(pollTimer);
    pollTimer = setInterval(function () {
      JUV.api('/api/status').then(function (s) {
        if (s && s.authenticated) {
          clearInterval(pollTimer);
          // The sign-in tab came back to the app as well: one app tab is enough.
          try { if (loginTab && !loginTab.closed) loginTab.close(); } catch (e) { /* gone */ }
          location.replace('/');
        }
      }).catch(function () { /* host restarting */ });
    }, 3000);
  }

  function showForcedUpdate(info) {
    var bar = qs('#juv-update-banner');
    if (bar) bar.hidden = false;
    var box = qs('#juv-login-update');
    if (box) box.hidden = false;
    if (info && info.message) {
      var p = qs('#juv-login-update p');
      if (p) p.textContent = info.message;
    }
  }
  // The forced or offered self-update: start it, then follow its progress.
  var followTimer = 0;
  function followUpdate() {
    var prog = qs('#juv-update-progress');
    clearTimeout(followTimer);
    JUV.api('/api/self-update/status').then(function (s) {
      var text = (s && (s.thong_diep || s.message || s.trang_thai || s.state)) || T.t('update_running');
      if (prog) prog.textContent = text;
      if (s && (s.xong || s.done)) { setTimeout(function () { location.reload(); }, 1500); return; }
      followTimer = setTimeout(followUpdate, 1500);
    }).catch(function () {
      // The host restarts into the new version: keep asking until it answers.
      followTimer = setTimeout(followUpdate, 2000);
    });
  }
  JUV.followUpdate = followUpdate;
  document.addEventListener('click', function (e) {
    if (!e.target.closest('[data-juv-update-start]')) return;
    var prog = qs('#juv-update-progress');
    if (prog) prog.textContent = T.t('update_running');
    JUV.api('/api/self-update', { method: 'POST', json: {} }).then(followUpdate).catch(function (er) {
      if (prog) prog.textContent = er.message;
      JUV.toast(er.message, true);
    });
  });

  var updateBannerOff = null, stopUpdateChecks = null;
  function checkUpdates() {
    JUV.api('/api/updates').then(function (r) {
      JUV.emit('updates:report', r);
      if (r && r.host_update_available && !r.bang_do_tat && !updateBannerOff && JUV.topBanner) {
        updateBannerOff = JUV.topBanner({
          text: 'Đã có JUV ' + (r.host_latest || '') + ' — bạn đang dùng ' + (r.host_version || JUV.version) + '.',
          action: T.t('update_now'),
          onAction: function () { JUV.api('/api/self-update', { method: 'POST', json: {} }).then(followUpdate).catch(function (e) { JUV.toast(e.message, true); }); }
        });
      }
    }).catch(function (e) {
      // A host without the update report: no point asking every minute.
      if (e && e.status === 501 && stopUpdateChecks) { stopUpdateChecks(); stopUpdateChecks = null; }
    });
  }

  // A sign-in tab that comes back signed in hands over to the page that
  // opened it (still on its login screen) and closes itself.
  function handOverSignIn() {
    try {
      var o = window.opener;
      if (!o || o === window || o.closed || o.location.origin !== location.origin) return false;
      var box = o.document.getElementById('juv-login');
      if (!box || box.hidden) return false;
      o.location.replace('/');
      window.close();
      return true;
    } catch (e) { return false; }
  }

  // ================================================================ frame
  function showApp(st) {
    document.body.classList.remove('is-booting');
    qs('#juv-login').hidden = true;
    qs('#juv-app').hidden = false;
    var u = (st && st.user) || {};
    JUV.accountId = u.id;
    qs('#juv-account-name').textContent = u.name || u.email || 'Tài khoản';
    var av = qs('#juv-account-avatar');
    av.textContent = (u.name || u.email || '?').trim().slice(0, 1).toUpperCase();
    var roles = u.roles || [];
    var admin = roles.indexOf('admin') >= 0 || roles.indexOf('admin_full') >= 0;
    document.querySelectorAll('[data-juv-admin]').forEach(function (el) { el.hidden = !admin; });
    if (st && st.need_update) showForcedUpdate(st.need_update);
  }

  document.addEventListener('click', function (e) {
    var menu = qs('#juv-account-menu');
    if (!menu) return;
    if (e.target.closest('#juv-account-btn')) { menu.hidden = !menu.hidden; return; }
    if (!e.target.closest('#juv-account-menu')) menu.hidden = true;
    if (e.target.closest('[data-juv-logout]')) {
      menu.hidden = true;
      JUV.api('/api/logout', { method: 'POST', json: {} }).finally(function () { location.replace('/'); });
    }
  });

  // ---------------------------------------------------------------- side list
  // A group chat's lead or member, marked beside its title.
  function groupMark(c) {
    if (c.group_role === 'lead') return ' <span class="pill pill-group" data-group-role="lead" title="' + esc(c.group_id || '') + '">lead</span>';
    if (c.group_role === 'member') return ' <span class="pill pill-group" data-group-role="member" title="' + esc(c.group_id || '') + '">member</span>';
    return '';
  }

  function sidebarHTML() {
    var h = '<div class="side-section"><div class="side-title"><span>Dự án</span>' +
      '<button type="button" class="icon-btn" data-act="new-project" title="Dự án mới">' + ICON('plus') + '</button></div>';
    if (!projects.length) {
      h += '<div class="side-empty">Chưa có dự án nào.<br><button type="button" class="btn btn-primary btn-sm" data-act="new-project">Tạo dự án đầu tiên</button></div>';
    }
    projects.forEach(function (p) {
      var open = current.project === p.id;
      var list = convsByProject[p.id] || [];
      h += '<div class="proj' + (open ? ' is-open' : '') + '" data-project="' + p.id + '">' +
        '<button type="button" class="proj-head" data-act="project" data-id="' + p.id + '">' +
        '<span class="proj-caret">' + (open ? '▾' : '▸') + '</span>' +
        '<span class="proj-name">' + esc(p.name) + '</span>' +
        (p.started_count ? '<span class="pill pill-live" title="đang chạy">' + p.started_count + '</span>' : '') +
        (p.conv_count ? '<span class="pill">' + p.conv_count + '</span>' : '') + '</button>';
      if (open) {
        h += '<div class="conv-list">';
        list.forEach(function (c) {
          var live = running.indexOf(String(c.id)) >= 0;
          var rest = live && idle.indexOf(String(c.id)) >= 0;
          h += '<button type="button" class="conv' + (current.conv === c.id ? ' is-active' : '') + '" data-act="conv" data-id="' + c.id + '">' +
            '<span class="dot' + (live ? ' is-live' : '') + (rest ? ' is-idle" title="đang chờ bạn' : '') + '"></span>' +
            '<span class="conv-text"><span class="conv-title">' + esc(c.title || ('JUV #' + c.id)) + groupMark(c) + '</span>' +
            (c.last_prompt ? '<span class="conv-sub">' + esc(c.last_prompt) + '</span>' : '<span class="conv-sub">' + esc(c.agent_id || '') + '</span>') +
            '</span></button>';
        });
        h += '<button type="button" class="conv conv-new" data-act="new-conv" data-id="' + p.id + '">' + ICON('plus') + '<span>Cuộc chat mới</span></button>';
        h += '</div>';
      }
      h += '</div>';
    });
    return h + '</div>';
  }

  function drawSidebar() {
    var slot = host.slot('sidebar-agents');
    slot.innerHTML = sidebarHTML();
  }

  function loadProjects() {
    return JUV.api('/api/projects').then(function (r) {
      projects = (r && r.projects) || [];
      if (current.project === null && projects.length) {
        var want = +(host.urlState().project || 0);
        current.project = projects.some(function (p) { return p.id === want; }) ? want : projects[0].id;
      }
      drawSidebar();
      if (current.project !== null) return loadConvs(current.project);
    }).catch(function (e) {
      host.slot('sidebar-agents').innerHTML = '<div class="side-empty is-error">' + esc(e.message) + '</div>';
    });
  }

  function loadConvs(pid) {
    if (loadingList) return Promise.resolve();
    loadingList = true;
    return JUV.api('/api/conversations?project=' + encodeURIComponent(pid)).then(function (r) {
      convsByProject[pid] = (r && r.conversations) || [];
      running = ((r && r.running) || []).map(String);
      drawSidebar();
      var want = +(host.urlState().conv || 0);
      if (!current.conv && want && convsByProject[pid].some(function (c) { return c.id === want; })) openConv(want);
      // With no chat open, the welcome card offers a chat in this project.
      if (current.conv) drawConvHead();
      else mainEmpty();
    }).catch(function (e) { JUV.toast(e.message, true); }).finally(function () { loadingList = false; });
  }

  function findConv(id) {
    var all = [];
    Object.keys(convsByProject).forEach(function (k) { all = all.concat(convsByProject[k]); });
    return all.filter(function (c) { return c.id === id; })[0] || null;
  }

  // ---------------------------------------------------------------- dialogs
  function askProject() {
    var form = document.createElement('form');
    form.className = 'form';
    form.innerHTML = '<label>Tên dự án<input name="name" required maxlength="120" autocomplete="off" placeholder="Ví dụ: Trang web bán hàng"></label>' +
      '<p class="form-err" hidden></p><div class="form-actions"><button type="button" class="btn btn-ghost" data-x>Huỷ</button>' +
      '<button class="btn btn-primary">Tạo dự án</button></div>';
    var d = JUV.hopThoai({ title: 'Dự án mới', node: form });
    qs('[data-x]', form).onclick = function () { d.dong(); };
    setTimeout(function () { form.name.focus(); }, 0);
    form.onsubmit = function (e) {
      e.preventDefault();
      JUV.api('/api/projects', { method: 'POST', json: { name: form.name.value.trim() } }).then(function (p) {
        d.dong();
        current.project = p.id;
        return loadProjects();
      }).catch(function (er) { var x = qs('.form-err', form); x.hidden = false; x.textContent = er.message; });
    };
  }

  function askConv(pid) {
    var form = document.createElement('form');
    form.className = 'form';
    form.innerHTML = '<label>Tiêu đề<input name="title" maxlength="160" autocomplete="off" placeholder="Để trống để JUV tự đặt"></label>' +
      '<label>Agent<select name="agent"><option>Đang tải…</option></select></label>' +
      '<p class="form-err" data-no-agent hidden>Chưa có agent nào dùng được trên máy này — mở “Cài đặt agent” để JUV tìm và chạy thử.</p>' +
      '<button type="button" class="btn btn-sm btn-ghost" data-setup>Cài đặt agent…</button>' +
      '<label class="check"><input type="checkbox" name="start" checked> Chạy agent ngay</label>' +
      '<p class="form-err" hidden></p><div class="form-actions"><button type="button" class="btn btn-ghost" data-x>Huỷ</button>' +
      '<button class="btn btn-primary">Tạo cuộc chat</button></div>';
    var d = JUV.hopThoai({ title: 'Cuộc chat mới', node: form });
    qs('[data-x]', form).onclick = function () { d.dong(); };
    // Only agents whose test run passed (or that wait for a login) are offered.
    function fillAgents(maxAge) {
      return JUV.agentList(maxAge).then(function (list) {
        var usable = list.filter(function (a) { return a.dung_duoc; });
        form.agent.innerHTML = (usable.length && JUV.agentListVe(usable, 'dropdown', { selected: localStorage.getItem('juv.agent') || '' })) ||
          '<option value="">(chưa có agent nào)</option>';
        qs('[data-no-agent]', form).hidden = usable.length > 0;
        qs('.btn-primary', form).disabled = !usable.length;
      });
    }
    fillAgents();
    qs('[data-setup]', form).onclick = function () {
      if (JUV.agentWizard) JUV.agentWizard.open(function () { fillAgents(0); });
    };
    form.onsubmit = function (e) {
      e.preventDefault();
      var agent = form.agent.value;
      try { localStorage.setItem('juv.agent', agent); } catch (x) { /* private mode */ }
      var btn = qs('.btn-primary', form);
      btn.disabled = true;
      // Made first and started from its own view, so the terminal says that
      // the agent is starting instead of the dialog waiting for it.
      var start = form.start.checked;
      JUV.api('/api/conversations', { method: 'POST', json: { project_id: pid, agent_id: agent, title: form.title.value, start: false } })
        .then(function (c) {
          d.dong();
          return loadConvs(pid).then(function () {
            if (!c || !c.id) return;
            openConv(c.id);
            if (start) startConv(c.id);
          });
        }).catch(function (er) { var x = qs('.form-err', form); x.hidden = false; x.textContent = er.message; })
        .finally(function () { btn.disabled = false; });
    };
  }

  // ---------------------------------------------------------------- conversation view
  function mainEmpty() {
    var m = host.slot('main');
    if (term) { term.close(); term = null; }
    m.innerHTML = '<div class="welcome"><div class="welcome-card">' + ICON('terminal') +
      '<h2>Chào mừng tới JUV</h2><p>Chọn một cuộc chat bên trái, hoặc tạo cuộc chat mới để làm việc cùng agent.</p>' +
      (current.project !== null ? '<button type="button" class="btn btn-primary" data-act="new-conv" data-id="' + current.project + '">Cuộc chat mới</button>'
        : '<button type="button" class="btn btn-primary" data-act="new-project">Tạo dự án</button>') +
      '</div></div>';
  }

  function drawConvHead() {
    var head = qs('.conv-head');
    if (!head || !current.conv) return;
    var c = findConv(current.conv) || { id: current.conv };
    var live = running.indexOf(String(c.id)) >= 0;
    qs('.conv-head-title', head).textContent = c.title || ('JUV #' + c.id);
    qs('.conv-head-sub', head).textContent = (c.agent_id || '') + (live ? ' · đang chạy' : ' · đã dừng');
    qs('.conv-head .dot').classList.toggle('is-live', live);
    qs('[data-act="start"]', head).hidden = live;
    qs('[data-act="stop"]', head).hidden = !live;
    var pinBtn = qs('[data-act="pin"]', head);
    var on = term && term.pinned();
    pinBtn.classList.toggle('is-on', !!on);
    pinBtn.title = on ? 'Bỏ ghim cỡ terminal' : 'Ghim cỡ terminal theo màn hình này';
  }

  function openConv(id) {
    current.conv = id;
    host.setURLState({ project: current.project, conv: id });
    drawSidebar();
    var m = host.slot('main');
    if (term) { term.close(); term = null; }
    m.innerHTML = '<div class="conv-view"><header class="conv-head"><span class="dot"></span>' +
      '<div class="conv-head-text"><div class="conv-head-title"></div><div class="conv-head-sub"></div></div>' +
      '<div class="conv-head-tools">' +
      '<span class="term-size" title="Cỡ terminal"></span>' +
      '<button type="button" class="icon-btn" data-act="pin" title="Ghim cỡ terminal">' + ICON('pin') + '</button>' +
      '<button type="button" class="btn btn-primary btn-sm" data-act="start">' + ICON('play') + '<span>Chạy</span></button>' +
      '<button type="button" class="btn btn-ghost btn-sm" data-act="stop">' + ICON('stop') + '<span>Dừng</span></button>' +
      '<button type="button" class="btn btn-ghost btn-sm" data-act="group">Nhóm</button>' +
      '</div></header><div class="conv-group-slot" hidden></div><div class="conv-term"></div><div class="conv-prompt"></div></div>';
    drawConvHead();
    term = window.JUVTerminal.open(qs('.conv-term', m), id, { onStart: function () { startConv(id); } });
    if (window.JUVPromptBox) {
      window.JUVPromptBox.attach(qs('.conv-prompt', m), term, id, {
        termEl: qs('.conv-term', m),
        projectId: function () { var c = findConv(id); return c ? c.project_id : current.project; }
      });
    }
    term.on('ready', function () { markRunning(id, true); });
    term.on('size', function (s) { var el = qs('.term-size'); if (el) el.textContent = s.cols + '×' + s.rows; });
    term.on('pin', function () { drawConvHead(); });
    term.on('state', function (s) {
      if (s.kind === 'idle' || s.kind === 'ended') markRunning(id, false);
    });
    if (JUV.sidebar && JUV.sidebar.isMobile()) JUV.sidebar.setCollapsed(true);
  }

  // The group panel of the open chat: members from every loaded chat.
  function toggleGroupPanel(id) {
    var slot = qs('.conv-group-slot');
    if (!slot || !window.JUVGroupPanel) return;
    slot.hidden = !slot.hidden;
    if (slot.hidden || slot.firstChild) return;
    window.JUVGroupPanel.attach(slot, id, {
      chats: function () {
        var all = [];
        Object.keys(convsByProject).forEach(function (k) { all = all.concat(convsByProject[k]); });
        return all;
      },
      groupId: function () { var c = findConv(id); return c && c.group_role === 'lead' ? c.group_id : ''; }
    });
  }

  function markRunning(id, on) {
    var k = String(id), i = running.indexOf(k);
    if (on && i < 0) running.push(k);
    if (!on && i >= 0) running.splice(i, 1);
    drawSidebar();
    drawConvHead();
  }

  function startConv(id) {
    if (term && current.conv === id) term.starting();
    JUV.api('/api/conversations/' + id + '/start', { method: 'POST', json: {} }).then(function () {
      markRunning(id, true);
      if (term && current.conv === id && !term.connected()) term.reconnect();
    }).catch(function (e) {
      JUV.toast(e.message, true);
      if (term && current.conv === id) term.startFailed(e.message);
    });
  }
  function stopConv(id) {
    JUV.api('/api/conversations/' + id + '/stop', { method: 'POST', json: {} }).then(function () {
      markRunning(id, false);
    }).catch(function (e) { JUV.toast(e.message, true); });
  }

  document.addEventListener('click', function (e) {
    var b = e.target.closest('[data-act]');
    if (!b || !host) return;
    var act = b.getAttribute('data-act'), id = +b.getAttribute('data-id');
    if (act === 'project') {
      current.project = current.project === id ? null : id;
      drawSidebar();
      if (current.project !== null) loadConvs(id);
    } else if (act === 'conv') openConv(id);
    else if (act === 'new-project') askProject();
    else if (act === 'new-conv') askConv(id);
    else if (act === 'start' && current.conv) startConv(current.conv);
    else if (act === 'stop' && current.conv) stopConv(current.conv);
    else if (act === 'group' && current.conv) toggleGroupPanel(current.conv);
    else if (act === 'pin' && term) term.setPin(!term.pinned());
  });

  // ================================================================ events relay
  var evWS = null, evLost = false, evFails = 0, revokedShown = false, spawnSeen = {};
  function connectEvents() {
    var proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
    var n = JUV.nonce();
    try { evWS = n ? new WebSocket(proto + '//' + location.host + '/ws/events', ['juv-nonce.' + n]) : new WebSocket(proto + '//' + location.host + '/ws/events'); }
    catch (e) { setTimeout(connectEvents, 3000); return; }
    var me = evWS;
    evWS.onopen = function () {
      evFails = 0;
      fetchMachineCommands();
      if (evLost) { evLost = false; JUV.emit('ws:reconnect', {}); refreshAfterLoss(); }
      document.body.classList.remove('is-offline');
    };
    evWS.onmessage = function (ev) {
      var m;
      try { m = JSON.parse(ev.data); } catch (e) { return; }
      if (m && typeof m.type === 'string') relay(m);
    };
    evWS.onerror = function () { try { me.close(); } catch (e) { /* closing */ } };
    evWS.onclose = function () {
      if (me !== evWS) return;
      evLost = true;
      document.body.classList.add('is-offline');
      // A host that answers but keeps refusing the socket no longer knows
      // this page (a new UI nonce, a sign-out): a fresh page load fixes that.
      JUV.uiFetch('/api/ping', { cache: 'no-store' }).then(function (r) {
        if (!r.ok) { evFails = 0; return; }
        if (++evFails >= 3) location.reload();
      }).catch(function () { evFails = 0; });
      setTimeout(connectEvents, 3000);
    };
  }
  function refreshAfterLoss() { if (host) loadProjects(); }

  var PASS = ['view:show', 'view:link', 'view:close', 'view:hide', 'ghep-noi', 'form:show', 'task:changed',
              'conversations:changed', 'agent-setup:changed', 'screen-veil:show', 'screen-veil:close',
              'eye-care:changed', 'eye-care:open', 'mo-bang', 'clipboard:set', 'updates:tu-dong', 'updates:che-do',
              'app-goal:new', 'app-goal:done', 'affix:soi', 'qa:soi', 'qa:nhip', 'juv-free', 'opencode:loi-model'];
  function relay(m) {
    var t = m.type;
    if (PASS.indexOf(t) >= 0 || /^(sidebar:|jsonmode:|zidori:)/.test(t)) { JUV.emit(t, m); return; }
    switch (t) {
      case 'agent.spawn_fail': {
        var k = (m.agent || m.agent_id || '') + '|' + (m.failure || m.error || '');
        if (spawnSeen[k]) return;
        spawnSeen[k] = true;
        JUV.emit('baoloi:hoi', m);
        return;
      }
      case 'turn.sync': JUV.emit('debug:line', m); return;
      case 'boot-install:status': JUV.emit(t, m); return;
      case 'plugins:changed': JUV.emit(t, m); loadPlugins(); return;
      case 'ui:command':
        if (m.action === 'overlay' && typeof m.url === 'string' && m.url.charAt(0) === '/' &&
            m.url.charAt(1) !== '/' && m.url.indexOf('://') < 0) JUV.overlay(m.url);
        return;
      case 'addon:xin-cai': JUV.emit('market:xin-cai', m); return;
      case 'auth:revoked':
        fetchMachineCommands();
        if (revokedShown) return;
        revokedShown = true;
        window.confirm('Bạn đã bị đăng xuất: ' + (m.ly_do || T.t('session_revoked')) + '. Vui lòng đăng nhập lại.');
        location.reload();
        return;
      case 'auth:need_update': showForcedUpdate(m); return;
      case 'lenh-may': fetchMachineCommands(); return;
      case 'welcome:ready':
        // The first project and its chat were made for a new owner: shown
        // without a reload, the new project selected.
        if (m.project_id) current.project = +m.project_id;
        loadProjects();
        return;
      case 'pty.sync':
        if (Array.isArray(m.pty_running)) {
          running = m.pty_running.map(String);
          if (Array.isArray(m.pty_running_details)) countRunning(m.pty_running_details);
          idle = Array.isArray(m.pty_idle) ? m.pty_idle.map(String) : [];
          if (host) { drawSidebar(); drawConvHead(); }
          // Started from another page or by an agent: the open terminal attaches again.
          if (term && current.conv && running.indexOf(String(current.conv)) >= 0 && !term.connected()) term.reconnect();
        }
        return;
      default:
    }
  }
  // A project's "đang chạy" count from the running conversations' rows.
  function countRunning(rows) {
    var by = {};
    rows.forEach(function (r) { if (r && r.project_id) by[r.project_id] = (by[r.project_id] || 0) + 1; });
    projects.forEach(function (p) { p.started_count = by[p.id] || 0; });
  }
  JUV.on('conversations:changed', function () { if (current.project !== null) loadConvs(current.project); });

  var noticeOpen = false, updateDialog = null;
  function fetchMachineCommands() {
    JUV.api('/api/lenh-may').then(function (r) {
      var list = (r && (r.lenh || r.items)) || [];
      list.forEach(function (c) {
        if (c.loai === 'cap_nhat' && (c.dang_chay || c.trang_thai === 'dang_chay')) followUpdate();
        else if (c.loai === 'cap_nhat') showOrderedUpdate(c);
        if (c.loai === 'thong_bao') queueNotice(c);
      });
    }).catch(function (e) {
      if (e.status === 401 || e.status === 403) {
        if (updateDialog) { updateDialog.dong(); updateDialog = null; }
      }
    });
  }
  var notices = [];
  function queueNotice(c) {
    if (notices.some(function (x) { return x.id === c.id; })) return;
    notices.push(c);
    nextNotice();
  }
  function nextNotice() {
    if (noticeOpen || !notices.length) return;
    var c = notices.shift();
    noticeOpen = true;
    var node = document.createElement('div');
    node.innerHTML = JUV.md(c.noi_dung || c.text || '') + '<div class="form-actions"><button type="button" class="btn btn-primary">Đã hiểu</button></div>';
    var d = JUV.hopThoai({ title: c.tieu_de || 'Thông báo', node: node, escDong: false, layerDong: false,
                           onClose: function () { noticeOpen = false; nextNotice(); } });
    qs('button', node).onclick = function () {
      JUV.api('/api/lenh-may/da-hieu', { method: 'POST', json: { id: c.id } }).catch(function () {});
      d.dong();
    };
  }
  function showOrderedUpdate(c) {
    if (updateDialog) return;
    var left = +c.con_giay || 0;
    var node = document.createElement('p');
    updateDialog = JUV.hopThoai({ title: 'Cập nhật', node: node, escDong: false, layerDong: false });
    (function tick() {
      node.textContent = left > 0 ? 'Admin yêu cầu cập nhật, còn ' + left + ' giây' : 'Đang cập nhật…';
      if (left-- > 0) setTimeout(tick, 1000);
      else setTimeout(function () { if (updateDialog) { updateDialog.dong(); updateDialog = null; } fetchMachineCommands(); }, 2000);
    })();
  }

  // ================================================================ add-ons
  function loadPlugins() {
    return JUV.api('/api/plugins').then(function (r) {
      JUV.version = (r && r.host_version) || JUV.version;
      var v = qs('#juv-version');
      if (v && JUV.version) v.textContent = 'v' + JUV.version;
      return window.JUVModules.sync((r && r.plugins) || [], host);
    }).catch(function (e) { console.error('[juv] plugins', e); });
  }

  // ================================================================ module
  JUV.registerModule('juv-suite', {
    mount: function (h) {
      host = h;
      loadProjects();
      if (!current.conv) mainEmpty();
      return function unmount() {
        if (term) { term.close(); term = null; }
      };
    }
  });

  // ================================================================ start-up
  function startSignedIn(st) {
    showApp(st);
    mainEmpty();
    loadPlugins();
    stopUpdateChecks = JUV.nhipHien(checkUpdates, 60000);
    checkUpdates();
    connectEvents();
    var tab = host.urlState().settings;
    if (tab && JUV.openSettings) JUV.on('modules:ready', function () { JUV.openSettings(tab); });
    var err = new URL(location.href).searchParams.get('error');
    if (err === 'can_cap_nhat') showForcedUpdate({});
  }

  function start() {
    JUV.perf.mark('juv-app');
    host = JUV.createHost({});
    if (window.JUVTheme) window.JUVTheme.apply();
    T.apply();
    if (JUV.sidebar) JUV.sidebar.restore();
    JUV.api('/api/status').then(function (st) {
      status = st || {};
      if (window.JUVGA) window.JUVGA.view('trang-chu');
      if (!status.authenticated) { showLogin(status); return; }
      if (handOverSignIn()) {
        // A browser that keeps the tab open gets the app here after all.
        setTimeout(function () { if (!window.closed) startSignedIn(status); }, 800);
        return;
      }
      startSignedIn(status);
    }).catch(function (e) {
      document.body.classList.remove('is-booting');
      var box = qs('#juv-login');
      box.hidden = false;
      qs('#juv-login-msg').textContent = e.message;
      qs('#juv-login-msg').classList.add('is-error');
      setTimeout(start, 3000);
    });
  }
  window.JUVApp = { start: start, openConv: function (id) { openConv(id); }, terminal: function () { return term; } };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start); else start();
})();
