// The dashboard frame and its Settings page against the recording fake bridge: start-up
// order, the selects, the switches, the key-capture modal, the microphone test, the update
// controls, the banners and the helpers that build texts and addresses.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startSuite, openPage, configPayload, FRONTEND_DIR } from './support/harness.mjs';
import { glyphReport } from './support/glyphs.mjs';

let suite;
before(async () => {
  suite = await startSuite();
});
after(() => suite.close());

const LANGUAGES = [['en', 'English'], ['de', 'Deutsch'], ['ja', '日本語'], ['fr', 'Français']];
const DEVICES = ['Built-in Microphone', 'USB Headset'];

const DEFAULTS = {
  cmd_get_platform: { value: 'macos' },
  cmd_list_input_devices: { value: DEVICES },
  cmd_get_languages: { value: LANGUAGES },
  cmd_get_autostart: { value: false },
  cmd_take_setup_completed_notice: { value: false },
  // A definite account answer: an unknown one keeps the account check asking while the
  // fake clock runs.
  cmd_get_session_status: { value: { state: 'authenticated', info: { email: 'user@example.com', role: 'user', plan: 'free' } } },
};

function withBehavior(behavior, api = {}) {
  const cfg = configPayload(behavior.language ?? 'en');
  Object.assign(cfg.behavior, behavior);
  Object.assign(cfg.api, api);
  return cfg;
}

async function openDashboard({ responses = {}, settled = true, ...options } = {}) {
  const p = await openPage(suite, {
    page: 'dashboard.html',
    label: 'dashboard',
    viewport: { width: 860, height: 640 },
    expectLang: 'en',
    responses: { ...DEFAULTS, ...responses },
    ...options,
  });
  if (settled) {
    // The last step of a good settings load.
    await p.waitFor(() => window.__hostTest.calls.some((c) => c.cmd === 'cmd_get_autostart'), null, 'settings load');
    await p.newCommands();
  }
  return p;
}

// Clicks through the page, past whatever overlay covers it at the moment.
const click = (p, selector) => p.eval((s) => document.querySelector(s).click(), selector);
const text = (p, id) => p.eval((i) => document.getElementById(i).textContent, id);
const hidden = (p, id) => p.eval((i) => document.getElementById(i).classList.contains('hidden'), id);
const argsOf = async (p, cmd) => (await p.calls()).filter((c) => c.kind === 'invoke' && c.cmd === cmd).map((c) => c.args);
const flush = (p) => p.tick(0);

async function choose(p, id, value) {
  await p.eval(([i, v]) => {
    const select = document.getElementById(i);
    select.value = v;
    select.dispatchEvent(new Event('change'));
  }, [id, value]);
}

