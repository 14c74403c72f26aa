// The bridge's own script world, present only in the top frame of our own pages: carries
// calls from the page to the native side and answers and events back.
(() => {
  'use strict';
  const channel = window.webkit.messageHandlers.tavrine;
  const CALL = 'tavrine-host:call';
  const REPLY = 'tavrine-host:reply';
  const EVENT = 'tavrine-host:event';

  const answer = (id, envelope) => {
    let reply;
    try {
      reply = JSON.parse(envelope);
    } catch (_) {
      reply = { ok: false, error: 'malformed answer' };
    }
    reply.id = id;
    document.dispatchEvent(new CustomEvent(REPLY, { detail: JSON.stringify(reply) }));
  };

  document.addEventListener(CALL, (e) => {
    const detail = typeof e.detail === 'string' ? e.detail : '';
    const colon = detail.indexOf(':');
    const id = Number(detail.slice(0, colon));
    if (colon < 1 || !Number.isInteger(id)) return;
    channel.postMessage(detail.slice(colon + 1)).then(
      (envelope) => answer(id, envelope),
      (err) => answer(id, JSON.stringify({ ok: false, error: String(err && err.message ? err.message : err) }))
    );
  });

  // Called by the native side with the event name and its JSON payload text as arguments.
  globalThis.__tavrineDeliver = (name, payload) => {
    document.dispatchEvent(new CustomEvent(EVENT, { detail: JSON.stringify([name, payload]) }));
  };
})();
