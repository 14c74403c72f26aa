// The page runtime as each page carries it: language choice, catalogue loading with the
// English fallback, t, tErr and applyI18n. Every page has its own copy, so each is tested.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, openPage, TEST_CATALOGUES, fixture } from './support/harness.mjs';

const PAGES = [
  { page: 'index.html', label: 'pill' },
  { page: 'login.html', label: 'login', shellRefused: true },
];

let suite;
before(async () => {
  suite = await startSuite();
});
after(() => suite.close());

function localeRequests() {
  return suite.server.takeRequests().filter((p) => p.startsWith('/locales/'));
}

const LOADING = [
  { name: 'English', language: 'en', lang: 'en', fetched: ['/locales/en.json'], sameTable: true },
  { name: 'German', language: 'de', lang: 'de', fetched: ['/locales/en.json', '/locales/de.json'], sameTable: false },
  // No such catalogue: the asset scheme answers with the pill page, which is not JSON.
  { name: 'unknown', language: 'xx', lang: 'xx', fetched: ['/locales/en.json', '/locales/xx.json'], sameTable: true },
  { name: 'empty', language: '', lang: 'en', fetched: ['/locales/en.json'], sameTable: true },
  {
    name: 'configuration unavailable',
    language: 'de',
    responses: { cmd_get_config: { error: 'settings unreadable' } },
    lang: 'en',
    fetched: ['/locales/en.json'],
    sameTable: true,
  },
];

const T_CASES = [
  { language: 'en', key: 'common.error', want: 'Error' },
  { language: 'de', key: 'common.error', want: 'Fehler' },
  { language: 'de', key: 'only.en', want: 'English only' },
  { language: 'xx', key: 'common.error', want: 'Error' },
  { language: '', key: 'common.error', want: 'Error' },
  { language: 'en', key: 'missing.key', want: 'missing.key' },
  { language: 'de', key: 'missing.key', want: 'missing.key' },
  { language: 'en', key: 'missing.key', params: { 0: 'x' }, want: 'missing.key' },
  { language: 'en', key: 'tpl.both', params: { 0: 'A', name: 'B' }, want: 'A|A|B|B' },
  { language: 'de', key: 'tpl.both', params: { 0: 'A', name: 'B' }, want: 'A/A/B/B' },
  // Numbered entries go first, and a value is inserted literally, never expanded again.
  { language: 'en', key: 'tpl.order', params: { name: '{0}', 0: 'zero' }, want: '{0} zero' },
  { language: 'en', key: 'error.server_error', params: { 0: "$&$1$$$'" }, want: "Server error ($&$1$$$')" },
  { language: 'en', key: 'error.server_error', params: { 0: 503, 1: 'ignored' }, want: 'Server error (503)' },
];

const TERR_CASES = [
  { language: 'en', raw: 'err:error.server_error|503', want: 'Server error (503)' },
  { language: 'de', raw: 'err:error.server_error|503', want: 'Serverfehler (503)' },
  { language: 'xx', raw: 'err:error.server_error|503', want: 'Server error (503)' },
  { language: '', raw: 'err:error.server_error|503', want: 'Server error (503)' },
  { language: 'en', raw: 'err:error.server_error', want: 'Server error ({0})' },
  { language: 'en', raw: 'err:error.server_error|503|extra', want: 'Server error (503)' },
  { language: 'de', raw: 'err:error.session_expired', want: 'Session expired. Please log in again.' },
  { language: 'en', raw: 'err:', want: '' },
  { language: 'en', raw: 'err:no.such.key|1', want: 'no.such.key' },
  { language: 'en', raw: 'The service said: a|b', want: 'The service said: a|b' },
  { language: 'en', raw: 'ERR:error.server_error', want: 'ERR:error.server_error' },
  { language: 'en', raw: null, want: '' },
  { language: 'en', raw: undefined, want: '' },
  { language: 'en', raw: 42, want: '42' },
];

for (const target of PAGES) {
  describe(`runtime of ${target.page}`, () => {
    it('chooses the language and loads at most two catalogues', async () => {
      for (const c of LOADING) {
        const p = await openPage(suite, {
          ...target,
          language: c.language,
          responses: c.responses,
          expectLang: c.lang,
          overlay: TEST_CATALOGUES,
        });
        try {
          assert.equal(await p.eval(() => document.documentElement.lang), c.lang, c.name);
          assert.deepEqual(localeRequests(), c.fetched, c.name);
          assert.equal(await p.eval(() => _i18n === _i18nFallback), c.sameTable, c.name);
          assert.equal(await p.eval(() => t('common.error')), c.lang === 'de' ? 'Fehler' : 'Error', c.name);
        } finally {
          await p.close();
        }
      }
    });

    it('looks texts up with per-key English fallback and fills placeholders', async () => {
      for (const language of ['en', 'de', 'xx', '']) {
        const p = await openPage(suite, { ...target, language, overlay: TEST_CATALOGUES });
        try {
          for (const c of T_CASES.filter((x) => x.language === language)) {
            const got = await p.eval(([k, params]) => (params === null ? t(k) : t(k, params)), [c.key, c.params ?? null]);
            assert.equal(got, c.want, `${language || '(empty)'}: t(${c.key}, ${JSON.stringify(c.params)})`);
          }
          for (const c of TERR_CASES.filter((x) => x.language === language)) {
            const got = await p.eval(
              ([raw, absent]) => tErr(absent ? undefined : raw),
              [c.raw ?? null, c.raw === undefined],
            );
            assert.equal(got, c.want, `${language || '(empty)'}: tErr(${JSON.stringify(c.raw)})`);
          }
        } finally {
          await p.close();
        }
      }
    });
  });
}

