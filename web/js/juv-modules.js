// The loader that mounts the UI modules of add-ons. core first; the others
// together once the first paint is out of the way.
(function () {
  'use strict';
  var JUV = window.JUV;

  // UI that juv-suite already carries; their back ends still run.
  var IN_SUITE = ['zidori', 'pretty-prompt', 'prompt-saver', 'redraw-screen', 'agents-manager',
                  'remote-relay', 'screen-master', 'ram-manager', 'file-manager', 'update-banner',
                  'agent-chat'];

  var mounted = {};   // id -> { version, unmount }
  var loads = {};     // id@version -> promise
  var firstDone = false;
  var enabledSet = [];

  function scriptURL(rec) {
    return '/plugins/' + encodeURIComponent(rec.id) + '/ui/' + rec.ui_script +
      '?v=' + encodeURIComponent(rec.version || '') + '&rid=' + Date.now();
  }

  function load(rec) {
    // A module already on the page (the suite's own scripts) needs no load.
    if (JUV.getModule(rec.id)) return Promise.resolve();
    var key = rec.id + '@' + (rec.version || '');
    if (loads[key]) return loads[key];
    var url = scriptURL(rec);
    loads[key] = new Promise(function (resolve, reject) {
      var s = document.createElement('script');
      s.src = url;
      s.async = true;
      s.onload = function () { resolve(); };
      s.onerror = function () { delete loads[key]; reject(new Error('không tải được ' + url)); };
      document.head.appendChild(s);
    });
    return loads[key];
  }

  function unmount(id) {
    var m = mounted[id];
    if (!m) return;
    delete mounted[id];
    if (typeof m.unmount === 'function') {
      try { m.unmount(); } catch (e) { console.error('[juv] unmount ' + id, e); }
    }
  }

  function mount(rec, host) {
    var m = mounted[rec.id];
    if (m && m.version === (rec.version || '')) return Promise.resolve();
    return load(rec).then(function () {
      var mod = JUV.getModule(rec.id);
      if (!mod || typeof mod.mount !== 'function') {
        console.warn('[juv] module không có mount(): ' + rec.id);
        return;
      }
      unmount(rec.id);
      var un;
      try { un = mod.mount(host); } catch (e) { console.error('[juv] mount ' + rec.id, e); }
      return Promise.resolve(un).then(function (fn) {
        mounted[rec.id] = { version: rec.version || '', unmount: fn };
      });
    }).catch(function (e) { console.error('[juv] ' + (e && e.message), e); });
  }

  function whenIdle() {
    return new Promise(function (resolve) {
      var done = false;
      function go() { if (!done) { done = true; off(); resolve(); } }
      var off = JUV.on('terminal:open', go);
      requestAnimationFrame(function () { requestAnimationFrame(go); });
      setTimeout(go, 300);
    });
  }

  function sync(records, host) {
    var list = (records || []).filter(function (r) { return r && r.enabled !== false && r.ui_script; });
    enabledSet = list.map(function (r) { return r.id; });
    var hasSuite = enabledSet.indexOf('juv-suite') >= 0;
    if (hasSuite) list = list.filter(function (r) { return IN_SUITE.indexOf(r.id) < 0; });
    list.sort(function (a, b) { return (a.id === 'core' ? 0 : 1) - (b.id === 'core' ? 0 : 1); });
    var ids = list.map(function (r) { return r.id; });
    Object.keys(mounted).forEach(function (id) { if (ids.indexOf(id) < 0) unmount(id); });
    JUV.emit('plugins:loaded', { ids: enabledSet.slice() });

    var core = list.filter(function (r) { return r.id === 'core'; })[0];
    var others = list.filter(function (r) { return r.id !== 'core'; });
    return (core ? mount(core, host) : Promise.resolve()).then(function () {
      others.forEach(function (r) { if (!JUV.getModule(r.id)) load(r).catch(function () {}); });
      if (firstDone) return Promise.all(others.map(function (r) { return mount(r, host); }));
      return whenIdle().then(function () {
        return Promise.all(others.map(function (r) { return mount(r, host); }));
      }).then(function () {
        firstDone = true;
        JUV.emit('modules:ready', { count: others.length + (core ? 1 : 0) });
      });
    });
  }

  window.JUVModules = {
    sync: sync,
    mount: mount,
    unmount: unmount,
    enabled: function () { return enabledSet.slice(); }
  };
})();
