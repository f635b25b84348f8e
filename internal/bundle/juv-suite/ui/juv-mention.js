// Mentions: "@" followed by a file name in the prompt box of a conversation.
// Completing them is not in this build: attach hands back a detach that
// does nothing, so callers need no check.
(function () {
  'use strict';
  window.JUVMention = { attach: function () { return function () {}; } };
})();
