// The sidebar's frame: collapse on wide screens, slide-in on phones; the
// state follows the page address (?sb=0 collapsed).
(function () {
  'use strict';
  var JUV = window.JUV;
  function app() { return document.getElementById('juv-app'); }
  function isMobile() { return window.innerWidth < 760; }
  function isCollapsed() { var a = app(); return !!(a && a.classList.contains('sidebar-collapsed')); }
  function setCollapsed(on) {
    var a = app();
    if (!a) return;
    a.classList.toggle('sidebar-collapsed', !!on);
    var u = new URL(location.href);
    if (on && !isMobile()) u.searchParams.set('sb', '0'); else u.searchParams.delete('sb');
    history.replaceState(history.state, '', u.pathname + u.search + u.hash);
    JUV.emit('sidebar:change', { collapsed: !!on });
  }
  function toggle() { setCollapsed(!isCollapsed()); }
  function restore() {
    var sb = new URL(location.href).searchParams.get('sb');
    var a = app();
    if (a) a.classList.toggle('sidebar-collapsed', sb === '0' || isMobile());
  }
  JUV.sidebar = { isMobile: isMobile, isCollapsed: isCollapsed, setCollapsed: setCollapsed, toggle: toggle, restore: restore };
  document.addEventListener('click', function (e) {
    if (e.target.closest('[data-juv-sidebar-toggle]')) toggle();
  });
  restore();
})();
