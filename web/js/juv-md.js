// A small, safe markdown renderer: everything is escaped first, then a few
// inline and block forms become tags. Links keep only http(s) and relative
// targets.
(function () {
  'use strict';

  function esc(s) {
    return String(s == null ? '' : s).replace(/[&<>"']/g, function (c) {
      return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
    });
  }

  function inline(s) {
    s = s.replace(/`([^`]+)`/g, '<code>$1</code>');
    s = s.replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>');
    s = s.replace(/(^|[^*])\*([^*]+)\*/g, '$1<em>$2</em>');
    s = s.replace(/\[([^\]]+)\]\(([^)\s]+)\)/g, function (m, text, url) {
      var u = url.replace(/&amp;/g, '&');
      if (!/^(https?:\/\/|\/(?!\/)|#)/i.test(u)) return text;
      return '<a href="' + esc(u) + '" target="_blank" rel="noopener noreferrer">' + text + '</a>';
    });
    return s;
  }

  function render(text, opts) {
    opts = opts || {};
    var lines = esc(text).split('\n');
    var out = [], list = null, code = null;
    function closeList() { if (list) { out.push('</' + list + '>'); list = null; } }
    lines.forEach(function (line) {
      if (/^```/.test(line)) {
        if (code) { out.push('<pre><code>' + code.join('\n') + '</code></pre>'); code = null; }
        else { closeList(); code = []; }
        return;
      }
      if (code) { code.push(line); return; }
      var m;
      if ((m = /^(#{1,4})\s+(.*)$/.exec(line))) {
        closeList();
        var n = m[1].length + (opts.headingBase || 2) - 1;
        out.push('<h' + n + '>' + inline(m[2]) + '</h' + n + '>');
      } else if ((m = /^\s*[-*]\s+(.*)$/.exec(line))) {
        if (list !== 'ul') { closeList(); out.push('<ul>'); list = 'ul'; }
        out.push('<li>' + inline(m[1]) + '</li>');
      } else if ((m = /^\s*\d+[.)]\s+(.*)$/.exec(line))) {
        if (list !== 'ol') { closeList(); out.push('<ol>'); list = 'ol'; }
        out.push('<li>' + inline(m[1]) + '</li>');
      } else if (line.trim() === '') {
        closeList();
      } else {
        closeList();
        out.push('<p>' + inline(line) + '</p>');
      }
    });
    if (code) out.push('<pre><code>' + code.join('\n') + '</code></pre>');
    closeList();
    return out.join('');
  }

  window.JUVMd = { render: render, esc: esc };
})();
