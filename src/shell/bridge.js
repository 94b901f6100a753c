// The page's only way to the host, injected at document start into the program's own pages.
// The host calls this function with the shared names table and the run's token; the token stays
// in this closure and travels only in requests to the host's own origin.
(names, token) => {
  'use strict';
  if (location.protocol !== 'kindrell:' || location.host !== 'localhost') return;
  if (Object.prototype.hasOwnProperty.call(window, names.global)) return;

  const callbacks = new Map();
  let nextCallback = 1;

  const invoke = async (command, args = {}) => {
    const response = await fetch('/__ipc/' + encodeURIComponent(command), {
      method: 'POST',
      headers: { 'Content-Type': 'text/plain;charset=UTF-8' },
      body: JSON.stringify({ token, args: args ?? {} }),
      cache: 'no-store',
    });
    const text = await response.text();
    const value = text === '' ? null : JSON.parse(text);
    if (!response.ok) throw value;
    return value;
  };

  // Keeps a function the host may call back later (event listeners); answers its id.
  const transformCallback = (callback, once = false) => {
    const id = nextCallback++;
    callbacks.set(id, (record) => {
      if (once) callbacks.delete(id);
      return callback(record);
    });
    return id;
  };

  const unregisterCallback = (id) => callbacks.delete(id);

  // Called by the host with one JSON text: {event, id, payload, handlers}, and for a payload
  // with a long text (a connection's read) that text beside it, to be the payload's `data`: in
  // the JSON it was parsed and copied once more. A listener that handles its event later answers
  // a promise: the host's call then ends when it has settled (the host holds what it sent until
  // then).
  const dispatch = (message, data) => {
    const { event, id, payload, handlers } = JSON.parse(message);
    if (typeof data === 'string' && payload !== null && typeof payload === 'object') payload.data = data;
    const later = [];
    for (const handler of handlers) {
      const callback = callbacks.get(handler);
      if (!callback) continue;
      try {
        const answer = callback({ event, id, payload });
        if (answer && typeof answer.then === 'function') later.push(answer);
      } catch (error) {
        console.error(error);
      }
    }
    if (later.length > 0) return Promise.allSettled(later).then(() => null);
  };

  Object.defineProperty(window, names.global, {
    value: Object.freeze({ invoke, transformCallback, unregisterCallback, dispatch }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
}
