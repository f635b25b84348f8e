// Page translations. One locale is offered (Vietnamese); an old stored
// choice of English is moved to Vietnamese once.
(function () {
  'use strict';

  var TABLE = {
    vi: {
      login_button: 'Đăng nhập',
      login_lead: 'Nơi làm việc cùng các agent lập trình, ngay trên máy của bạn.',
      login_wait: 'Sau khi đăng nhập trên trình duyệt, trang này tự mở tiếp.',
      login_opening: 'Đang mở trang đăng nhập…',
      login_waiting: 'Đang chờ bạn đăng nhập trên trình duyệt…',
      login_failed: 'Đăng nhập không thành công — thử lại.',
      login_auth_state: 'Phiên đăng nhập đã hết hạn hoặc không khớp — bấm Đăng nhập để thử lại.',
      sandbox_login: 'Hoặc vào bằng hồ sơ thử:',
      update_required: 'Cần cập nhật JUV lên bản mới để tiếp tục.',
      update_now: 'Cập nhật ngay',
      update_running: 'Đang cập nhật…',
      settings: 'Cài đặt',
      module_settings: 'Cài đặt module',
      agent_setup: 'Cài đặt agent',
      admin_report: 'Báo cáo',
      admin_market: 'Quản lý chợ addon',
      logout: 'Đăng xuất',
      sidebar_toggle: 'Thu gọn thanh bên',
      sidebar_open: 'Mở thanh bên',
      session_revoked: 'Phiên đăng nhập đã bị thu hồi',
      overlay_hint: 'Bấm ✕ hoặc Esc để đóng'
    }
  };
  var LOCALES = ['vi'];
  var listeners = [];
  var locale = 'vi';

  function store(k, v) { try { localStorage.setItem(k, v); } catch (e) { /* private mode */ } }
  function load(k) { try { return localStorage.getItem(k); } catch (e) { return null; } }

  (function initLocale() {
    var saved = load('juv_lang');
    if (load('juv_lang_forced_vi_v1') !== '1') {
      saved = 'vi';
      store('juv_lang', 'vi');
      store('juv_lang_forced_vi_v1', '1');
    }
    if (saved === 'en' || LOCALES.indexOf(saved) < 0) saved = 'vi';
    locale = saved;
  })();

  function fill(text, params) {
    if (!params) return text;
    Object.keys(params).forEach(function (k) {
      text = text.replace('{' + k + '}', String(params[k]));
    });
    return text;
  }

  function t(key, params) {
    var own = TABLE[locale] || {};
    var text = Object.prototype.hasOwnProperty.call(own, key) ? own[key]
      : Object.prototype.hasOwnProperty.call(TABLE.vi, key) ? TABLE.vi[key] : key;
    return fill(String(text), params);
  }

  function apply(root) {
    root = root || document;
    root.querySelectorAll('[data-i18n]').forEach(function (el) {
      el.textContent = t(el.getAttribute('data-i18n'));
    });
    root.querySelectorAll('[data-i18n-title]').forEach(function (el) {
      el.title = t(el.getAttribute('data-i18n-title'));
    });
  }

  function setLocale(l) {
    if (l === 'en' || LOCALES.indexOf(l) < 0) l = 'vi';
    locale = l;
    store('juv_lang', l);
    document.documentElement.lang = l;
    listeners.slice().forEach(function (fn) {
      try { fn(l); } catch (e) { console.error('[i18n]', e); }
    });
    if (window.JUV && typeof window.JUV.emit === 'function') window.JUV.emit('i18n:change', { locale: l });
    apply();
  }

  window.JUVI18n = {
    t: t,
    setLocale: setLocale,
    getLocale: function () { return locale; },
    onChange: function (fn) {
      listeners.push(fn);
      return function () { listeners = listeners.filter(function (x) { return x !== fn; }); };
    },
    locales: LOCALES.slice(),
    apply: apply,
    // Modules add their own keys here.
    extend: function (loc, table) { TABLE[loc] = Object.assign(TABLE[loc] || {}, table); }
  };
  document.documentElement.lang = locale;
})();
