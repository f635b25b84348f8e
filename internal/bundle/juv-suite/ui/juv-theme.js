// The page theme: dark by default, light on request; kept in the browser.
(function () {
  'use strict';
  var KEY = 'juv.theme';
  function get() { try { return localStorage.getItem(KEY) || 'dark'; } catch (e) { return 'dark'; } }
  function apply(t) {
    t = t || get();
    document.documentElement.setAttribute('data-theme', t === 'light' ? 'light' : 'dark');
  }
  function set(t) { try { localStorage.setItem(KEY, t); } catch (e) { /* private mode */ } apply(t); }
  window.JUVTheme = { apply: apply, set: set, get: get };
  if (window.JUV && window.JUV.registerSettings) {
    window.JUV.registerSettings('theme', {
      title: 'Giao diện', order: 10,
      sectionHtml: function () {
        var t = get();
        return '<div class="form"><label>Chủ đề<select name="theme"><option value="dark"' + (t === 'dark' ? ' selected' : '') +
          '>Tối</option><option value="light"' + (t === 'light' ? ' selected' : '') + '>Sáng</option></select></label></div>';
      },
      bind: function (el) { el.querySelector('select[name=theme]').addEventListener('change', function (e) { set(e.target.value); }); }
    });
  }
})();
