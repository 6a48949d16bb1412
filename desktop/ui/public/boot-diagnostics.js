// Runs before the application bundle so that a page that never mounts still explains why.
(function () {
  'use strict';
  var WATCHDOG_MS = 12000;

  function rootElement() {
    return document.getElementById('root');
  }

  function showBootError(message) {
    var root = rootElement();
    if (!root) return;
    while (root.firstChild) root.removeChild(root.firstChild);
    var boot = document.createElement('div');
    boot.className = 'tolkaris-boot';
    boot.setAttribute('data-tolkaris-boot', 'true');
    boot.setAttribute('data-tolkaris-boot-error', 'true');
    boot.setAttribute('role', 'alert');
    boot.appendChild(document.createTextNode('Tolkaris could not start.'));
    boot.appendChild(document.createElement('br'));
    boot.appendChild(document.createTextNode(String(message)));
    root.appendChild(boot);
  }

  function messageOfErrorEvent(event) {
    var target = event && event.target;
    if (target && target !== window && target.tagName) {
      var source = target.src || target.href || '';
      return 'Failed to load ' + String(target.tagName).toLowerCase() + ': ' + source;
    }
    if (event && event.error && event.error.message) return event.error.message;
    if (event && event.message) return event.message;
    return 'An unknown script error occurred';
  }

  function messageOfRejection(event) {
    var reason = event ? event.reason : undefined;
    if (reason && reason.message) return reason.message;
    if (reason !== undefined && reason !== null && String(reason)) return String(reason);
    return 'Unhandled promise rejection';
  }

  // Only a script or a style sheet that fails to load stops the interface; a missing image or
  // sound is the concern of the component that shows it.
  function isResourceError(event) {
    var target = event && event.target;
    return !!(target && target !== window && target.tagName);
  }

  function isBootResource(target) {
    var tag = String(target.tagName).toLowerCase();
    if (tag === 'script') return true;
    return tag === 'link' && /(^|\s)stylesheet(\s|$)/i.test(String(target.rel || ''));
  }

  // Capture phase so failed <script>/<link> loads, which do not bubble, are seen too.
  window.addEventListener('error', function (event) {
    if (isResourceError(event) && !isBootResource(event.target)) return;
    showBootError(messageOfErrorEvent(event));
  }, true);

  window.addEventListener('unhandledrejection', function (event) {
    showBootError(messageOfRejection(event));
  });

  window.setTimeout(function () {
    if (document.documentElement.dataset.tolkarisMounted === 'true') return;
    var root = rootElement();
    if (!root || !root.querySelector('[data-tolkaris-boot]')) return;
    showBootError('Frontend bundle did not finish loading. Check packaged asset paths and WebView logs.');
  }, WATCHDOG_MS);
})();
