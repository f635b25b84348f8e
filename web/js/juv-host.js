// The page's host object JUV: the one place where UI modules meet the page
// and the host program. Requests made through it carry the UI nonce the
// server wrote into the page; that is how the host tells its own UI apart
// from any other page open in the browser.
(function () {
  'use strict';

  var JUV = window.JUV || {};
  window.JUV = JUV;

  function log(where, e) {
    try { console.error('[juv] ' + where, e); } catch (x) { /* no console */ }
  }

  // ---------------------------------------------------------------- nonce
  function nonce() {
    var n = window.__JUV_UI_NONCE__;
    return typeof n === 'string' && n !== '' ? n : '';
  }
  function uiCallerHeaders() {
    var n = nonce();
    return n ? { 'X-JUV-Caller': n } : {};
  }
  function uiFetch(path, opts) {
    var o = Object.assign({}, opts || {});
    var headers = new Headers(o.headers || {});
    var n = nonce();
    if (n) headers.set('X-JUV-Caller', n);
    o.headers = headers;
    return window.fetch(path, o);
  }

  // Text of a failed request whose body carries no "error".
  function statusText(status) {
    if (status === 502 || status === 503 || status === 504) {
      return 'JUV đang khởi động lại (hoặc vừa nạp bản mới) — chờ vài giây rồi thử lại. (HTTP ' + status + ')';
    }
    if (status === 0) return 'không nối được tới JUV — kiểm lại mạng rồi thử lại.';
    return 'HTTP ' + status;
  }

  function jsonOpts(opts) {
    var o = Object.assign({}, opts || {});
    if (o.json !== undefined) {
      o.body = JSON.stringify(o.json);
      o.headers = Object.assign({ 'Content-Type': 'application/json' }, o.headers || {});
      delete o.json;
    } else if (o.body && typeof o.body === 'object' && !(o.body instanceof FormData) &&
               !(o.body instanceof Blob) && !(o.body instanceof ArrayBuffer) &&
               !(o.body instanceof URLSearchParams)) {
      o.body = JSON.stringify(o.body);
      o.headers = Object.assign({ 'Content-Type': 'application/json' }, o.headers || {});
    }
    return o;
  }

  // Routes this host answered 501 (not built in this version) are not asked
  // again while the page lives: a poll of one stops after its first answer.
  var unbuilt = {};
  function routeKey(path, opts) {
    return ((opts && opts.method) || 'GET').toUpperCase() + ' ' + String(path).split(/[?#]/)[0];
  }
  function unbuiltError(plainText, body) {
    var err = new Error(body && typeof body.error === 'string' && body.error ? body.error
      : plainText ? 'HTTP 501' : statusText(501));
    err.status = 501;
    err.body = body;
    return err;
  }

  function apiWith(plainText) {
    return function (path, opts) {
      var key = routeKey(path, opts);
      if (unbuilt[key]) return Promise.reject(unbuiltError(plainText, unbuilt[key].body));
      return uiFetch(path, jsonOpts(opts)).catch(function () {
        var e = new Error(plainText ? 'HTTP 0' : statusText(0));
        e.status = 0;
        throw e;
      }).then(function (res) {
        return res.text().then(function (text) {
          var body = null;
          if (text) { try { body = JSON.parse(text); } catch (e) { body = null; } }
          if (res.status === 501) unbuilt[key] = { body: body };
          if (res.status < 200 || res.status > 299) {
            var msg = body && typeof body.error === 'string' && body.error ? body.error
              : plainText ? 'HTTP ' + res.status : statusText(res.status);
            var err = new Error(msg);
            err.status = res.status;
            err.body = body;
            throw err;
          }
          return body;
        });
      });
    };
  }
  var api = apiWith(false);

  function invoke(pluginId, action, params) {
    return uiFetch('/api/plugins/' + encodeURIComponent(pluginId) + '/invoke', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ action: action, params: params === undefined ? null : params })
    }).then(function (res) {
      return res.json().catch(function () { return null; }).then(function (body) {
        if (res.status < 200 || res.status > 299 || !body || body.ok === false) {
          var e = new Error(body && body.error ? body.error : 'HTTP ' + res.status);
          e.status = res.status;
          e.body = body;
          throw e;
        }
        return body.result;
      });
    });
  }

  // ---------------------------------------------------------------- events
  var listeners = {};
  var sticky = {};
  function isSticky(ev) { return /(-ready|:ready)$/.test(ev); }

  function on(ev, fn) {
    (listeners[ev] = listeners[ev] || []).push(fn);
    if (isSticky(ev) && Object.prototype.hasOwnProperty.call(sticky, ev)) {
      var data = sticky[ev];
      Promise.resolve().then(function () {
        if ((listeners[ev] || []).indexOf(fn) < 0) return;
        try { fn(data); } catch (e) { log('listener ' + ev, e); }
      });
    }
    return function off() {
      listeners[ev] = (listeners[ev] || []).filter(function (x) { return x !== fn; });
    };
  }

  function emit(ev, data) {
    try { if (window.JUVGA && window.JUVGA.onEvent) window.JUVGA.onEvent(ev, data); } catch (e) { log('ga', e); }
    if (isSticky(ev)) sticky[ev] = data;
    if (ev === 'state:change') JUV.state = data;
    (listeners[ev] || []).slice().forEach(function (fn) {
      try { fn(data); } catch (e) { log('listener ' + ev, e); }
    });
  }

  // ---------------------------------------------------------------- modules
  var modules = {};
  function registerModule(id, apiObj) {
    if (!id || !apiObj || typeof apiObj.mount !== 'function') {
      throw new Error('registerModule cần id và mount()');
    }
    modules[id] = apiObj;
    return apiObj;
  }
  function getModule(id) { return modules[id]; }

  // ---------------------------------------------------------------- settings
  var sections = {};
  function registerSettings(id, def) {
    if (!id || !def || typeof def.sectionHtml !== 'function') return function () {};
    sections[id] = def;
    emit('settings:registered', id);
    return function () { if (sections[id] === def) delete sections[id]; };
  }
  function settingsSections() {
    return Object.keys(sections).map(function (id) {
      var d = sections[id];
      return { id: id, title: d.title || id, sectionHtml: d.sectionHtml, bind: d.bind,
               order: typeof d.order === 'number' ? d.order : 100 };
    }).sort(function (a, b) { return a.order - b.order; });
  }

  // ---------------------------------------------------------------- helpers
  function esc(s) {
    if (s === null || s === undefined) return '';
    return String(s).replace(/[&<>"']/g, function (c) {
      return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
    });
  }
  function md(text, opts) {
    return window.JUVMd && window.JUVMd.render ? window.JUVMd.render(text, opts) : esc(text);
  }

  function css(id, text, opts) {
    var el = document.getElementById(id);
    if (el) {
      if (opts && opts.replace) el.textContent = text;
      return el;
    }
    el = document.createElement('style');
    el.id = id;
    el.textContent = text;
    document.head.appendChild(el);
    return el;
  }

  function toast(text, isError) {
    try {
      var box = document.getElementById('juv-toasts');
      if (!box) { box = document.createElement('div'); box.id = 'juv-toasts'; box.className = 'toasts'; document.body.appendChild(box); }
      var t = document.createElement('div');
      t.className = 'toast' + (isError ? ' is-error' : '');
      t.setAttribute('role', isError ? 'alert' : 'status');
      t.textContent = String(text == null ? '' : text);
      box.appendChild(t);
      setTimeout(function () { t.classList.add('is-leaving'); }, isError ? 5200 : 3200);
      setTimeout(function () { t.remove(); }, isError ? 5600 : 3600);
    } catch (e) { log('toast', e); }
  }

  function i18n(table) {
    return function (key, params) {
      var loc = window.JUVI18n ? window.JUVI18n.getLocale() : 'vi';
      var own = (table && table[loc]) || {};
      var vi = (table && table.vi) || {};
      var text = own[key] !== undefined ? own[key] : vi[key] !== undefined ? vi[key] : key;
      text = String(text);
      if (params) Object.keys(params).forEach(function (k) { text = text.replace('{' + k + '}', String(params[k])); });
      return text;
    };
  }

  // Centred dialog over a dimmed layer.
  function hopThoai(o) {
    o = o || {};
    var layer = document.createElement('div');
    layer.className = 'hop-thoai-layer';
    var box = document.createElement('div');
    box.className = 'hop-thoai' + (o.className ? ' ' + o.className : '');
    box.setAttribute('role', 'dialog');
    box.setAttribute('aria-modal', 'true');
    if (o.title) {
      var h = document.createElement('h3');
      h.className = 'hop-thoai-title';
      h.textContent = o.title;
      box.appendChild(h);
    }
    if (o.node) box.appendChild(o.node);
    else if (o.html) { var b = document.createElement('div'); b.innerHTML = o.html; box.appendChild(b); }
    else if (o.text) { var p = document.createElement('p'); p.textContent = o.text; box.appendChild(p); }
    layer.appendChild(box);
    var openModal = document.querySelector('dialog[open]');
    (openModal || document.body).appendChild(layer);
    var closed = false;
    function dong(v) {
      if (closed) return;
      closed = true;
      document.removeEventListener('keydown', onKey, true);
      layer.remove();
      if (typeof o.onClose === 'function') { try { o.onClose(v); } catch (e) { log('hopThoai', e); } }
    }
    function onKey(e) {
      if (e.key === 'Escape' && o.escDong !== false) { e.stopPropagation(); dong(); }
    }
    document.addEventListener('keydown', onKey, true);
    layer.addEventListener('pointerdown', function (e) {
      if (e.target === layer && o.layerDong !== false) dong();
    });
    return { layer: layer, box: box, dong: dong };
  }

  var overlayZ = 100000;
  function overlay(url, opts) {
    opts = opts || {};
    var layer = document.createElement('div');
    layer.className = 'juv-overlay';
    layer.style.zIndex = String(++overlayZ);
    var frame = document.createElement('iframe');
    frame.src = url;
    frame.setAttribute('allow', 'fullscreen; autoplay' + (opts.allow ? '; ' + opts.allow : ''));
    var btn = document.createElement('button');
    btn.type = 'button';
    btn.className = 'juv-overlay-close';
    btn.textContent = '✕';
    btn.title = 'Đóng';
    var hint = document.createElement('div');
    hint.className = 'juv-overlay-hint';
    hint.textContent = window.JUVI18n ? window.JUVI18n.t('overlay_hint') : 'Bấm ✕ hoặc Esc để đóng';
    layer.appendChild(frame);
    layer.appendChild(btn);
    layer.appendChild(hint);
    var prevOverflow = document.body.style.overflow;
    document.body.style.overflow = 'hidden';
    document.body.appendChild(layer);
    var done = false;
    function close() {
      if (done) return;
      done = true;
      document.removeEventListener('keydown', onKey, true);
      window.removeEventListener('message', onMsg);
      layer.remove();
      document.body.style.overflow = prevOverflow;
      emit('overlay:close', { url: url });
    }
    function onKey(e) { if (e.key === 'Escape' && opts.closeOnEsc !== false) { e.stopPropagation(); close(); } }
    function onMsg(e) {
      if (e.source === frame.contentWindow && (e.data === 'overlay:close' || (e.data && e.data.type === 'overlay:close'))) close();
    }
    btn.addEventListener('click', close);
    document.addEventListener('keydown', onKey, true);
    window.addEventListener('message', onMsg);
    emit('overlay', { url: url });
    return { close: close, layer: layer, frame: frame };
  }

  function chep(text, el) {
    text = String(text == null ? '' : text);
    if (window.isSecureContext && navigator.clipboard && navigator.clipboard.writeText) {
      return navigator.clipboard.writeText(text).then(function () { return true; }, function () { return chepCu(text, el); });
    }
    return Promise.resolve(chepCu(text, el));
  }
  function chepCu(text, el) {
    var ta = document.createElement('textarea');
    ta.value = text;
    ta.setAttribute('readonly', '');
    ta.style.position = 'fixed';
    ta.style.opacity = '0';
    (el || document.body).appendChild(ta);
    ta.select();
    var ok = false;
    try { ok = document.execCommand('copy'); } catch (e) { ok = false; }
    ta.remove();
    return ok;
  }

  // ---------------------------------------------------------------- agents
  var agentCache = null;
  function agentList(maxAgeMs) {
    var age = typeof maxAgeMs === 'number' ? maxAgeMs : 4000;
    if (agentCache && Date.now() - agentCache.at < age) return agentCache.p;
    var p = api('/api/agents/lietke').then(function (b) {
      var list = b && Array.isArray(b.agents) ? b.agents : [];
      if (!list.length) throw new Error('empty');
      return list;
    }).catch(function () {
      return api('/api/agents').then(function (b) {
        var list = Array.isArray(b) ? b : (b && Array.isArray(b.agents) ? b.agents : []);
        return list.map(function (a) {
          var id = a.id || '';
          return {
            id: id, ten: a.ten || a.name || id, icon: a.icon || '', avatar_url: a.avatar_url || '',
            da_cai: !!(a.installed || a.da_cai), da_kiem: !!a.checked, trang_thai: a.status || '',
            dang_chay: false, he_thong: id === 'opencode' || id === 'keppo-mini',
            dung_duoc: a.checked === true || a.status === 'unauth'
          };
        });
      });
    }).catch(function () { return []; });
    agentCache = { at: Date.now(), p: p };
    return p;
  }
  function agentListQuenNho() { agentCache = null; }
  function agentListVe(list, kind, opts) {
    opts = opts || {};
    list = list || [];
    if (kind === 'dropdown') {
      return list.map(function (a) {
        var dis = a.dung_duoc === false ? ' disabled' : '';
        var sel = opts.selected === a.id ? ' selected' : '';
        return '<option value="' + esc(a.id) + '"' + dis + sel + '>' + esc(a.ten || a.id) + '</option>';
      }).join('');
    }
    if (kind === 'full') {
      return list.map(function (a) {
        var badge = !a.da_cai ? '<span class="badge">chưa cài</span>'
          : a.dung_duoc === false ? '<span class="badge">chưa đăng nhập</span>' : '';
        var logo = a.avatar_url ? '<img src="' + esc(a.avatar_url) + '" alt="">' : '<span class="agent-logo-text">' + esc((a.ten || a.id || '?').slice(0, 1)) + '</span>';
        return '<div class="agent-tile" data-agent="' + esc(a.id) + '">' + logo + '<span>' + esc(a.ten || a.id) + '</span>' + badge + '</div>';
      }).join('');
    }
    return list.map(function (a) {
      return '<div class="agent-row" data-agent="' + esc(a.id) + '">' + esc(a.ten || a.id) + '</div>';
    }).join('');
  }

  // ---------------------------------------------------------------- tools
  var TOOL_PASS = Object.freeze({ juvToolPass: true });
  var toolDefaults = {};
  var toolHandlers = {};
  function registerToolDefault(name, fn) { toolDefaults[name] = fn; }
  function registerToolHandler(name, fn) {
    if (toolHandlers[name]) console.warn('[juv] tool handler thay thế: ' + name);
    toolHandlers[name] = { fn: fn, failed: false, drawn: null };
    emit('tool-handler:changed', { name: name });
    return function () { if (toolHandlers[name] && toolHandlers[name].fn === fn) delete toolHandlers[name]; };
  }
  function hasToolHandler(name) { return !!(toolHandlers[name] && !toolHandlers[name].failed); }
  function defaultOf(name, args) {
    var d = toolDefaults[name];
    if (!d) throw new Error('không có tool nào tên "' + name + '"');
    return d(args);
  }
  function markFailed(name, h, e) {
    h.failed = true;
    if (e) log('tool ' + name, e);
    try { if (h.drawn && h.drawn.remove) h.drawn.remove(); } catch (x) { /* gone */ }
    emit('tool-handler:changed', { name: name, failed: true });
  }
  function juv_tool_sync(name, args) {
    var h = toolHandlers[name];
    if (h && !h.failed) {
      try {
        var r = h.fn(args);
        if (r !== undefined && r !== null && r !== TOOL_PASS && !(r && typeof r.then === 'function')) return r;
      } catch (e) { markFailed(name, h, e); }
    }
    return defaultOf(name, args);
  }
  function juv_tool(name, args) {
    var h = toolHandlers[name];
    if (!h || h.failed) {
      try { return Promise.resolve(defaultOf(name, args)); } catch (e) { return Promise.reject(e); }
    }
    return Promise.resolve().then(function () { return h.fn(args); }).then(function (r) {
      if (r === TOOL_PASS) return defaultOf(name, args);
      if (r === undefined || r === null || r === '') { markFailed(name, h, null); return defaultOf(name, args); }
      return r;
    }, function (e) { markFailed(name, h, e); return defaultOf(name, args); });
  }

  var toolList = null;
  function juvtool(name, body, opts) {
    opts = opts || {};
    if (!toolList || Date.now() - toolList.at > 5000) {
      toolList = { at: Date.now(), p: api('/api/tools').then(function (b) { return (b && b.tools) || []; }) };
      toolList.p.catch(function () { toolList = null; });
    }
    return toolList.p.then(function (tools) {
      var t = tools.filter(function (x) { return x && (x.ma === name || x.id === name || x.name === name); })[0];
      if (!t) throw new Error('không có tool nào tên "' + name + '" — gõ `juv tools` để xem danh sách');
      if (t.san_sang === false) {
        if (opts.moiCai !== false) moTools(name);
        var e = new Error('tool ' + name + ' (' + (t.ten || name) + ') chưa cài trên máy này');
        e.can_cai = true;
        throw e;
      }
      if (!t.goi) throw new Error('tool ' + name + ' chưa có cửa gọi — hiện chỉ cài được');
      return api('/api/tool/' + encodeURIComponent(name), { method: opts.method || 'POST', json: body || {} });
    });
  }
  function moTools(name) { emit('agent-setup:open', { tab: 'tools', tool: name }); }

  // ---------------------------------------------------------------- timing
  function nhipHien(fn, ms) {
    var skipped = false;
    var id = setInterval(function () {
      if (document.hidden) { skipped = true; return; }
      try { fn(); } catch (e) { log('nhipHien', e); }
    }, ms);
    function onVis() {
      if (!document.hidden && skipped) {
        skipped = false;
        try { fn(); } catch (e) { log('nhipHien', e); }
      }
    }
    document.addEventListener('visibilitychange', onVis);
    return function stop() { clearInterval(id); document.removeEventListener('visibilitychange', onVis); };
  }
  function ngaiDong() {
    return !!(window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches);
  }

  var marks = [];
  var flushed = false;
  var perf = {
    mark: function (label) { marks.push([label, Math.round(performance.now())]); },
    flush: function (reason) {
      if (flushed) return;
      flushed = true;
      var text = marks.map(function (m) { return m[1] + 'ms ' + m[0]; }).join('\n');
      var on = false;
      try { on = localStorage.getItem('juv_perf') === '1'; } catch (e) { on = false; }
      // Timing is for whoever asked for it; a user's console stays quiet.
      if (!on && !(JUV.devOrigin && location.origin === JUV.devOrigin)) return;
      try { console.log('[juv perf] ' + (reason || '') + '\n' + text); } catch (e) { /* no console */ }
      uiFetch('/api/debug/perf', { method: 'POST', body: text, keepalive: true }).catch(function () {});
    }
  };
  setTimeout(function () { perf.flush('8s'); }, 8000);
  window.addEventListener('pagehide', function () { perf.flush('pagehide'); });

  // ---------------------------------------------------------------- module host
  function createHost(deps) {
    deps = deps || {};
    return {
      version: JUV.version || '',
      get state() { return JUV.state; },
      slot: function (name) {
        var el = document.getElementById('slot-' + name);
        if (!el) throw new Error('slot không tồn tại: ' + name);
        return el;
      },
      api: apiWith(true),
      invoke: invoke,
      sidebar: deps.sidebar || JUV.sidebar || {
        isMobile: function () { return window.innerWidth < 760; },
        isCollapsed: function () { return false; },
        setCollapsed: function () {},
        toggle: function () {}
      },
      setURLState: deps.setURLState || function (state) {
        var u = new URL(location.href);
        Object.keys(state || {}).forEach(function (k) {
          if (state[k] === null || state[k] === undefined || state[k] === '') u.searchParams.delete(k);
          else u.searchParams.set(k, String(state[k]));
        });
        history.replaceState(history.state, '', u.pathname + u.search + u.hash);
      },
      urlState: deps.urlState || function () {
        var o = {};
        new URL(location.href).searchParams.forEach(function (v, k) { o[k] = v; });
        return o;
      },
      registerSettings: registerSettings,
      on: on,
      emit: emit,
      overlay: overlay,
      agentList: agentList,
      agentListVe: agentListVe,
      agentListQuenNho: agentListQuenNho,
      nhipHien: nhipHien,
      juv_tool: juv_tool,
      juv_tool_sync: juv_tool_sync,
      TOOL_PASS: TOOL_PASS,
      registerToolHandler: registerToolHandler,
      hasToolHandler: hasToolHandler,
      registerToolDefault: registerToolDefault
    };
  }

  // ---------------------------------------------------------------- files from frames
  window.addEventListener('message', function (e) {
    var d = e.data;
    if (!d || d.type !== 'juv:file' || e.origin !== location.origin) return;
    try { if (e.source) e.source.postMessage({ type: 'juv:file:ok', name: d.name }, location.origin); } catch (x) { /* frame gone */ }
    var blob = d.blob instanceof Blob ? d.blob : new Blob([d.blob || '']);
    var ev = new CustomEvent('juv:file', { cancelable: true, detail: { name: d.name, type: blob.type, data: blob } });
    if (window.dispatchEvent(ev)) {
      var a = document.createElement('a');
      a.href = URL.createObjectURL(blob);
      a.download = String(d.name || 'tep');
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(function () { URL.revokeObjectURL(a.href); }, 4000);
    }
  });

  Object.assign(JUV, {
    registerModule: registerModule,
    getModule: getModule,
    on: on,
    emit: emit,
    registerSettings: registerSettings,
    settingsSections: settingsSections,
    overlay: overlay,
    uiFetch: uiFetch,
    fetch: uiFetch,
    api: api,
    invoke: invoke,
    css: css,
    toast: toast,
    i18n: i18n,
    hopThoai: hopThoai,
    esc: esc,
    md: md,
    chep: chep,
    agentList: agentList,
    agentListVe: agentListVe,
    agentListQuenNho: agentListQuenNho,
    juv_tool: juv_tool,
    juv_tool_sync: juv_tool_sync,
    TOOL_PASS: TOOL_PASS,
    registerToolHandler: registerToolHandler,
    registerToolDefault: registerToolDefault,
    hasToolHandler: hasToolHandler,
    juvtool: juvtool,
    moTools: moTools,
    nhipHien: nhipHien,
    ngaiDong: ngaiDong,
    uiCallerHeaders: uiCallerHeaders,
    perf: perf,
    createHost: createHost,
    nonce: nonce,
    statusText: statusText
  });
  window.juvtool = juvtool;
  window.JUVMoTools = moTools;
  perf.mark('juv-host');
})();
