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

  // A shell service by name ("dialog|open"); the desktop checks it against
  // what this window may use.
  function service(name, args) {
    if (typeof name !== 'string' || name === '') return Promise.reject('service needs a service name.');
    return request('service', { service: name, args: args === undefined ? {} : args });
  }

  function toBase64(bytes) {
    let binary = '';
    const chunk = 0x8000;
    for (let i = 0; i < bytes.length; i += chunk) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + chunk));
    }
    return btoa(binary);
  }

  function fromBase64(text) {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  async function bodyBytes(body) {
    if (body === undefined || body === null) return null;
    if (typeof body === 'string') return new TextEncoder().encode(body);
    if (body instanceof ArrayBuffer) return new Uint8Array(body);
    if (ArrayBuffer.isView(body)) return new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
    if (body instanceof Blob) return new Uint8Array(await body.arrayBuffer());
    if (body instanceof URLSearchParams) return new TextEncoder().encode(body.toString());
    throw new TypeError('Unsupported request body.');
  }

  // fetch() through the desktop, for the product servers only; the answer is
  // a Response whose body streams from the desktop piece by piece.
  async function httpFetch(input, init) {
    const options = init || {};
    const url = input instanceof Request ? input.url : String(input);
    const method = String(options.method || (input instanceof Request ? input.method : 'GET')).toUpperCase();
    const headers = [];
    new Headers(options.headers || (input instanceof Request ? input.headers : undefined))
      .forEach((value, name) => headers.push([name, value]));
    if (typeof options.body === 'string' && !headers.some(([name]) => name === 'content-type')) {
      headers.push(['content-type', 'text/plain;charset=UTF-8']);
    }
    const bytes = await bodyBytes(options.body);
    const signal = options.signal;
    if (signal && signal.aborted) throw new DOMException('The request was aborted.', 'AbortError');
    const args = { method, url, headers, body: bytes ? toBase64(bytes) : null };
    if (options.timeoutMs !== undefined) args.timeoutMs = Number(options.timeoutMs);
    const rid = await service('http|fetch', args);
    const abort = () => { service('http|fetch-cancel', { rid }).catch(() => {}); };
    if (signal) signal.addEventListener('abort', abort, { once: true });
    let head;
    try {
      head = await service('http|fetch-send', { rid });
    } catch (error) {
      if (signal && signal.aborted) throw new DOMException('The request was aborted.', 'AbortError');
      throw new TypeError(String(error));
    }
    const body = new ReadableStream({
      async pull(controller) {
        try {
          const piece = await service('http|fetch-read-body', { rid });
          if (piece === null) {
            controller.close();
            if (signal) signal.removeEventListener('abort', abort);
          } else {
            controller.enqueue(fromBase64(piece));
          }
        } catch (error) {
          controller.error(signal && signal.aborted
            ? new DOMException('The request was aborted.', 'AbortError')
            : new TypeError(String(error)));
        }
      },
      cancel() {
        return service('http|fetch-cancel-body', { rid }).catch(() => {});
      },
    });
    const nullBody = [101, 103, 204, 205, 304].includes(head.status);
    if (nullBody) service('http|fetch-cancel-body', { rid }).catch(() => {});
    const response = new Response(nullBody ? null : body, {
      status: head.status,
      statusText: head.statusText,
      headers: head.headers,
    });
    Object.defineProperty(response, 'url', { value: head.url });
    return response;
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
    service,
    app: Object.freeze({
      getName: () => service('app|name'),
      getVersion: () => service('app|version'),
    }),
    os: Object.freeze({ platform: () => service('os|platform') }),
    notification: Object.freeze({ isPermissionGranted: () => service('notification|is-permission-granted') }),
    dialog: Object.freeze({ open: (options) => service('dialog|open', options || {}) }),
    opener: Object.freeze({ openUrl: (url) => service('opener|open-url', { url: String(url) }) }),
    http: Object.freeze({ fetch: httpFetch }),
    // The asset: URL under which a file of the media previews is shown.
    convertFileSrc: (path) => 'asset://localhost/' + encodeURIComponent(String(path)),
    window: Object.freeze({
      create: createWindow,
      isFocused: () => service('window|is-focused'),
      isMinimized: () => service('window|is-minimized'),
      isVisible: () => service('window|is-visible'),
      startDragging: () => service('window|start-dragging'),
    }),
  });
  Object.defineProperty(window, '__TOVALO__', { value: api, writable: false, configurable: false });
  Object.defineProperty(window, '__TOVALO_INTERNAL__', {
    value: Object.freeze({ dispatchEvent }),
    writable: false,
    configurable: false,
  });
})();