describe('dashboard frame', () => {
  it('listens first, then loads the catalogues, the platform and the pages in order', async () => {
    const p = await openDashboard();
    try {
      const calls = await p.calls();
      const firstInvoke = calls.findIndex((c) => c.kind === 'invoke');
      assert.deepEqual(calls.slice(0, firstInvoke).map((c) => c.event), [
        'switch-page', 'update-available', 'update-download-progress', 'processing-error', 'clipboard-set',
        'state-change', 'session-expired', 'auth-login-success',
      ]);
      const frame = new Set([
        'cmd_get_config', 'cmd_get_platform', 'cmd_take_setup_completed_notice', 'cmd_list_input_devices',
        'cmd_get_languages', 'cmd_get_autostart',
      ]);
      const mine = calls.filter((c) => c.kind === 'invoke' && frame.has(c.cmd)).map((c) => c.cmd);
      assert.deepEqual(mine, [
        'cmd_get_config', // catalogue language
        'cmd_get_platform',
        'cmd_get_config', // settings load, started before the setup notice
        'cmd_take_setup_completed_notice',
        'cmd_list_input_devices',
        'cmd_get_languages',
        'cmd_get_autostart',
      ]);
      assert.equal(calls.filter((c) => c.kind === 'listen' && c.event === 'mic-test-level').length, 0,
        'the level listener waits for the first test');
      assert.equal(await p.eval(() => document.title), 'tavrine');
      assert.equal(await p.eval(() => document.documentElement.lang), 'en');
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  });

  it('lays out the skeleton with the Settings page shown', async () => {
    const p = await openDashboard();
    try {
      // The two account overlays follow the account state, which is not this suite's.
      const shown = await p.eval(() => ['delete-progress-overlay', 'offline-banner', 'setup-complete-banner',
        'page-settings', 'page-account', 'page-logs', 'page-dictionary', 'key-capture-overlay', 'delete-account-modal']
        .filter((id) => !document.getElementById(id).classList.contains('hidden')));
      assert.deepEqual(shown, ['page-settings']);
      const layout = await p.eval(() => ({
        sidebar: document.getElementById('sidebar').getBoundingClientRect().width,
        drag: ['checking-overlay', 'login-overlay'].map((id) => document.getElementById(id).getAttribute('data-host-drag-region')),
        stack: ['key-capture-overlay', 'delete-account-modal', 'delete-progress-overlay', 'checking-overlay', 'login-overlay']
          .map((id) => Number(getComputedStyle(document.getElementById(id)).zIndex)),
        active: [...document.querySelectorAll('.sidebar-item.active')].map((b) => b.dataset.page),
        placeholders: document.querySelectorAll('[data-lucide]:not(svg)').length,
      }));
      assert.equal(layout.sidebar, 180);
      assert.deepEqual(layout.drag, ['', '']);
      assert.deepEqual(layout.stack, [1000, 1000, 2000, 9998, 9999]);
      assert.deepEqual(layout.active, ['settings']);
      assert.equal(layout.placeholders, 0, 'every icon is drawn');
    } finally {
      await p.close();
    }
  });

  it('switches pages from the sidebar and from the native "switch-page" event', async () => {
    const p = await openDashboard();
    try {
      const state = () => p.eval(() => ({
        shown: ['settings', 'account', 'logs', 'dictionary'].filter((n) => !document.getElementById(`page-${n}`).classList.contains('hidden')),
        active: [...document.querySelectorAll('.sidebar-item.active')].map((b) => b.dataset.page),
      }));
      await p.emit('switch-page', 'logs');
      assert.deepEqual(await state(), { shown: ['logs'], active: ['logs'] });
      await click(p, '.sidebar-item[data-page="dictionary"]');
      assert.deepEqual(await state(), { shown: ['dictionary'], active: ['dictionary'] });
      await click(p, '.sidebar-item[data-page="settings"]');
      assert.deepEqual(await state(), { shown: ['settings'], active: ['settings'] });
      await p.emit('switch-page', 'nowhere');
      assert.deepEqual(await state(), { shown: ['settings'], active: ['settings'] }, 'an unknown page changes nothing');
    } finally {
      await p.close();
    }
  });

  it('labels the version from the shell, keeping the placeholders when it refuses', async () => {
    const CASES = [
      { refused: false, want: ['v0.7.10', 'v0.7.10'] },
      { refused: true, want: ['v0.1.0', 'v0.0.0'] },
    ];
    for (const c of CASES) {
      const p = await openDashboard({
        beforeScripts: c.refused
          ? () => { window.__HOST__.about.getVersion = () => Promise.reject(new Error('refused')); }
          : undefined,
      });
      try {
        await flush(p);
        assert.deepEqual([await text(p, 'version-label'), await text(p, 'settings-version-label')], c.want);
      } finally {
        await p.close();
      }
    }
  });

  it('builds website addresses in the page language', async () => {
    const CASES = [
      { lang: 'en', path: '/guide/', want: 'https://tavrine.invalid/guide/' },
      { lang: 'ja', path: '/guide/', want: 'https://tavrine.invalid/ja/guide/' },
      { lang: 'DE', path: '/privacy/', want: 'https://tavrine.invalid/de/privacy/' },
      { lang: 'kn', path: '/terms/', want: 'https://tavrine.invalid/kn/terms/' },
      { lang: 'xx', path: '/licenses/', want: 'https://tavrine.invalid/licenses/' },
      { lang: '', path: '/guide/', want: 'https://tavrine.invalid/guide/' },
      { lang: null, path: '/guide/', want: 'https://tavrine.invalid/guide/' },
    ];
    const p = await openDashboard();
    try {
      for (const c of CASES) {
        const got = await p.eval(([lang, path]) => {
          _i18nLang = lang;
          return tavrineUrl(path);
        }, [c.lang, c.path]);
        assert.equal(got, c.want, JSON.stringify(c));
      }
    } finally {
      await p.close();
    }
  });

  it('opens the sidebar links and the support address through the native side', async () => {
    const p = await openDashboard({ language: 'ja', responses: { cmd_open_url: { error: 'no browser' } } });
    try {
      const links = await p.eval(() => [...document.querySelectorAll('#sidebar-links a')].map((a) => a.textContent));
      assert.equal(links[3], 'Licenses');
      for (const i of [0, 1, 2, 3]) await p.eval((n) => document.querySelectorAll('#sidebar-links a')[n].click(), i);
      await click(p, '#support-link');
      await flush(p);
      assert.deepEqual((await argsOf(p, 'cmd_open_url')).map((a) => a.url), [
        'https://tavrine.invalid/ja/guide/',
        'https://tavrine.invalid/ja/privacy/',
        'https://tavrine.invalid/ja/terms/',
        'https://tavrine.invalid/ja/licenses/',
        'mailto:support@tavrine.invalid',
      ]);
      assert.equal(p.console.filter((m) => m.text.startsWith('Open URL error:')).length, 5);
      assert.equal(await p.eval(() => location.pathname), '/dashboard.html', 'no navigation');
    } finally {
      await p.close();
    }
  });

  it('formats byte counts in decimal units', async () => {
    const CASES = [
      [0, '0 MB'], [400000, '0 MB'], [500000, '1 MB'], [1500000, '2 MB'], [999999999, '1000 MB'],
      [1000000000, '1.0 GB'], [3000000000, '3.0 GB'], [1250000000, '1.3 GB'],
    ];
    const p = await openDashboard();
    try {
      const got = await p.eval((cases) => cases.map(([n]) => formatBytes(n)), CASES);
      assert.deepEqual(got, CASES.map(([, want]) => want));
    } finally {
      await p.close();
    }
  });

  it('names keys as this desktop does', async () => {
    const CASES = [
      ['fn', 'Fn'], ['right-option', 'Right Alt'], ['left-command+space', 'Left Super + Space'],
      ['right-control+right-shift', 'Right Ctrl + Right Shift'], [' left-shift + f13 ', 'Left Shift + F13'],
      ['a', 'A'], ['7', '7'], ['left-alt', 'LEFT-ALT'], ['right-meta', 'RIGHT-META'], ['kp7', 'KP 7'],
      ['kp-enter', 'KP Enter'], ['backslash', '\\'], ['quote', "'"], ['grave', '`'], ['eisu', '英数'],
      ['f20', 'F20'], ['capslock', 'CapsLock'], ['', ''], [null, ''], ['constructor', 'CONSTRUCTOR'],
    ];
    const p = await openDashboard();
    try {
      const got = await p.eval((cases) => cases.map(([raw]) => formatKeyDisplay(raw)), CASES);
      assert.deepEqual(got, CASES.map(([, want]) => want));
    } finally {
      await p.close();
    }
  });

  it('shows the offline banner exactly while the web view is offline', async () => {
    const p = await openDashboard({
      beforeScripts: () => {
        let online = false;
        Object.defineProperty(Navigator.prototype, 'onLine', { configurable: true, get: () => online });
        window.__setOnline = (v) => {
          online = v;
          window.dispatchEvent(new Event(v ? 'online' : 'offline'));
        };
      },
    });
    try {
      assert.equal(await hidden(p, 'offline-banner'), false, 'opened offline');
      assert.equal(await text(p, 'offline-banner'), "You're offline. Dictation needs an internet connection.");
      await p.eval(() => window.__setOnline(true));
      assert.equal(await hidden(p, 'offline-banner'), true);
      await p.eval(() => window.__setOnline(false));
      assert.equal(await hidden(p, 'offline-banner'), false);
      assert.equal(await p.eval(() => document.getElementById('btn-mic-capture').disabled), false, 'nothing is disabled');
    } finally {
      await p.close();
    }
  });

  it('shows the setup banner once, with the activation key, and fades it out', async () => {
    const CASES = [
      { name: 'no notice', notice: { value: false }, want: null },
      { name: 'notice fails', notice: { error: 'boom' }, want: null },
      { name: 'notice', notice: { value: true }, want: "🎉  You're all set! Hold Right Ctrl + Right Shift to start dictating." },
    ];
    for (const c of CASES) {
      const p = await openDashboard({
        config: withBehavior({ activation_key: 'right-control+right-shift' }),
        responses: { cmd_take_setup_completed_notice: c.notice },
      });
      try {
        await flush(p);
        assert.deepEqual(await argsOf(p, 'cmd_take_setup_completed_notice'), [null], c.name);
        if (c.want === null) {
          assert.equal(await hidden(p, 'setup-complete-banner'), true, c.name);
          continue;
        }
        assert.equal(await hidden(p, 'setup-complete-banner'), false);
        assert.equal(await text(p, 'setup-complete-banner'), c.want);
        assert.equal(await p.eval(() => document.getElementById('setup-complete-banner').getAttribute('aria-live')), 'polite');
        await p.tick(5999);
        assert.equal(await p.eval(() => document.getElementById('setup-complete-banner').style.opacity), '1');
        await p.tick(1);
        assert.equal(await p.eval(() => document.getElementById('setup-complete-banner').style.opacity), '0');
        assert.equal(await hidden(p, 'setup-complete-banner'), false, 'still fading');
        await p.tick(300);
        assert.equal(await hidden(p, 'setup-complete-banner'), true);
      } finally {
        await p.close();
      }
    }
  });
});

describe('update controls', () => {
  it('checks, reports the result and offers an available update', async () => {
    const CASES = [
      { answer: { value: null }, status: "You're up to date", button: 'Check for updates' },
      { answer: { error: 'err:error.network' }, status: "Couldn't check for updates", button: 'Check for updates' },
      {
        answer: { value: { version: '0.8.0', body: 'Release notes', date: null } },
        status: 'Version 0.8.0 is available',
        button: 'Install and restart',
      },
    ];
    for (const c of CASES) {
      const p = await openDashboard({ responses: { cmd_check_update: { pending: true } } });
      try {
        await click(p, '#check-update-btn');
        const during = await p.eval(() => {
          const b = document.getElementById('check-update-btn');
          return [b.disabled, b.style.opacity, document.getElementById('update-status-label').textContent];
        });
        assert.deepEqual(during, [true, '0.5', 'Checking...']);
        await p.settle('cmd_check_update', c.answer);
        await flush(p);
        const after = await p.eval(() => {
          const b = document.getElementById('check-update-btn');
          return [b.disabled, b.style.opacity, b.textContent, document.getElementById('update-status-label').textContent];
        });
        assert.deepEqual(after, [false, '', c.button, c.status]);
        assert.equal((await p.page.content()).includes('Release notes'), false, 'notes are not shown');
      } finally {
        await p.close();
      }
    }
  });

  it('installs, shows progress and offers a retry after a failure', async () => {
    const p = await openDashboard({ responses: { cmd_install_update: { pending: true } } });
    try {
      await p.emit('update-available', { version: '0.8.0', body: null, date: null });
      assert.equal(await text(p, 'update-status-label'), 'Version 0.8.0 is available');
      assert.equal(await hidden(p, 'update-progress'), true);
      await click(p, '#check-update-btn');
      assert.deepEqual(await argsOf(p, 'cmd_check_update'), [], 'install mode does not check');
      assert.deepEqual(await argsOf(p, 'cmd_install_update'), [null]);
      assert.equal(await text(p, 'check-update-btn'), 'Installing...');
      assert.equal(await hidden(p, 'update-progress'), false);

      const progress = () => p.eval(() => [document.getElementById('update-progress-bar').style.width,
        document.getElementById('update-progress-label').textContent]);
      const EVENTS = [
        { payload: { downloaded: 1500000, total: 3000000000 }, want: ['0%', '2 MB / 3.0 GB'] },
        { payload: { downloaded: 2000000000, total: null }, want: ['0%', '2 MB / 3.0 GB'] },
        { payload: { downloaded: 2000000000, total: 0 }, want: ['0%', '2 MB / 3.0 GB'] },
        { payload: { downloaded: 2000000000 }, want: ['0%', '2 MB / 3.0 GB'] },
        { payload: { downloaded: 1500000000, total: 3000000000 }, want: ['50%', '1.5 GB / 3.0 GB'] },
      ];
      for (const e of EVENTS) {
        await p.emit('update-download-progress', e.payload);
        assert.deepEqual(await progress(), e.want, JSON.stringify(e.payload));
      }

      await p.settle('cmd_install_update', { error: 'err:error.server_error|503' });
      await flush(p);
      assert.deepEqual(await progress(), ['50%', 'Update failed: Server error (503)'], 'the bar keeps its width');
      assert.equal(await text(p, 'check-update-btn'), 'Retry');
      assert.equal(await p.eval(() => document.getElementById('check-update-btn').disabled), false);
      await click(p, '#check-update-btn');
      assert.deepEqual(await argsOf(p, 'cmd_install_update'), [null, null], 'the next click installs again');
    } finally {
      await p.close();
    }
  });
});

describe('settings page', () => {
  const controls = (p) => p.eval(() => ({
    devices: [...document.getElementById('device-select').options].map((o) => [o.value, o.textContent]),
    device: document.getElementById('device-select').value,
    deviceShown: document.getElementById('device-select').selectedIndex,
    languages: [...document.getElementById('lang-select').options].map((o) => o.value),
    lang: document.getElementById('lang-select').value,
    model: document.getElementById('stt-model-select').value,
    mute: document.getElementById('mute-toggle').classList.contains('on'),
    muteAria: document.getElementById('mute-toggle').getAttribute('aria-checked'),
    autostart: document.getElementById('autostart-toggle').classList.contains('on'),
    badge: document.getElementById('activation-key-badge').textContent,
  }));

  it('fills the controls from the stored settings', async () => {
    const CASES = [
      {
        name: 'stored device present',
        behavior: { input_device: 'USB Headset', language: 'de', mute_on_recording: false, activation_key: 'right-option' },
        api: { model: 'auto' },
        autostart: { value: true },
        want: { device: 'USB Headset', deviceShown: 2, lang: 'de', model: 'auto', mute: false, muteAria: 'false', autostart: true, badge: 'Right Alt' },
      },
      {
        name: 'stored device gone, unknown model, autostart unreadable',
        behavior: { input_device: 'Old Webcam', language: 'ja', mute_on_recording: true, activation_key: '' },
        api: { model: 'whisper-9' },
        autostart: { error: 'cannot read the entry' },
        want: { device: '', deviceShown: 0, lang: 'ja', model: '', mute: true, muteAria: 'true', autostart: false, badge: 'Fn' },
      },
      {
        name: 'defaults',
        behavior: { input_device: null, language: 'en', mute_on_recording: false, activation_key: 'fn' },
        api: { model: '' },
        autostart: { value: false },
        want: { device: '', deviceShown: 0, lang: 'en', model: '', mute: false, muteAria: 'false', autostart: false, badge: 'Fn' },
      },
    ];
    for (const c of CASES) {
      const p = await openDashboard({
        config: withBehavior(c.behavior, c.api),
        expectLang: 'en',
        responses: { cmd_get_autostart: c.autostart },
      });
      try {
        await flush(p);
        const got = await controls(p);
        const { devices, languages, ...rest } = got;
        assert.deepEqual(rest, c.want, c.name);
        assert.equal(devices.length, 3);
        assert.deepEqual(devices.slice(1), DEVICES.map((d) => [d, d]), 'names in the order given');
        assert.equal(devices[0][0], '');
        assert.deepEqual(languages, ['en', 'de', 'ja', 'fr'], 'unsorted');
        assert.equal(p.console.some((m) => m.text.startsWith('Autostart state error:')), 'error' in c.autostart, c.name);
        assert.deepEqual(await argsOf(p, 'cmd_save_device'), [], 'loading stores nothing');
      } finally {
        await p.close();
      }
    }
  });

  it('stops the load at the first failure and leaves the markup state', async () => {
    const p = await openDashboard({
      settled: false,
      config: withBehavior({ mute_on_recording: false, activation_key: 'left-shift' }),
      responses: { cmd_list_input_devices: { error: 'err:error.no_devices' } },
    });
    try {
      await p.waitFor(() => window.__hostTest.calls.some((c) => c.cmd === 'cmd_take_setup_completed_notice'), null, 'start-up');
      await flush(p);
      const got = await controls(p);
      assert.deepEqual(got.devices, []);
      assert.deepEqual(got.languages, []);
      assert.equal(got.mute, true);
      assert.equal(got.autostart, false);
      assert.equal(got.badge, 'Fn');
      const cmds = await p.invoked();
      assert.equal(cmds.includes('cmd_get_languages'), false);
      assert.equal(cmds.includes('cmd_get_autostart'), false);
      assert.ok(p.console.some((m) => m.type === 'error' && m.text === 'Load settings error: err:error.no_devices'),
        JSON.stringify(p.console));
    } finally {
      await p.close();
    }
  });

  it('stores each change at once and keeps a flipped switch when the command fails', async () => {
    const p = await openDashboard({
      config: withBehavior({ input_device: 'Old Webcam', mute_on_recording: true }),
      responses: {
        cmd_save_mute: { error: 'disk full' },
        cmd_toggle_autostart: { sequence: [{ value: true }, { error: 'read-only folder' }] },
        cmd_save_lang: { sequence: [{ error: 'disk full' }] },
      },
    });
    try {
      await choose(p, 'device-select', 'USB Headset');
      await choose(p, 'device-select', '');
      await choose(p, 'stt-model-select', 'mai-transcribe-1.5');
      await choose(p, 'stt-model-select', '');
      await click(p, '#mute-toggle');
      await click(p, '#autostart-toggle');
      await flush(p);
      await click(p, '#autostart-toggle');
      await click(p, '#pill-reset-btn');
      await choose(p, 'lang-select', 'de');
      await flush(p);
      assert.deepEqual(await argsOf(p, 'cmd_save_device'), [{ device: 'USB Headset' }, { device: null }]);
      assert.deepEqual(await argsOf(p, 'cmd_save_stt_model'), [{ model: 'mai-transcribe-1.5' }, { model: '' }]);
      assert.deepEqual(await argsOf(p, 'cmd_save_mute'), [{ mute: false }]);
      assert.deepEqual(await argsOf(p, 'cmd_toggle_autostart'), [{ enabled: true }, { enabled: false }]);
      assert.deepEqual(await argsOf(p, 'cmd_reset_pill_position'), [null]);
      assert.deepEqual(await argsOf(p, 'cmd_save_lang'), [{ lang: 'de' }]);
      const state = await controls(p);
      assert.equal(state.mute, false, 'stays flipped');
      assert.equal(state.autostart, false, 'stays flipped');
      assert.equal(await p.eval(() => location.pathname), '/dashboard.html');
      for (const prefix of ['Save mute error:', 'Autostart error:', 'Save language error:']) {
        assert.ok(p.console.some((m) => m.type === 'error' && m.text.startsWith(prefix)), prefix);
      }
    } finally {
      await p.close();
    }
  });

  it('renders the autostart state the native side answers', async () => {
    const p = await openDashboard({ responses: { cmd_get_autostart: { error: 'unreadable' }, cmd_toggle_autostart: { value: false } } });
    try {
      // The switch shows off after a failed read; the user wants it on, but it is off.
      await click(p, '#autostart-toggle');
      await flush(p);
      assert.deepEqual(await argsOf(p, 'cmd_toggle_autostart'), [{ enabled: true }]);
      assert.equal((await controls(p)).autostart, false);
    } finally {
      await p.close();
    }
  });

  it('reloads itself in the new language once it is stored', async () => {
    const p = await openDashboard({ responses: { cmd_save_lang: { value: null } } });
    try {
      const reloaded = p.page.waitForEvent('framenavigated');
      await choose(p, 'lang-select', 'de');
      await reloaded;
      // A fresh page with a fresh bridge: the start-up runs again.
      await p.waitFor(() => window.__hostTest.calls.some((c) => c.cmd === 'cmd_get_autostart'), null, 'the new page');
      assert.equal(await p.eval(() => location.pathname), '/dashboard.html');
    } finally {
      await p.close();
    }
  });
});

describe('activation key', () => {
  const modal = (p) => p.eval(() => {
    const area = document.getElementById('key-capture-area');
    const textEl = document.getElementById('key-capture-text');
    return {
      open: !document.getElementById('key-capture-overlay').classList.contains('hidden'),
      text: textEl.textContent,
      size: textEl.style.fontSize,
      colour: textEl.style.color,
      border: getComputedStyle(area).borderTopColor,
      save: !document.getElementById('key-capture-save').disabled,
      raw: _capturedKeyRaw,
    };
  });

  async function open(p) {
    await click(p, '#activation-key-edit');
    await flush(p);
    assert.deepEqual(await p.newCommands(), ['cmd_stop_key_capture'], 'an earlier capture ends first');
    await p.tick(100);
  }

  it('captures a modifier combination and saves it', async () => {
    const p = await openDashboard({
      responses: {
        cmd_start_key_capture: { sequence: [{ value: 'right-control' }, { value: 'right-control+right-shift' }, { pending: true }] },
        cmd_save_activation_key: { value: null },
      },
    });
    try {
      await p.newCommands();
      await open(p);
      const shown = await modal(p);
      assert.equal(shown.open, true);
      assert.equal(shown.text, 'Right Ctrl + Right Shift');
      assert.equal(shown.size, '18px');
      assert.equal(shown.border, 'rgb(94, 106, 210)');
      assert.equal(shown.save, true);
      assert.deepEqual(await p.newCommands(), ['cmd_start_key_capture', 'cmd_start_key_capture', 'cmd_start_key_capture']);
      await click(p, '#key-capture-save');
      await flush(p);
      assert.deepEqual(await p.newCommands(), ['cmd_stop_key_capture', 'cmd_save_activation_key']);
      assert.deepEqual(await argsOf(p, 'cmd_save_activation_key'), [{ key: 'right-control+right-shift' }]);
      assert.equal((await modal(p)).open, false);
      assert.equal(await text(p, 'activation-key-badge'), 'Right Ctrl + Right Shift');
      // The stop ends the pending capture; the loop sees it was aborted and stops.
      await p.settle('cmd_start_key_capture', { error: 'capture stopped' });
      await flush(p);
      assert.deepEqual(await p.newCommands(), []);
    } finally {
      await p.close();
    }
  });

  it('shows a refused key by the name the modal used, and captures no more', async () => {
    const CASES = [
      { raw: 'space', error: 'err:error.activation_key_invalid|space', want: '"Space" can\'t be used.' },
      { raw: 'a', error: 'err:error.activation_key_invalid|a', want: '"A" can\'t be used.' },
      { raw: 'left-command+k', error: 'err:error.activation_key_invalid|left-command+k', want: '"Left Super + K" can\'t be used.' },
    ];
    for (const c of CASES) {
      const p = await openDashboard({
        responses: {
          cmd_start_key_capture: { sequence: [{ value: c.raw }, { pending: true }] },
          cmd_save_activation_key: { error: c.error },
        },
      });
      try {
        await open(p);
        await click(p, '#key-capture-save');
        await flush(p);
        const shown = await modal(p);
        assert.ok(shown.text.startsWith(c.want), `${c.raw}: ${shown.text}`);
        assert.equal(shown.colour, 'rgb(229, 72, 77)');
        assert.equal(shown.size, '13px');
        assert.equal(shown.border, 'rgb(229, 72, 77)');
        assert.equal(shown.save, false);
        assert.equal(shown.raw, null);
        assert.equal(shown.open, true);
        assert.equal(await text(p, 'activation-key-badge'), 'Fn');
        await p.settle('cmd_start_key_capture', { value: 'left-shift' });
        await flush(p);
        assert.equal((await modal(p)).text, shown.text, 'capture does not resume');
      } finally {
        await p.close();
      }
    }
  });

  it('keeps the last capture after the 60 s time-out, and Save still stores it', async () => {
    const p = await openDashboard({
      responses: {
        cmd_start_key_capture: {
          sequence: [{ value: 'f13' }, { error: 'err:error.key_capture_timeout', delayMs: 60000 }, { pending: true }],
        },
        cmd_save_activation_key: { value: null },
      },
    });
    try {
      await open(p);
      await p.newCommands();
      await p.tick(59999);
      assert.deepEqual(await p.newCommands(), []);
      assert.equal((await modal(p)).text, 'F13');
      await p.tick(1);
      await p.tick(60000);
      assert.deepEqual(await p.newCommands(), [], 'the loop ended at the time-out');
      const shown = await modal(p);
      assert.deepEqual([shown.open, shown.text, shown.save], [true, 'F13', true]);
      await click(p, '#key-capture-save');
      await flush(p);
      assert.deepEqual(await argsOf(p, 'cmd_save_activation_key'), [{ key: 'f13' }]);
      assert.equal(await text(p, 'activation-key-badge'), 'F13');
    } finally {
      await p.close();
    }
  });

  it('closes on Cancel and on the backdrop, but not on the dialog', async () => {
    const p = await openDashboard({ responses: { cmd_start_key_capture: { pending: true } } });
    try {
      await open(p);
      assert.deepEqual(await modal(p), {
        open: true, text: 'Press a key...', size: '13px', colour: 'rgba(255, 255, 255, 0.4)',
        border: 'rgba(94, 106, 210, 0.3)', save: false, raw: null,
      });
      await p.newCommands();
      await click(p, '#key-capture-overlay > div');
      assert.equal((await modal(p)).open, true);
      await click(p, '#key-capture-overlay');
      assert.equal((await modal(p)).open, false);
      assert.deepEqual(await p.newCommands(), ['cmd_stop_key_capture']);
      await open(p);
      await click(p, '#key-capture-cancel');
      assert.equal((await modal(p)).open, false);
      assert.equal(await p.eval(() => _captureAborted), true);
    } finally {
      await p.close();
    }
  });

  it('resets to the configured default key', async () => {
    const CASES = [
      { name: 'configured', config: { value: { ...configPayload('en'), keyboard: { default_activation_key: 'right-option' } } }, want: 'right-option', badge: 'Right Alt' },
      { name: 'no default', config: { value: { ...configPayload('en'), keyboard: {} } }, want: 'fn', badge: 'Fn' },
      { name: 'config fails', config: { error: 'unreadable' }, want: 'fn', badge: 'Fn' },
    ];
    for (const c of CASES) {
      const p = await openDashboard({
        config: withBehavior({ activation_key: 'left-shift' }),
        responses: { cmd_save_activation_key: { value: null } },
      });
      try {
        assert.equal(await text(p, 'activation-key-badge'), 'Left Shift');
        await p.respond('cmd_get_config', c.config);
        await click(p, '#activation-key-reset');
        await flush(p);
        assert.deepEqual(await argsOf(p, 'cmd_save_activation_key'), [{ key: c.want }], c.name);
        assert.equal(await text(p, 'activation-key-badge'), c.badge, c.name);
      } finally {
        await p.close();
      }
    }
  });
});

describe('microphone test', () => {
  // A mono 16-bit WAV of `ms` milliseconds of silence at `rate`, as Base64.
  function wavBase64(rate, ms) {
    const samples = Math.round((rate * ms) / 1000);
    const b = Buffer.alloc(44 + samples * 2);
    b.write('RIFF', 0);
    b.writeUInt32LE(36 + samples * 2, 4);
    b.write('WAVEfmt ', 8);
    b.writeUInt32LE(16, 16);
    b.writeUInt16LE(1, 20);
    b.writeUInt16LE(1, 22);
    b.writeUInt32LE(rate, 24);
    b.writeUInt32LE(rate * 2, 28);
    b.writeUInt16LE(2, 32);
    b.writeUInt16LE(16, 34);
    b.write('data', 36);
    b.writeUInt32LE(samples * 2, 40);
    return b.toString('base64');
  }

  const ui = (p) => p.eval(() => {
    const b = document.getElementById('btn-mic-capture');
    return {
      button: b.textContent,
      disabled: b.disabled,
      background: b.style.background,
      status: document.getElementById('mic-capture-status').textContent,
      area: !document.getElementById('mic-capture-area').classList.contains('hidden'),
      level: document.getElementById('mic-capture-level').style.width,
    };
  });

  it('records for 3 s, plays the recording back and resets', async () => {
    const p = await openDashboard({
      config: withBehavior({ input_device: 'USB Headset' }),
      responses: { cmd_start_mic_capture: { value: null }, cmd_stop_mic_capture: { value: wavBase64(16000, 50) } },
    });
    try {
      await p.emit('mic-test-level', 0.9);
      await click(p, '#btn-mic-capture');
      await click(p, '#btn-mic-capture');
      await p.eval(() => toggleMicCapture());
      await flush(p);
      assert.deepEqual(await argsOf(p, 'cmd_start_mic_capture'), [{ device: 'USB Headset' }], 'one test');
      assert.deepEqual(await ui(p), {
        button: 'Recording...', disabled: true, background: 'rgba(239, 68, 68, 0.8)',
        status: 'Recording for 3 seconds. Say something!', area: true, level: '0%',
      });
      assert.equal((await p.calls()).filter((c) => c.kind === 'listen' && c.event === 'mic-test-level').length, 1);
      await p.emit('mic-test-level', 0.25);
      assert.equal((await ui(p)).level, '25%');
      await p.tick(2999);
      assert.deepEqual(await argsOf(p, 'cmd_stop_mic_capture'), []);
      await p.tick(1);
      assert.deepEqual(await argsOf(p, 'cmd_stop_mic_capture'), [null]);
      await p.waitFor(() => document.getElementById('btn-mic-capture').textContent !== 'Recording...', null, 'playback');
      const playing = await ui(p);
      assert.equal(playing.level, '0%');
      assert.ok(
        (playing.button === 'Playing...' && playing.status === 'Playing back your recording...'
          && playing.background === 'rgba(94, 106, 210, 0.6)') || playing.button === 'Test',
        JSON.stringify(playing),
      );
      assert.ok(p.console.some((m) => m.text === 'Mic test: 1644 bytes, 16000 Hz, 0.05 s'), JSON.stringify(p.console));
      // Playback ends on its own (the media clock is real time) and the controls reset.
      await p.waitFor(() => document.getElementById('btn-mic-capture').textContent === 'Test', null, 'reset', 10000);
      assert.deepEqual(await ui(p), { button: 'Test', disabled: false, background: '', status: '', area: false, level: '0%' });
      assert.equal(await p.eval(() => micCaptureActive), false);
      await p.emit('mic-test-level', 0.7);
      assert.equal((await ui(p)).level, '0%', 'levels outside a test are ignored');
    } finally {
      await p.close();
    }
  });

  it('shows a failed test and resets 2 s later', async () => {
    const CASES = [
      { name: 'start fails', responses: { cmd_start_mic_capture: { error: 'err:error.mic_permission_denied' } }, ticks: 0 },
      { name: 'no audio', responses: { cmd_stop_mic_capture: { error: 'err:error.no_audio_captured' } }, ticks: 3000, want: 'Error: No audio was captured.' },
      { name: 'not Base64', responses: { cmd_stop_mic_capture: { value: '*** not base64 ***' } }, ticks: 3000 },
    ];
    for (const c of CASES) {
      const p = await openDashboard({ responses: { cmd_start_mic_capture: { value: null }, ...c.responses } });
      try {
        await click(p, '#btn-mic-capture');
        await flush(p);
        await p.tick(c.ticks);
        const shown = await ui(p);
        assert.ok(shown.status.startsWith('Error: '), `${c.name}: ${shown.status}`);
        if (c.want) assert.equal(shown.status, c.want);
        assert.equal(shown.level, '0%');
        assert.equal(shown.disabled, true, c.name);
        assert.equal(await p.eval(() => micCaptureActive), false);
        await p.tick(1999);
        assert.equal((await ui(p)).disabled, true);
        await p.tick(1);
        assert.deepEqual(await ui(p), { button: 'Test', disabled: false, background: '', status: '', area: false, level: '0%' }, c.name);
        assert.equal((await argsOf(p, 'cmd_start_mic_capture'))[0].device, null, 'system default');
      } finally {
        await p.close();
      }
    }
  });

  it('resets 1.5 s after a recording that cannot be played', async () => {
    const p = await openDashboard({
      responses: { cmd_start_mic_capture: { value: null }, cmd_stop_mic_capture: { value: Buffer.from('not a wav file').toString('base64') } },
    });
    try {
      await click(p, '#btn-mic-capture');
      await p.tick(3000);
      await p.waitFor(() => micCaptureActive === false, null, 'the playback failure');
      assert.equal((await ui(p)).button, 'Playing...');
      await p.tick(1499);
      assert.equal((await ui(p)).button, 'Playing...');
      await p.tick(1);
      assert.equal((await ui(p)).button, 'Test');
    } finally {
      await p.close();
    }
  });
});

describe('screenshots', () => {
  const SHOTS = path.join(process.env.TAVRINE_SCREENSHOT_DIR ?? path.join(FRONTEND_DIR, '..', 'screenshots'), 'dashboard');
  fs.mkdirSync(SHOTS, { recursive: true });
  const CASES = [
    { lang: 'en', script: /[A-Za-z]/ },
    { lang: 'de', script: /[A-Za-zäöüß]/ },
    { lang: 'ja', script: /[\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Han}]/u },
  ];

  for (const c of CASES) {
    it(`draws the Settings page and the key modal in ${c.lang}`, async () => {
      const cat = JSON.parse(fs.readFileSync(path.join(FRONTEND_DIR, 'locales', `${c.lang}.json`), 'utf8'));
      const p = await openDashboard({
        language: c.lang,
        viewport: { width: 860, height: 640 },
        deviceScaleFactor: 2,
        config: withBehavior({ language: c.lang, activation_key: 'right-control+right-shift', input_device: 'USB Headset' }, { model: 'auto' }),
        responses: { cmd_start_key_capture: { sequence: [{ value: 'left-command+space' }, { pending: true }] } },
      });
      try {
        // The account state decides this overlay; it is not this suite's to drive.
        await p.eval(() => document.getElementById('checking-overlay').classList.add('hidden'));
        await p.page.evaluate(() => document.fonts.ready.then(() => true));
        const heading = await p.eval(() => document.querySelector('#page-settings h1').textContent);
        assert.equal(heading, cat['dashboard.settings.heading']);
        assert.match(cat['dashboard.settings.mute_label'], c.script);
        const report = await glyphReport(p.page, { frontendDir: FRONTEND_DIR });
        assert.deepEqual(report.untraced, [], `${c.lang}: fonts whose files are unknown`);
        assert.deepEqual(report.nodes.filter((n) => n.missing.length > 0), [], `${c.lang}: characters drawn as boxes`);
        await p.page.screenshot({ path: path.join(SHOTS, `${c.lang}-settings.png`) });
        await click(p, '#activation-key-edit');
        await p.tick(100);
        await p.page.screenshot({ path: path.join(SHOTS, `${c.lang}-key-capture.png`) });
        assert.deepEqual(p.errors, []);
      } finally {
        await p.close();
      }
    });
  }
});
