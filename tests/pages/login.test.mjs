// The login page: its texts in the configured language, the status line of a sign-in, and
// a window that the shell grants no event listening or window control.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, openPage, fixture } from './support/harness.mjs';

let suite;
before(async () => {
  suite = await startSuite();
});
after(() => suite.close());

const RED = 'rgba(248, 113, 113, 0.8)';
const DIM = 'rgba(255, 255, 255, 0.3)';

function openLogin(options = {}) {
  return openPage(suite, { page: 'login.html', label: 'login', shellRefused: true, ...options });
}

const texts = (p) => p.eval(() => ({
  title: document.title,
  heading: document.querySelector('#subtitle').previousElementSibling.textContent,
  subtitle: document.getElementById('subtitle').textContent,
  button: document.getElementById('login-btn').textContent,
  status: document.getElementById('status').textContent,
  colour: getComputedStyle(document.getElementById('status')).color,
  lang: document.documentElement.lang,
}));

async function press(p) {
  await p.page.click('#login-btn');
}

describe('login page', () => {
  it('shows its texts in the configured language', async () => {
    const CASES = [
      {
        language: 'en',
        overlay: {},
        want: {
          subtitle: 'voice-to-text',
          button: 'Log in',
          opening: 'Opening browser...',
          done: 'Complete login in your browser.',
        },
      },
      {
        language: 'de',
        overlay: { 'locales/de.json': fixture('locales/de.json') },
        want: {
          subtitle: 'Sprache zu Text',
          button: 'Anmelden',
          opening: 'Browser wird geöffnet …',
          done: 'Schließe die Anmeldung im Browser ab.',
        },
      },
    ];
    for (const c of CASES) {
      const p = await openLogin({ language: c.language, overlay: c.overlay, responses: { cmd_login: { pending: true } } });
      try {
        const before = await texts(p);
        assert.equal(before.title, 'tavrine');
        assert.equal(before.heading, 'tavrine', 'the heading is never translated');
        assert.equal(before.lang, c.language);
        assert.equal(before.subtitle, c.want.subtitle, c.language);
        assert.equal(before.button, c.want.button, c.language);
        assert.equal(before.status, '');
        await press(p);
        assert.equal((await texts(p)).status, c.want.opening, c.language);
        await p.settle('cmd_login', { value: null });
        await p.waitFor((want) => document.getElementById('status').textContent === want, c.want.done, 'completion prompt');
      } finally {
        await p.close();
      }
    }
  });

  it('shows a failed sign-in as a red error line', async () => {
    const CASES = [
      { error: 'server_url not configured', want: 'Error: server_url not configured' },
      { error: 'failed to generate a login nonce', want: 'Error: failed to generate a login nonce' },
      { error: 'err:error.network', want: 'Error: Network error. Check your connection and try again.' },
      { error: 'err:error.server_error|<b>502</b>', want: 'Error: Server error (<b>502</b>)' },
    ];
    for (const c of CASES) {
      const p = await openLogin({ responses: { cmd_login: { error: c.error } } });
      try {
        await press(p);
        await p.waitFor((want) => document.getElementById('status').textContent === want, c.want, c.want);
        const shown = await texts(p);
        assert.equal(shown.colour, RED, c.error);
        assert.equal(await p.eval(() => document.getElementById('status').children.length), 0);
      } finally {
        await p.close();
      }
    }
  });

  it('starts a new sign-in on every press, also after a failure', async () => {
    const p = await openLogin({ responses: { cmd_login: { pending: true } } });
    try {
      const status = async () => {
        const t = await texts(p);
        return [t.status, t.colour];
      };
      await press(p);
      assert.deepEqual(await status(), ['Opening browser...', DIM]);
      await p.settle('cmd_login', { error: 'server_url not configured' });
      await p.waitFor(() => document.getElementById('status').textContent.startsWith('Error'), null, 'error line');
      assert.deepEqual(await status(), ['Error: server_url not configured', RED]);

      await press(p);
      assert.deepEqual(await status(), ['Opening browser...', DIM], 'the second press starts over');
      assert.equal(await p.eval(() => document.getElementById('login-btn').disabled), false);
      await p.settle('cmd_login', { value: null });
      await p.waitFor(() => document.getElementById('status').textContent.startsWith('Complete'), null, 'prompt');
      assert.deepEqual(await status(), ['Complete login in your browser.', DIM]);

      await press(p);
      await p.settle('cmd_login', { value: null });
      const logins = (await p.invoked()).filter((cmd) => cmd === 'cmd_login');
      assert.equal(logins.length, 3);
      assert.deepEqual((await p.calls()).filter((c) => c.kind === 'invoke' && c.cmd === 'cmd_login').map((c) => c.args), [null, null, null]);
    } finally {
      await p.close();
    }
  });

  it('keeps working in a window that may not listen or drag', async () => {
    const p = await openLogin();
    try {
      const calls = await p.calls();
      assert.deepEqual(calls.filter((c) => c.kind === 'listen').map((c) => c.event), ['auth-login-success']);
      // The refused subscription never delivers: a success event changes nothing.
      await p.emit('auth-login-success', { email: 'a@example.com', plan: 'free' });
      assert.equal((await texts(p)).status, '');
      assert.equal(await p.eval(() => document.body.hasAttribute('data-host-drag-region')), true);
      await press(p);
      await p.waitFor(() => document.getElementById('status').textContent.startsWith('Complete'), null, 'prompt');
      assert.deepEqual((await p.calls()).filter((c) => c.kind === 'window'), []);
      // The refusal surfaces only as an unhandled rejection.
      assert.deepEqual(p.errors.map((e) => /events\.listen not allowed/.test(e)), [true], JSON.stringify(p.errors));
    } finally {
      await p.close();
    }
  });

  it('draws the microphone icon', async () => {
    const p = await openLogin();
    try {
      const icon = await p.eval(() => {
        const svg = document.querySelector('svg.lucide-mic');
        if (!svg) return null;
        const box = svg.getBoundingClientRect();
        return {
          classes: svg.getAttribute('class'),
          size: [Math.round(box.width), Math.round(box.height)],
          colour: getComputedStyle(svg).color,
          placeholders: document.querySelectorAll('[data-lucide]:not(svg)').length,
        };
      });
      assert.ok(icon, 'no icon drawn');
      assert.match(icon.classes, /^lucide lucide-mic/);
      assert.deepEqual(icon.size, [70, 70]);
      assert.equal(icon.colour, 'rgb(94, 106, 210)');
      assert.equal(icon.placeholders, 0);
    } finally {
      await p.close();
    }
  });
});
