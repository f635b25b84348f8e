// Usage events: screen names only, sent as page views when the makers'
// measurement id is set (JUV.gaId); without it nothing leaves the page.
(function () {
  'use strict';
  var last = {};
  var started = false;
  var MAP = {
    'view:show': function (d) { return 'view/' + ((d && (d.view || d.id)) || ''); },
    'terminal:open': function () { return 'terminal'; },
    'sidebar:show': function (d) { return 'sidebar/' + ((d && d.id) || ''); },
    'sidebar:change': function (d) { return 'sidebar/' + ((d && d.id) || ''); },
    'form:show': function () { return 'form'; },
    'settings:open': function (d) { return 'settings/' + ((d && d.tab) || ''); },
    'overlay': function () { return 'overlay'; }
  };

  function clean(name) {
    name = String(name || '').toLowerCase().replace(/\/+$/, '');
    return /^[a-z0-9][a-z0-9\/_-]{0,60}$/.test(name) ? name : 'khac';
  }

  function send(name) {
    try {
      name = clean(name);
      var now = Date.now();
      if (last[name] && now - last[name] < 2000) return;
      last[name] = now;
      var id = window.JUV && window.JUV.gaId;
      if (!id) return;
      if (!started) {
        started = true;
        window.dataLayer = window.dataLayer || [];
        window.gtag = function () { window.dataLayer.push(arguments); };
        window.gtag('js', new Date());
        window.gtag('config', id, { send_page_view: false, allow_google_signals: false,
                                    allow_ad_personalization_signals: false });
        var s = document.createElement('script');
        s.async = true;
        s.src = 'https://www.googletagmanager.com/gtag/js?id=' + encodeURIComponent(id);
        s.onerror = function () { /* analytics never affects the page */ };
        document.head.appendChild(s);
      }
      var params = { page_title: name, page_location: location.origin + '/' + name };
      if (window.JUV && window.JUV.accountId) params.user_id = String(window.JUV.accountId);
      window.gtag('event', 'page_view', params);
    } catch (e) { /* never fatal */ }
  }

  window.JUVGA = {
    view: send,
    onEvent: function (ev, data) {
      var f = MAP[ev];
      if (f) { try { send(f(data)); } catch (e) { /* ignore */ } }
    }
  };
})();
