// A recording stand-in for the native bridge, installed before any page script runs.
// It answers commands from a table the test controls, keeps every call, and lets the
// test raise native events. With shellRefused it behaves like a window the access rules
// grant nothing: listen and the window functions reject.
// A response entry is {value}, {error} or {pending: true}; {sequence: [entries]} answers
// each call with the next entry (the last one repeats), and delayMs answers after that
// long on the page's clock.
export function installFakeHost({ label, config, responses, shellRefused }) {
  const calls = [];
  const listeners = new Map();
  const table = { cmd_get_config: { value: config }, ...responses };
  const waiting = new Map();
  let nextId = 1;

  const copy = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));
  const refusal = (what) => Promise.reject(`${what} not allowed on window '${label}'`);

  function answer(cmd, entry, resolve, reject) {
    if (entry && Object.prototype.hasOwnProperty.call(entry, 'error')) reject(entry.error);
    else resolve(copy(entry ? entry.value : null));
  }

  function next(cmd) {
    const entry = table[cmd];
    if (!entry || !Array.isArray(entry.sequence)) return entry;
    return entry.sequence.length > 1 ? entry.sequence.shift() : entry.sequence[0];
  }

  function invoke(cmd, args) {
    calls.push({ kind: 'invoke', cmd, args: copy(args) });
    const entry = next(cmd);
    return new Promise((resolve, reject) => {
      if (entry && entry.delayMs) {
        setTimeout(() => answer(cmd, entry, resolve, reject), entry.delayMs);
      } else if (entry && entry.pending) {
        if (!waiting.has(cmd)) waiting.set(cmd, []);
        waiting.get(cmd).push({ resolve, reject });
      } else {
        answer(cmd, entry, resolve, reject);
      }
    });
  }

  function listen(event, handler) {
    calls.push({ kind: 'listen', event });
    if (shellRefused) return refusal('events.listen');
    if (!listeners.has(event)) listeners.set(event, []);
    listeners.get(event).push(handler);
    return Promise.resolve(() => {});
  }

  function windowCall(fn) {
    return (...args) => {
      calls.push({ kind: 'window', fn, args: copy(args) });
      return shellRefused ? refusal(`window.${fn}`) : Promise.resolve(null);
    };
  }

  const handle = {
    startDragging: windowCall('startDragging'),
    setSize: windowCall('setSize'),
    setFocus: windowCall('setFocus'),
    center: windowCall('center'),
  };

  window.__HOST__ = {
    ipc: { invoke },
    events: { listen },
    windowing: { getCurrentWindow: () => handle },
    units: {
      LogicalSize: function LogicalSize(width, height) {
        this.width = width;
        this.height = height;
      },
    },
    about: {
      getVersion: () => (shellRefused ? refusal('about.getVersion') : Promise.resolve('0.7.10')),
    },
  };

  Object.defineProperty(window, '__hostTest', {
    enumerable: false,
    value: {
      calls,
      emit(event, payload) {
        for (const handler of listeners.get(event) ?? []) {
          handler({ event, id: nextId++, payload: copy(payload) });
        }
      },
      respond(cmd, entry) {
        table[cmd] = entry;
      },
      settle(cmd, entry) {
        const queue = waiting.get(cmd) ?? [];
        const first = queue.shift();
        if (!first) throw new Error(`no pending ${cmd}`);
        answer(cmd, entry, first.resolve, first.reject);
      },
    },
  });
}
