// The page's side of the web bridge (docs/web-bridge.md): window.__TOVALO__.
// Injected by the shell at document start, in the top-level frame of the
// application's own pages only. It talks to the privileged half of the bridge
// (isolated_world.js) through window.postMessage on its own window; that half
// accepts only messages whose source is this very window, so frames of other
// origins cannot pretend to be the page.
(() => {
  'use strict';
  if (window.__TOVALO__) return;

  const TAG = '__tovaloBridge';
  const pending = new Map();
  let nextRequestId = 1;
  const listeners = new Map();
  let nextListenerId = 1;

  function request(kind, fields) {
    return new Promise((resolve, reject) => {
      const id = nextRequestId++;
      pending.set(id, { resolve, reject });
      // "/" targets this window's own origin, whatever the scheme.
      window.postMessage(Object.assign({ [TAG]: 'request', id, kind }, fields), '/');
    });
  }

  window.addEventListener('message', (event) => {
    if (event.source !== window) return;
    const data = event.data;
    if (!data || data[TAG] !== 'reply') return;
    const entry = pending.get(data.id);
    if (!entry) return;
    pending.delete(data.id);
    let answer;
    try {
      answer = JSON.parse(data.answer);
    } catch (error) {
      entry.reject('The desktop answered with malformed JSON.');
      return;
    }
    if (answer.ok) entry.resolve(answer.value);
    else entry.reject(answer.error);
  });

  function isBytes(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  }

  function invoke(command, args, options) {
    if (typeof command !== 'string' || command === '') {
      return Promise.reject('invoke needs a command name.');
    }
    const headers = [];
    const given = (options && options.headers) || {};
    for (const name of Object.keys(given)) headers.push([String(name), String(given[name])]);
    if (isBytes(args)) return request('invoke', { command, raw: args, headers });
    return request('invoke', { command, args: args === undefined ? {} : args, headers });
  }

  function listen(eventName, handler) {
    if (typeof handler !== 'function') throw new TypeError('listen needs a handler function.');
    const id = nextListenerId++;
    listeners.set(id, { event: String(eventName), handler });
    return id;
  }

  function unlisten(id) {
    return listeners.delete(id);
  }

  function emit(eventName, payload) {
    return request('emit', { event: String(eventName), payload: payload === undefined ? null : payload });
  }

  function createWindow(label, options) {
    const o = options || {};
    return request('window.create', {
      label: String(label),
      url: o.url === undefined ? 'index.html' : String(o.url),
      title: o.title === undefined ? null : String(o.title),
      width: o.width === undefined ? null : Number(o.width),
      height: o.height === undefined ? null : Number(o.height),
    });
  }

  // Called by the desktop with the event name and the payload as JSON text,
  // both passed as function arguments (never as script source).
  function dispatchEvent(eventName, payloadJson) {
    let payload;
    try {
      payload = JSON.parse(payloadJson);
    } catch (error) {
      return false;
    }
    for (const entry of Array.from(listeners.values())) {
      if (entry.event !== eventName) continue;
      try {
        entry.handler({ event: eventName, payload });
      } catch (error) {
        console.error(error);
      }
    }
    return true;
  }

  const api = Object.freeze({
    invoke,
    listen,
    unlisten,
    emit,
    window: Object.freeze({ create: createWindow }),
  });
  Object.defineProperty(window, '__TOVALO__', { value: api, writable: false, configurable: false });
  Object.defineProperty(window, '__TOVALO_INTERNAL__', {
    value: Object.freeze({ dispatchEvent }),
    writable: false,
    configurable: false,
  });
})();
