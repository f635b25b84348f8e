// Mentions: "@" followed by a file name in the prompt box of a conversation.
// The terminal views take keys directly, so there is nothing to complete
// until a prompt box is shown.
(function () {
  'use strict';
  window.JUVMention = { attach: function () { return function () {}; } };
})();
