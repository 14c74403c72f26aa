// The dashboard's account state and Account page: the checking spinner with its backoff,
// the plan badge, usage, the three requests the page sends to the service itself, sign-in
// from the overlay, sign-out, session expiry and account deletion.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite } from './support/harness.mjs';
import { startService } from './support/service.mjs';
import { openDashboard, dashboardConfig, SIGNED_IN, shown, text, windowCalls } from './support/dashboard.mjs';

let suite;
before(async () => {
  suite = await startSuite();
});
after(() => suite.close());

const RED = 'rgba(248, 113, 113, 0.8)';
const MUTED = 'rgba(255, 255, 255, 0.35)';

function signedIn(info) {
  return { value: { state: 'authenticated', info: { ...SIGNED_IN.info, ...info } } };
}

const SIGNED_IN_ANSWER = { value: SIGNED_IN };

const sessionCalls = async (p) => (await p.invoked()).filter((c) => c === 'cmd_get_session_status').length;

describe('account check', () => {
  it('keeps checking while the service is unreachable, with the connecting texts, and never shows the login overlay', async () => {
    const p = await openDashboard(suite, { responses: { cmd_get_session_status: { pending: true } }, random: 0 });
    try {
      assert.equal(await shown(p, 'checking-overlay'), true);
      assert.equal(await text(p, 'checking-status'), '', 'silent before the first answer');
      // Waits with r = 0: half of 2 s doubling, capped at 30 s.
      const WAITS = [1000, 2000, 4000, 8000, 15000, 15000];
      const LINES = ['Connecting...', 'Connecting...', 'Connecting...',
        'Still trying to reach tavrine. Check your internet connection.',
        'Still trying to reach tavrine. Check your internet connection.',
        'Still trying to reach tavrine. Check your internet connection.'];
      for (let k = 0; k < WAITS.length; k += 1) {
        // Alternate the two kinds of "don't know": an unknown state and a failed call.
        await p.settle('cmd_get_session_status', k % 2 ? { error: 'boom' } : { value: { state: 'unknown', reason: 'network' } });
        await p.waitFor((want) => document.getElementById('checking-status').textContent === want, LINES[k], `line ${k + 1}`);
        const before = await sessionCalls(p);
        await p.tick(WAITS[k] - 1);
        assert.equal(await sessionCalls(p), before, `round ${k + 2} waits ${WAITS[k]} ms`);
        await p.tick(1);
        await p.waitFor((n) => window.__hostTest.calls.filter((c) => c.cmd === 'cmd_get_session_status').length === n,
          before + 1, `round ${k + 2}`);
        assert.equal(await shown(p, 'login-overlay'), false);
        assert.equal(await shown(p, 'checking-overlay'), true);
      }
      // Once the service answers, the signed-in dashboard appears without a reload.
      await p.settle('cmd_get_session_status', SIGNED_IN_ANSWER);
      await p.waitFor(() => document.getElementById('checking-overlay').classList.contains('hidden'), null, 'signed in');
      assert.equal(await text(p, 'checking-status'), '');
      assert.deepEqual(await windowCalls(p), ['setSize 820x636', 'setFocus']);
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  });

  it('spreads its waits between half and one and a half times the base', async () => {
    const CASES = [{ random: 0.5, waits: [2000, 4000, 8000, 16000, 30000] }, { random: 0.999, waits: [2998, 5996, 11992, 23984, 44970] }];
    for (const c of CASES) {
      const p = await openDashboard(suite, { responses: { cmd_get_session_status: { value: { state: 'unknown', reason: 'x' } } }, random: c.random });
      try {
        for (const wait of c.waits) {
          const before = await sessionCalls(p);
          await p.tick(wait - 1);
          assert.equal(await sessionCalls(p), before, `${c.random}: still waiting before ${wait} ms`);
          await p.tick(1);
          await p.waitFor((n) => window.__hostTest.calls.filter((x) => x.cmd === 'cmd_get_session_status').length === n, before + 1, `${wait}`);
        }
      } finally {
        await p.close();
      }
    }
  });

  it('shows the login overlay at 380 x 480 when signed out, and refreshes a signed-in page silently', async () => {
    const p = await openDashboard(suite, { responses: { cmd_get_session_status: { value: { state: 'unauthenticated' } } } });
    try {
      await p.waitFor(() => !document.getElementById('login-overlay').classList.contains('hidden'), null, 'login overlay');
      assert.equal(await shown(p, 'checking-overlay'), false);
      assert.equal(await shown(p, 'overlay-reason'), false, 'no expiry line without an expiry');
      assert.deepEqual(await windowCalls(p), ['setSize 380x480']);
      assert.equal(await p.eval(() => document.getElementById('login-overlay').hasAttribute('data-host-drag-region')), true);

      // Signed in: an unknown answer on a later visit leaves the dashboard on screen.
      await p.respond('cmd_get_session_status', SIGNED_IN_ANSWER);
      await p.eval(() => loadAccount());
      await p.waitFor(() => !document.getElementById('account-info').classList.contains('hidden'), null, 'card');
      await p.respond('cmd_get_session_status', { value: { state: 'unknown', reason: 'offline' } });
      await p.eval(() => switchPage('account'));
      await p.tick(60000);
      assert.equal(await shown(p, 'account-info'), true);
      assert.equal(await shown(p, 'checking-overlay'), false, 'nothing flickers');
      assert.equal(await text(p, 'user-email'), 'user@example.com');
    } finally {
      await p.close();
    }
  });
});

describe('account page', () => {
  const badge = (p) => p.eval(() => {
    const b = document.getElementById('user-plan-badge');
    const vis = (id) => !document.getElementById(id).classList.contains('hidden');
    return {
      label: b.textContent,
      colour: getComputedStyle(b).color,
      upgrade: vis('upgrade-section'),
      subscription: vis('manage-subscription-section'),
      planLine: document.getElementById('sub-plan-label').textContent,
      detail: document.getElementById('sub-detail-text').textContent,
      manage: vis('manage-sub-btn'),
      banned: vis('banned-notice'),
    };
  });

  it('shows the plan badge and blocks for each role and plan', async () => {
    const MUTED_TEXT = 'rgba(255, 255, 255, 0.4)';
    const GREEN = 'rgb(134, 239, 172)';
    const ACCENT = 'rgb(94, 106, 210)';
    const BULK = 'Your plan is provided by your organization. Contact your administrator to make changes.';
    const CASES = [
      { info: { plan: 'free' }, want: { label: 'Free', colour: MUTED_TEXT, upgrade: true, subscription: false } },
      { info: { plan: null }, want: { label: 'Free', colour: MUTED_TEXT, upgrade: true, subscription: false } },
      { info: { plan: 'paid' }, want: { label: 'Pro (Stripe)', colour: ACCENT, upgrade: false, subscription: true, planLine: 'Pro (Stripe)', detail: '', manage: true } },
      { info: { role: 'creator', plan: 'free' }, want: { label: 'Pro (Creator)', colour: ACCENT, upgrade: false, subscription: false } },
      { info: { role: 'internal', plan: 'paid' }, want: { label: 'Pro (Internal)', colour: GREEN, upgrade: false, subscription: false } },
      { info: { role: 'product_admin', planLabel: 'Staff' }, want: { label: 'Staff', colour: GREEN, upgrade: false, subscription: false } },
      { info: { role: 'product_admin', planLabel: 'Free' }, want: { label: 'Free', colour: MUTED_TEXT, upgrade: false, subscription: false } },
      { info: { plan: 'paid', source: 'bulk_license' }, want: { label: 'Pro (Stripe)', subscription: true, planLine: 'Pro for Teams', detail: BULK, manage: false } },
      { info: { plan: 'paid', planLabel: 'Free' }, want: { label: 'Free', colour: MUTED_TEXT, upgrade: false, subscription: true, planLine: 'Pro', manage: true } },
      { info: { plan: 'paid', planLabel: 'Pro Yearly' }, want: { label: 'Pro Yearly', colour: ACCENT, subscription: true, planLine: 'Pro Yearly' } },
      { info: { banned: true }, want: { label: 'Free', banned: true } },
      { info: { banned: null }, want: { banned: false } },
    ];
    const p = await openDashboard(suite);
    try {
      for (const c of CASES) {
        await p.respond('cmd_get_session_status', signedIn(c.info));
        // The bridge answers at once, so the render is done when the call returns.
        await p.eval(() => switchPage('account'));
        const got = await badge(p);
        for (const [k, v] of Object.entries(c.want)) assert.equal(got[k], v, `${JSON.stringify(c.info)}: ${k}`);
      }
      assert.equal(await p.eval(() => getComputedStyle(document.getElementById('user-plan-badge')).textTransform), 'uppercase');
    } finally {
      await p.close();
    }
  });

  it('shows the usage tiles from the service answer', async () => {
    const CASES = [
      { usage: { total_requests: 42, total_audio_duration_ms: 95000 }, want: ['42', '1.6'] },
      { usage: { total_requests: 0, total_audio_duration_ms: 0 }, want: ['0', '0'] },
      { usage: { total_requests: 3 }, want: ['3', '0'] },
      { usage: { total_requests: 7, total_audio_duration_ms: 2000 }, want: ['7', '0'] },
      { usage: { total_requests: 1, total_audio_duration_ms: 3600000 }, want: ['1', '60'] },
    ];
    for (const c of CASES) {
      const p = await openDashboard(suite, { responses: { cmd_get_usage: { value: c.usage } } });
      try {
        await p.waitFor(() => !document.querySelector('#usage-audio .shimmer'), null, 'usage');
        assert.deepEqual([await text(p, 'usage-requests'), await text(p, 'usage-audio')], c.want, JSON.stringify(c.usage));
        assert.equal((await p.invoked()).filter((x) => x === 'cmd_get_usage').length, 1, 'one usage request per check');
      } finally {
        await p.close();
      }
    }
    // A failure keeps the placeholder bars.
    const p = await openDashboard(suite, { responses: { cmd_get_usage: { error: 'err:error.network' } } });
    try {
      await p.waitFor(() => window.__hostTest.calls.some((c) => c.cmd === 'cmd_get_usage'), null, 'usage call');
      await new Promise((r) => setTimeout(r, 50));
      assert.equal(await p.eval(() => document.querySelectorAll('#usage-section .shimmer').length), 2);
    } finally {
      await p.close();
    }
  });
});

describe('the requests to the service', () => {
  let service;
  before(async () => {
    service = await startService({ plan: 'paid' });
  });
  after(() => service.close());

  // subscription: the body GET /subscription answers with, scripted before the page opens.
  async function openWithService(language, extra = {}, subscription) {
    await service.reset();
    if (subscription) await service.script({ method: 'GET', path: '/subscription', body: JSON.stringify(subscription) });
    return openDashboard(suite, {
      language,
      config: dashboardConfig(language, `${service.base}/`),
      responses: {
        cmd_get_session_status: signedIn({ plan: 'paid' }),
        cmd_get_session_token: { value: service.token },
        ...extra,
      },
    });
  }

  async function waitForService(what, count = 1) {
    const deadline = Date.now() + 10000;
    for (;;) {
      const got = (await service.requests()).filter((r) => `${r.method} ${r.path}` === what);
      if (got.length >= count) return got;
      if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  const pageRequests = async () => (await service.requests()).filter((r) => r.method !== 'OPTIONS');

  it('asks for the subscription with the bearer token and shows the billing date', async () => {
    const CASES = [
      { body: { source: 'stripe', subscription: { cancel_at: null, current_period_end: '2026-04-05T12:00:00Z' } }, want: 'Next billing date: Apr 5, 2026', manage: true },
      { body: { source: 'stripe', subscription: { cancel_at: '2026-04-05T12:00:00Z', current_period_end: '2026-05-05T12:00:00Z' } }, want: 'Cancels on Apr 5, 2026', manage: true },
      { body: { source: 'app_store' }, want: 'Your subscription is managed through the App Store.', manage: false },
      { body: { source: 'play_store', subscription: { current_period_end: '2026-04-05T12:00:00Z' } }, want: 'Your subscription is managed through Google Play.', manage: false },
      { body: { source: 'bulk_license' }, want: 'Your plan is provided by your organization. Contact your administrator to make changes.', manage: false, planLine: 'Pro for Teams' },
      { body: { source: 'stripe' }, want: '', manage: true },
    ];
    for (const c of CASES) {
      const p = await openWithService('en', {}, c.body);
      try {
        const [r] = await waitForService('GET /subscription');
        await new Promise((done) => setTimeout(done, 100));
        assert.equal(await text(p, 'sub-detail-text'), c.want);
        assert.equal(await p.eval(() => !document.getElementById('manage-sub-btn').classList.contains('hidden')), c.manage, c.want);
        if (c.planLine) assert.equal(await text(p, 'sub-plan-label'), c.planLine);
        assert.equal(r.headers.authorization, 'Bearer test-token');
        assert.equal(r.headers.origin, 'http://tavrine.test');
        assert.equal(r.body, '');
        assert.equal(r.headers.cookie, undefined);
        const preflight = (await service.requests()).filter((x) => x.method === 'OPTIONS');
        assert.deepEqual(preflight.map((x) => x.path), ['/subscription'], 'the browser asked first');
      } finally {
        await p.close();
      }
    }
  });

  it('formats the billing date for the page language', async () => {
    const CASES = [{ language: 'de', want: /5\. Apr\. 2026/ }, { language: 'ja', want: /2026年4月5日/ }];
    for (const c of CASES) {
      const p = await openWithService(c.language, {}, { source: 'stripe', subscription: { current_period_end: '2026-04-05T12:00:00Z' } });
      try {
        await p.waitFor(() => document.getElementById('sub-detail-text').textContent !== '', null, 'detail');
        assert.match(await text(p, 'sub-detail-text'), c.want);
      } finally {
        await p.close();
      }
    }
  });

  it('opens checkout and the billing portal with the page language, leaving locale out when none is set', async () => {
    const CASES = [
      { language: 'de', body: { locale: 'de' } },
      { language: '', body: {} },
    ];
    for (const c of CASES) {
      const p = await openWithService(c.language);
      try {
        await p.eval(() => doUpgrade());
        await p.waitFor(() => window.__hostTest.calls.some((x) => x.cmd === 'cmd_open_url'), null, 'checkout opened');
        await p.eval(() => doManageSubscription());
        await p.waitFor(() => window.__hostTest.calls.filter((x) => x.cmd === 'cmd_open_url').length === 2, null, 'portal opened');
        const opened = (await p.calls()).filter((x) => x.cmd === 'cmd_open_url').map((x) => x.args.url);
        assert.deepEqual(opened, [`${service.base}/stripe/checkout/session`, `${service.base}/stripe/portal/session`]);
        const posts = (await pageRequests()).filter((r) => r.method === 'POST');
        assert.deepEqual(posts.map((r) => r.path), ['/stripe/checkout', '/stripe/portal']);
        for (const r of posts) {
          assert.equal(r.headers.authorization, 'Bearer test-token');
          assert.equal(r.headers['content-type'], 'application/json');
          assert.deepEqual(JSON.parse(r.body), c.body, `${c.language || 'no language'} ${r.path}`);
        }
        assert.equal(await text(p, 'upgrade-status'), c.language === 'de' ? 'Schließe die Zahlung in deinem Browser ab.' : 'Complete payment in your browser.');
      } finally {
        await p.close();
      }
    }
  });

  it('shows a refused checkout in red and keeps the status line when no address comes back', async () => {
    const p = await openWithService('en');
    try {
      await service.script({ method: 'POST', path: '/stripe/checkout', status: 502, body: '{}' });
      await p.eval(() => doUpgrade());
      await p.waitFor(() => document.getElementById('upgrade-status').textContent.startsWith('Error'), null, 'error');
      assert.equal(await text(p, 'upgrade-status'), 'Error: Error: HTTP 502');
      assert.equal(await p.eval(() => document.getElementById('upgrade-status').style.color), RED);

      await service.script({ method: 'POST', path: '/stripe/checkout', body: '{"other":1}' });
      await p.eval(() => doUpgrade());
      assert.equal(await text(p, 'upgrade-status'), 'Opening checkout...');
      assert.equal(await p.eval(() => document.getElementById('upgrade-status').style.color), MUTED, 'muted again');
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(await text(p, 'upgrade-status'), 'Opening checkout...');
      assert.equal((await p.invoked()).includes('cmd_open_url'), false);
    } finally {
      await p.close();
    }
  });

  it('sends nothing without a token, and the token only over https or to this machine', async () => {
    const none = await openWithService('en', { cmd_get_session_token: { value: null } });
    try {
      await none.eval(() => doUpgrade());
      await none.waitFor(() => document.getElementById('upgrade-status').textContent === 'Please log in first.', null, 'please log in');
      await none.eval(() => doManageSubscription());
      await none.eval(() => loadSubscription());
      await new Promise((r) => setTimeout(r, 200));
      assert.deepEqual(await service.requests(), []);
    } finally {
      await none.close();
    }

    const CASES = [
      { url: 'http://192.0.2.7:8080', sent: false },
      { url: 'http://localhost@192.0.2.7', sent: false },
      { url: 'ftp://127.0.0.1', sent: false },
      { url: 'not a url', sent: false },
      { url: 'http://localhost:59998/', sent: 'http://localhost:59998/stripe/checkout' },
      { url: 'http://[::1]:59998', sent: 'http://[::1]:59998/stripe/checkout' },
      { url: 'https://example.invalid//', sent: 'https://example.invalid/stripe/checkout' },
      // Empty: the build's default service address.
      { url: '', sent: 'https://api.tavrine.invalid/stripe/checkout' },
    ];
    for (const c of CASES) {
      await service.reset();
      const p = await openDashboard(suite, {
        config: dashboardConfig('en', c.url),
        responses: { cmd_get_session_token: { value: 'secret-token' } },
      });
      const seen = [];
      p.page.on('request', (r) => seen.push(r.url()));
      try {
        await p.eval(() => doUpgrade());
        await p.waitFor(() => document.getElementById('upgrade-status').textContent.startsWith('Error'), null, `${c.url} fails`);
        const line = await text(p, 'upgrade-status');
        const toService = seen.filter((u) => !u.startsWith('http://tavrine.test/'));
        if (c.sent) {
          assert.deepEqual(toService, [c.sent], c.url);
        } else {
          assert.deepEqual(toService, [], c.url);
          assert.match(line, /server_url must start with https:\/\/ \(plain http only for 127\.0\.0\.1, ::1 and localhost\)$/, c.url);
        }
        assert.equal(line.includes('secret-token'), false);
        assert.equal(p.console.some((m) => m.text.includes('secret-token')), false, 'the token is never logged');
      } finally {
        await p.close();
      }
    }
  });
});

describe('sign-in, sign-out and expiry', () => {
  it('brings up the login overlay with the expiry line on "session-expired" and signs in again from it', async () => {
    const p = await openDashboard(suite, { responses: { cmd_login: { pending: true }, cmd_get_activity_log: { value: [] } } });
    try {
      await p.waitFor(() => !document.getElementById('account-info').classList.contains('hidden'), null, 'signed in');
      await p.emit('session-expired', null);
      assert.equal(await shown(p, 'login-overlay'), true);
      assert.equal(await shown(p, 'overlay-reason'), true);
      assert.equal(await text(p, 'overlay-reason'), 'Your session has expired. Please log in again.');
      assert.equal((await windowCalls(p)).at(-1), 'setSize 380x480');

      // The page's own next check says only "unauthenticated": the expiry line stays.
      await p.respond('cmd_get_session_status', { value: { state: 'unauthenticated' } });
      await p.eval(() => loadAccount());
      await p.waitFor(() => !document.getElementById('login-overlay').classList.contains('hidden'), null, 'overlay again');
      assert.equal(await shown(p, 'overlay-reason'), true, 'sticky');

      await p.page.click('#overlay-login-btn');
      assert.equal(await text(p, 'overlay-login-status'), 'Opening browser...');
      await p.settle('cmd_login', { value: null });
      await p.waitFor(() => document.getElementById('overlay-login-status').textContent === 'Complete login in your browser.', null, 'prompt');

      await p.newCommands();
      await p.respond('cmd_get_session_status', signedIn({ email: 'again@example.com', plan: 'paid' }));
      await p.emit('auth-login-success', { email: 'again@example.com', plan: 'paid' });
      assert.equal(await shown(p, 'login-overlay'), false);
      assert.equal(await text(p, 'user-email'), 'again@example.com');
      assert.equal(await text(p, 'avatar-letter'), 'A');
      assert.equal((await windowCalls(p)).slice(-2).join(), 'setSize 820x636,setFocus');
      assert.equal(await p.eval(() => document.querySelector('.sidebar-item.active').dataset.page), 'account');
      const cmds = await p.newCommands();
      assert.ok(cmds.includes('cmd_get_activity_log'), 'the log is reloaded for the new account');
      assert.ok(cmds.includes('cmd_get_session_status'), 'a silent check follows');

      // Signing in cleared the expiry line: a plain sign-out later shows none.
      await p.eval(() => doLogout());
      await p.waitFor(() => !document.getElementById('login-overlay').classList.contains('hidden'), null, 'signed out');
      assert.equal(await shown(p, 'overlay-reason'), false);
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  });

  it('shows sign-in and sign-out failures in red', async () => {
    const p = await openDashboard(suite, { responses: { cmd_login: { error: 'err:error.network' }, cmd_logout: { error: 'boom <b>x</b>' } } });
    try {
      await p.waitFor(() => !document.getElementById('account-info').classList.contains('hidden'), null, 'signed in');
      await p.eval(() => doLogout());
      await p.waitFor(() => document.getElementById('logout-status').textContent !== '', null, 'logout failure');
      assert.equal(await text(p, 'logout-status'), "Couldn't sign out: boom <b>x</b>");
      assert.equal(await p.eval(() => document.getElementById('logout-status').children.length), 0);
      assert.equal(await p.eval(() => document.getElementById('logout-status').style.color), RED);
      assert.equal(await p.eval(() => document.getElementById('logout-btn').disabled), false);
      assert.equal(await p.eval(() => document.getElementById('account-info').classList.contains('hidden')), false, 'still signed in');

      await p.emit('session-expired', null);
      await p.eval(() => doLoginFromOverlay());
      await p.waitFor(() => document.getElementById('overlay-login-status').textContent.startsWith("Couldn't"), null, 'login failure');
      assert.equal(await text(p, 'overlay-login-status'), "Couldn't log in: Network error. Check your connection and try again.");
      assert.equal(await p.eval(() => document.getElementById('overlay-login-status').style.color), RED);
    } finally {
      await p.close();
    }
  });

  it('empties the lists of the signed-out account', async () => {
    const p = await openDashboard(suite, {
      responses: {
        cmd_get_activity_log: { value: [{ timestamp: Date.parse('2026-03-02T10:00:00Z'), level: 'info', message: 'secret words' }] },
        cmd_get_dictionary: { value: { entries: [{ term: 'Secretterm', enabled: true, source: 'manual' }] } },
        cmd_logout: { value: null },
      },
    });
    try {
      await p.eval(() => loadLogs());
      await p.eval(() => loadDictionary(false));
      assert.equal(await p.eval(() => document.querySelectorAll('.log-entry').length), 1);
      await p.eval(() => doLogout());
      await p.waitFor(() => !document.getElementById('login-overlay').classList.contains('hidden'), null, 'signed out');
      assert.deepEqual(await p.eval(() => [
        document.getElementById('logs-container').textContent, document.getElementById('dict-entries-container').textContent,
        _logEntries.length, _dictEntries.length]), ['', '', 0, 0]);
    } finally {
      await p.close();
    }
  });
});

describe('account deletion', () => {
  it('enables the confirmation only for the shown e-mail, in any letter case and with blanks around it', async () => {
    const p = await openDashboard(suite, { responses: { cmd_get_session_status: signedIn({ email: 'User@Example.com' }) } });
    try {
      await p.waitFor(() => document.getElementById('user-email').textContent === 'User@Example.com', null, 'signed in');
      await p.eval(() => switchPage('account'));
      await p.page.click('#delete-account-btn');
      assert.equal(await shown(p, 'delete-account-modal'), true);
      assert.equal(await text(p, 'delete-modal-email'), 'User@Example.com');
      await p.tick(50);
      assert.equal(await p.eval(() => document.activeElement.id), 'delete-modal-input');
      const CASES = [
        ['', false], ['   ', false], ['user@example.co', false], ['other@example.com', false], ['User@Example.com.', false],
        ['User@Example.com', true], ['user@example.com', true], ['  USER@EXAMPLE.COM  ', true], ['\tuser@example.com\n', true],
      ];
      for (const [typed, ok] of CASES) {
        await p.page.fill('#delete-modal-input', typed);
        assert.equal(await p.eval(() => !document.getElementById('delete-modal-confirm').disabled), ok, JSON.stringify(typed));
      }
      // Only Cancel closes it: not the backdrop, not Escape.
      await p.page.mouse.click(5, 5);
      await p.page.keyboard.press('Escape');
      assert.equal(await shown(p, 'delete-account-modal'), true);
      await p.page.locator('#delete-account-modal').getByText('Cancel', { exact: true }).click();
      assert.equal(await shown(p, 'delete-account-modal'), false);
      assert.equal((await p.invoked()).includes('cmd_delete_account'), false);

      // Opened again: emptied and disabled.
      await p.page.click('#delete-account-btn');
      assert.equal(await p.eval(() => document.getElementById('delete-modal-input').value), '');
      assert.equal(await p.eval(() => document.getElementById('delete-modal-confirm').disabled), true);

      // A session that expires meanwhile takes the modal away with the account.
      await p.emit('session-expired', null);
      assert.equal(await shown(p, 'delete-account-modal'), false);
    } finally {
      await p.close();
    }
  });

  it('deletes behind the progress overlay and returns to the signed-out state, or shows why not', async () => {
    const CASES = [
      { answer: { value: null }, signedOut: true, line: '' },
      { answer: { error: 'err:error.session_expired' }, signedOut: false, line: "Couldn't delete your account: Session expired. Please log in again." },
      { answer: { error: 'The service said <i>no</i>' }, signedOut: false, line: "Couldn't delete your account: The service said <i>no</i>" },
    ];
    for (const c of CASES) {
      const p = await openDashboard(suite, { responses: { cmd_delete_account: { pending: true } } });
      try {
        await p.waitFor(() => !document.getElementById('account-info').classList.contains('hidden'), null, 'signed in');
        await p.eval(() => switchPage('account'));
        await p.page.click('#delete-account-btn');
        await p.page.fill('#delete-modal-input', 'user@example.com');
        await p.page.click('#delete-modal-confirm');
        assert.equal(await shown(p, 'delete-account-modal'), false);
        assert.equal(await shown(p, 'delete-progress-overlay'), true);
        assert.equal(await p.eval(() => document.getElementById('delete-account-btn').disabled), true);
        // The overlay takes every click.
        const hit = await p.eval(() => document.elementFromPoint(400, 300).closest('#delete-progress-overlay') !== null);
        assert.equal(hit, true);
        await p.settle('cmd_delete_account', c.answer);
        await p.waitFor(() => document.getElementById('delete-progress-overlay').classList.contains('hidden'), null, 'done');
        assert.equal(await shown(p, 'login-overlay'), c.signedOut);
        assert.equal(await shown(p, 'account-info'), !c.signedOut);
        assert.equal(await text(p, 'logout-status'), c.line);
        assert.equal(await p.eval(() => document.getElementById('delete-account-btn').disabled), false);
        if (c.signedOut) assert.equal((await windowCalls(p)).at(-1), 'setSize 380x480');
        assert.equal((await p.invoked()).filter((x) => x === 'cmd_delete_account').length, 1);
      } finally {
        await p.close();
      }
    }
  });
});
