// Page side of the bridge: defines window.__HOST__ before any page script runs. Calls and
// events cross to the bridge's own script world as DOM events carrying JSON text; only that
// world can reach the native side, and only in the top frame of our own pages.
(() => {
  'use strict';
  if (window.__HOST__) return;

  const CALL = 'tavrine-host:call';
  const REPLY = 'tavrine-host:reply';
  const EVENT = 'tavrine-host:event';

  const pending = new Map();
  let nextCall = 1;
  const handlers = new Map(); // event name -> Map(handler id -> function)
  let nextHandler = 1;

  const errorText = (e) => (typeof e === 'string' ? e : e && e.message ? String(e.message) : String(e));

  document.addEventListener(REPLY, (e) => {
    let reply;
    try {
      reply = JSON.parse(e.detail);
    } catch (_) {
      return;
    }
    const call = pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    if (reply.ok) call.resolve(reply.value === undefined ? null : reply.value);
    else call.reject(String(reply.error));
  });

  document.addEventListener(EVENT, (e) => {
    let name, payload;
    try {
      [name, payload] = JSON.parse(e.detail);
      payload = JSON.parse(payload);
    } catch (_) {
      return;
    }
    const forName = handlers.get(name);
    if (!forName) return;
    for (const [id, handler] of [...forName]) {
      try {
        handler({ event: name, id, payload });
      } catch (err) {
        console.error(err);
      }
    }
  });

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      let text;
      try {
        text = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (err) {
        reject(errorText(err));
        return;
      }
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      document.dispatchEvent(new CustomEvent(CALL, { detail: id + ':' + text }));
    });
  }

  function listen(event, handler) {
    // The handler is in place before this returns, so no event sent after the call is lost.
    const name = String(event);
    const id = nextHandler++;
    if (!handlers.has(name)) handlers.set(name, new Map());
    handlers.get(name).set(id, handler);
    const remove = () => {
      const forName = handlers.get(name);
      if (forName) forName.delete(id);
    };
    return invoke('plugin:event|listen', { event: name, handler: id }).then(
      () => remove,
      (err) => {
        remove();
        throw err;
      }
    );
  }

  class LogicalSize {
    constructor(width, height) {
      this.type = 'Logical';
      this.width = width;
      this.height = height;
    }
  }

  const currentWindow = Object.freeze({
    startDragging: () => invoke('plugin:window|start_dragging'),
    setSize: (size) => invoke('plugin:window|set_size', { value: { type: 'Logical', width: size.width, height: size.height } }),
    setFocus: () => invoke('plugin:window|set_focus'),
    center: () => invoke('plugin:window|center'),
  });

  // A primary press directly on an element marked data-host-drag-region (with no value)
  // drags the window; a double press toggles its maximised state.
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    const target = e.target;
    if (!(target instanceof Element) || target.getAttribute('data-host-drag-region') !== '') return;
    if (e.detail === 1) invoke('plugin:window|start_dragging').catch(() => {});
    else if (e.detail === 2) invoke('plugin:window|internal_toggle_maximize').catch(() => {});
  });

  Object.defineProperty(window, '__HOST__', {
    value: Object.freeze({
      ipc: Object.freeze({ invoke }),
      events: Object.freeze({ listen }),
      windowing: Object.freeze({ getCurrentWindow: () => currentWindow }),
      units: Object.freeze({ LogicalSize }),
      about: Object.freeze({ getVersion: () => invoke('plugin:app|version') }),
    }),
    enumerable: true,
  });
})();
