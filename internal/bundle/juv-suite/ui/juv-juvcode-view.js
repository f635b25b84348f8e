// The code view of a conversation's files is not offered yet; the terminal
// views cover every session.
(function () {
  'use strict';
  window.JUVCodeView = { available: false };
})();