describe('applyI18n on the pill page', () => {
  it('replaces marked texts as plain text and keeps the markup text of unknown keys', async () => {
    const p = await openPage(suite, { language: 'de', overlay: TEST_CATALOGUES });
    try {
      const got = await p.eval(() => {
        const host = document.createElement('div');
        host.innerHTML = '<span data-i18n="common.error"><b>old</b></span><span data-i18n="no.such.key">Kept</span>';
        document.body.appendChild(host);
        applyI18n();
        const [known, unknown] = host.children;
        return [known.textContent, known.children.length, unknown.textContent, document.getElementById('errorText').textContent];
      });
      assert.deepEqual(got, ['Fehler', 0, 'Kept', 'Fehler']);
    } finally {
      await p.close();
    }
  });

  it('runs in English keys when the English catalogue is unreadable, and says so', async () => {
    const p = await openPage(suite, {
      language: 'de',
      overlay: { 'locales/en.json': 'not json', 'locales/de.json': fixture('locales/de.json') },
    });
    try {
      assert.equal(await p.eval(() => t('common.error')), 'Fehler');
      assert.equal(await p.eval(() => t('only.en')), 'only.en');
      assert.ok(
        p.console.some((m) => m.type === 'error' && m.text.startsWith('i18n en fallback load failed:')),
        JSON.stringify(p.console),
      );
    } finally {
      await p.close();
    }
  });
});

describe('host-mock.js', () => {
  const PROBE = { 'preview.html': '<!DOCTYPE html><script src="host-mock.js"></script><p>preview</p>' };

  it('stands in for the bridge in a plain browser', async () => {
    const p = await openPage(suite, { page: 'preview.html', host: false, waitForI18n: false, overlay: PROBE });
    try {
      const got = await p.eval(async () => {
        const { invoke } = window.__HOST__.ipc;
        let heard = false;
        const unlisten = await window.__HOST__.events.listen('state-change', () => { heard = true; });
        const win = window.__HOST__.windowing.getCurrentWindow();
        await win.setSize(new window.__HOST__.units.LogicalSize(820, 636));
        await win.center();
        return {
          config: await invoke('cmd_get_config'),
          languages: await invoke('cmd_get_languages'),
          platform: await invoke('cmd_get_platform'),
          mic: await invoke('cmd_check_microphone_detail'),
          update: await invoke('cmd_check_update'),
          write: await invoke('cmd_save_lang', { lang: 'de' }),
          unknown: await invoke('cmd_no_such_command'),
          version: await window.__HOST__.about.getVersion(),
          unlisten: typeof unlisten,
          heard,
        };
      });
      assert.equal(got.config.behavior.language, 'en');
      assert.equal(got.languages.length, 36);
      assert.deepEqual(got.languages[8], ['en', 'English']);
      assert.equal(got.platform, 'macos');
      assert.equal(got.mic.status, 'not_granted');
      assert.equal(got.update, null);
      assert.equal(got.write, null);
      assert.equal(got.unknown, null);
      assert.equal(typeof got.version, 'string');
      assert.equal(got.unlisten, 'function');
      assert.equal(got.heard, false);
      const warnings = p.console.filter((m) => m.type === 'warning').map((m) => m.text);
      assert.equal(warnings.length, 1, JSON.stringify(warnings));
      assert.match(warnings[0], /cmd_no_such_command/);
      assert.ok(p.console.some((m) => /preview/i.test(m.text) && m.type !== 'warning'));
    } finally {
      await p.close();
    }
  });

  it('leaves a real bridge alone', async () => {
    const p = await openPage(suite, { page: 'preview.html', waitForI18n: false, overlay: PROBE });
    try {
      await p.eval(() => window.__HOST__.ipc.invoke('cmd_get_platform'));
      assert.deepEqual(await p.invoked(), ['cmd_get_platform']);
      assert.equal(p.console.length, 0, JSON.stringify(p.console));
    } finally {
      await p.close();
    }
  });
});
