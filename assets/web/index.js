// The least page that uses the web bridge: it shows the program's name and
// asks the desktop to show the main window. The window is hidden until then,
// and hidden pages get no animation frames, so the call is made at once.
(() => {
  'use strict';
  const status = document.getElementById('status');
  const bridge = window.__TOVALO__;
  if (!bridge) {
    status.textContent = 'The desktop bridge is not available.';
    return;
  }
  // Before an exit or restart the desktop waits for the page to save its
  // session; this page keeps none, so it answers at once that all is saved.
  // Listening before the first call means no request can come unheard.
  bridge.listen('app-will-close', ({ payload }) => {
    const requestId = payload && typeof payload.requestId === 'string' ? payload.requestId : null;
    if (requestId === null) return;
    bridge.emit('app-close-session-save-acknowledged', { requestId, saved: true }).catch(() => {});
  });
  bridge.invoke('reveal_main_window_command').then(
    () => { status.textContent = 'Ready.'; },
    (error) => { status.textContent = 'Could not show the window: ' + JSON.stringify(error); },
  );
})();
