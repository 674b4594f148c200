// The privileged half of the web bridge. It runs in a script world of its own
// that no page script can reach, and the shell injects it only into the
// top-level frame of the application's own pages; only this world holds the
// message handler. It forwards requests that the top-level page posted to
// itself and hands the desktop's answers back the same way.
(() => {
  'use strict';
  const TAG = '__tovaloBridge';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.tovaloIpc;
  if (!channel) return;

  function reply(id, answer) {
    window.postMessage({ [TAG]: 'reply', id, answer }, '/');
  }

  function base64(value) {
    const bytes = value instanceof ArrayBuffer
      ? new Uint8Array(value)
      : new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    let binary = '';
    const chunk = 0x8000;
    for (let i = 0; i < bytes.length; i += chunk) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + chunk));
    }
    return btoa(binary);
  }

  function encode(data) {
    const message = { kind: data.kind };
    if (data.kind === 'invoke') {
      message.command = data.command;
      message.headers = data.headers;
      if (data.raw !== undefined) message.raw = base64(data.raw);
      else message.args = data.args;
    } else if (data.kind === 'emit') {
      message.event = data.event;
      message.payload = data.payload;
    } else if (data.kind === 'window.create') {
      message.label = data.label;
      message.url = data.url;
      message.title = data.title;
      message.width = data.width;
      message.height = data.height;
    } else if (data.kind === 'service') {
      message.service = data.service;
      message.args = data.args;
    } else {
      throw new Error('Unknown bridge request.');
    }
    return JSON.stringify(message);
  }

  window.addEventListener('message', (event) => {
    // Only the top-level page itself: a frame's postMessage has that frame as its source.
    if (event.source !== window || event.origin !== window.location.origin) return;
    const data = event.data;
    if (!data || data[TAG] !== 'request' || typeof data.id !== 'number') return;
    let text;
    try {
      text = encode(data);
    } catch (error) {
      reply(data.id, JSON.stringify({ ok: false, error: String(error && error.message || error) }));
      return;
    }
    channel.postMessage(text).then(
      (answer) => reply(data.id, String(answer)),
      (error) => reply(data.id, JSON.stringify({ ok: false, error: String(error && error.message || error) })),
    );
  });
})();
