// The page's host object. Requests that go through it carry the UI nonce
// the server wrote into the page, which is how the host tells its own UI
// apart from any other page in the browser.
(function () {
  'use strict';

  function nonce() {
    var n = window.__JUV_UI_NONCE__;
    return typeof n === 'string' && n !== '' ? n : '';
  }

  function uiCallerHeaders() {
    var n = nonce();
    return n ? { 'X-JUV-Caller': n } : {};
  }

  // fetch with the caller header added; the caller's own headers are kept.
  function uiFetch(url, opts) {
    var o = Object.assign({}, opts || {});
    var headers = new Headers(o.headers || {});
    var n = nonce();
    if (n) headers.set('X-JUV-Caller', n);
    o.headers = headers;
    return window.fetch(url, o);
  }

  var JUV = window.JUV || {};
  JUV.uiCallerHeaders = uiCallerHeaders;
  JUV.uiFetch = uiFetch;
  JUV.fetch = uiFetch;
  window.JUV = JUV;

  function setStatus(text, failed) {
    var el = document.getElementById('juv-status');
    if (!el) return;
    el.textContent = text;
    el.classList.toggle('is-error', !!failed);
  }

  function ping() {
    uiFetch('/api/ping', { cache: 'no-store' })
      .then(function (res) {
        if (!res.ok) throw new Error('HTTP ' + res.status);
        return res.json();
      })
      .then(function (body) {
        if (!body || body.juv !== true) throw new Error('không phải JUV');
        JUV.version = String(body.version || '');
        setStatus('Đang chạy · phiên bản ' + JUV.version, false);
      })
      .catch(function () {
        setStatus('Mất kết nối tới JUV', true);
      });
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', ping);
  } else {
    ping();
  }
})();
