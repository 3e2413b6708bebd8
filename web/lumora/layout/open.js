// The layout object window.tessel: handlers, data bindings, value and time
// formats, and the "lu-" custom elements of every layout. A classic script, so a
// layout that includes it can register handlers while it loads. All state lives
// in this closure; a second copy in the same page does nothing.
(function () {
  'use strict';
  if (window.tessel && typeof window.tessel._attach === 'function') return;

