// The dashboard's Logs and Dictionary pages: what each entry shows, the empty and failed
// states, copying, clearing, the dictionary edits with input-method composition, and the
// events and focus changes that reload each list.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite } from './support/harness.mjs';
import { openDashboard } from './support/dashboard.mjs';

let suite;
before(async () => {
  suite = await startSuite();
});
after(() => suite.close());

const AT = Date.parse('2026-03-02T10:00:00Z');
// Times read in the browser's own locale and time zone; "{t}" stands for AT's.
const T = '{t}';

const cards = (p) => p.eval(() => [...document.querySelectorAll('#logs-container .log-entry')].map((card) => ({
  error: card.classList.contains('error'),
  message: card.querySelector('.log-message').textContent,
  markup: card.querySelector('.log-message').children.length,
  badge: card.querySelector('.log-badge')?.textContent ?? null,
  time: card.querySelector('.log-time').textContent,
  copy: card.querySelector('.log-copy') !== null,
})));

const listText = (p, id) => p.eval((el) => document.getElementById(el).textContent, id);

describe('logs page', () => {
  it('shows one card per entry with its model, timings and copy button', async () => {
    const ENTRIES = [
      { entry: { timestamp: AT, level: 'info', message: 'hello world', latency: { total_ms: 2345, encode_ms: 1, api_ms: 2, inject_ms: 3, model: 'auto', diagnostics: { stt_model: 'm1', stt_latency_ms: 1234 } } },
        want: { error: false, message: 'hello world', badge: 'm1 · 1.2s', time: `${T} · 2.3s`, copy: true } },
      { entry: { timestamp: AT, level: 'info', message: 'model only', latency: { total_ms: 950, encode_ms: 0, api_ms: 0, inject_ms: 0, model: 'auto' } },
        want: { badge: 'auto', time: `${T} · 0.9s` } },
      { entry: { timestamp: AT, level: 'info', message: 'service model, no latency', latency: { total_ms: 0, encode_ms: 0, api_ms: 0, inject_ms: 0, diagnostics: { stt_model: 'm2' } } },
        want: { badge: 'm2', time: `${T} · 0.0s` } },
      { entry: { timestamp: AT, level: 'info', message: 'no timings' }, want: { badge: null, time: T, copy: true } },
      { entry: { timestamp: AT, level: 'info', message: 'err:error.network' }, want: { error: false, message: 'err:error.network' } },
      { entry: { timestamp: AT, level: 'info', message: '<img src=x onerror="window.__owned=1"><b>bold</b> & more' },
        want: { message: '<img src=x onerror="window.__owned=1"><b>bold</b> & more', markup: 0 } },
      { entry: { timestamp: AT, level: 'error', message: 'err:error.network', latency: { total_ms: 5, encode_ms: 0, api_ms: 0, inject_ms: 0, model: 'x' } },
        want: { error: true, message: 'Network error. Check your connection and try again.', badge: null, time: T, copy: false } },
      { entry: { timestamp: AT, level: 'error', message: 'err:error.server_error|503' }, want: { error: true, message: 'Server error (503)' } },
      { entry: { timestamp: AT, level: 'error', message: 'Quota <b>exceeded</b>' }, want: { error: true, message: 'Quota <b>exceeded</b>', markup: 0 } },
    ];
    const p = await openDashboard(suite, { responses: { cmd_get_activity_log: { value: ENTRIES.map((e) => e.entry) } } });
    try {
      await p.page.click('[data-page="logs"]');
      const stamp = await p.eval((ts) => new Date(ts).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' }), AT);
      assert.match(stamp, /^\D*\d{2}\D\d{2}/, 'two-digit hour and minute');
      const got = await cards(p);
      assert.equal(got.length, ENTRIES.length);
      ENTRIES.forEach((c, i) => {
        for (const [k, v] of Object.entries(c.want)) {
          assert.equal(got[i][k], typeof v === 'string' ? v.replace(T, stamp) : v, `${c.entry.message}: ${k}`);
        }
      });
      assert.equal(await p.eval(() => window.__owned), undefined);
      const errorCard = await p.eval(() => {
        const s = getComputedStyle(document.querySelectorAll('.log-entry')[6]);
        return [s.borderLeftWidth, s.borderLeftColor, getComputedStyle(document.querySelectorAll('.log-message')[6]).color];
      });
      assert.deepEqual(errorCard, ['2px', 'rgba(239, 68, 68, 0.3)', 'rgba(239, 68, 68, 0.7)']);
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  });

  it('shows the placeholder for an empty log and nothing after a failed load', async () => {
    const p = await openDashboard(suite, { responses: { cmd_get_activity_log: { value: [] } } });
    try {
      await p.page.click('[data-page="logs"]');
      assert.equal(await listText(p, 'logs-container'), 'No activity yet. Your dictations will show up here.');
      await p.respond('cmd_get_activity_log', { value: null });
      await p.eval(() => loadLogs());
      assert.equal(await listText(p, 'logs-container'), 'No activity yet. Your dictations will show up here.');
      await p.respond('cmd_get_activity_log', { error: 'boom' });
      await p.eval(() => loadLogs());
      assert.equal(await listText(p, 'logs-container'), '');
      assert.ok(p.console.some((m) => m.type === 'error' && m.text.includes('boom')), 'the failure is logged');
    } finally {
      await p.close();
    }
  });

  it('copies the raw transcript and shows a check mark for 1.5 s', async () => {
    const ENTRIES = [
      { timestamp: AT, level: 'info', message: 'first <b>raw</b>  text ' },
      { timestamp: AT, level: 'info', message: 'second' },
    ];
    const p = await openDashboard(suite, { responses: { cmd_get_activity_log: { value: ENTRIES } } });
    try {
      await p.page.click('[data-page="logs"]');
      const copyButton = p.page.locator('.log-copy').first();
      assert.equal(await copyButton.getAttribute('title'), 'Copy');
      assert.equal(await p.eval(() => document.querySelector('.log-copy svg').classList.contains('lucide-copy')), true);
      await copyButton.click();
      assert.deepEqual(await p.eval(() => window.__copied), ['first <b>raw</b>  text ']);
      const look = () => p.eval(() => {
        const b = document.querySelector('.log-copy');
        return [b.querySelector('svg').classList.contains('lucide-check'), getComputedStyle(b).color];
      });
      assert.deepEqual(await look(), [true, 'rgba(74, 222, 128, 0.7)']);
      await p.tick(1499);
      assert.equal((await look())[0], true);
      await p.tick(1);
      assert.equal((await look())[0], false);

      // A refused write changes nothing.
      await p.eval(() => { window.__clipboardRefuses = true; });
      await p.page.locator('.log-copy').nth(1).click();
      assert.equal(await p.eval(() => document.querySelectorAll('.log-copy')[1].querySelector('svg').classList.contains('lucide-copy')), true);
    } finally {
      await p.close();
    }
  });

  it('clears the history without asking, and keeps the list when clearing fails', async () => {
    const one = [{ timestamp: AT, level: 'info', message: 'kept' }];
    const p = await openDashboard(suite, { responses: { cmd_get_activity_log: { value: one }, cmd_clear_transcript_log: { error: 'disk full' } } });
    try {
      await p.page.click('[data-page="logs"]');
      await p.newCommands();
      await p.page.getByText('Clear history').click();
      assert.deepEqual(await p.newCommands(), ['cmd_clear_transcript_log']);
      assert.equal((await cards(p)).length, 1);

      await p.respond('cmd_clear_transcript_log', { value: null });
      await p.respond('cmd_get_activity_log', { value: [] });
      await p.page.getByText('Clear history').click();
      assert.deepEqual(await p.newCommands(), ['cmd_clear_transcript_log', 'cmd_get_activity_log']);
      assert.equal(await listText(p, 'logs-container'), 'No activity yet. Your dictations will show up here.');
    } finally {
      await p.close();
    }
  });

  it('reloads on the dictation events and on focus only while the Logs page is shown', async () => {
    const p = await openDashboard(suite, { responses: { cmd_get_activity_log: { value: [] }, cmd_get_dictionary: { value: { entries: [] } } } });
    try {
      const TRIGGERS = [
        { fire: () => p.emit('processing-error', 'err:error.network'), reloads: true },
        { fire: () => p.emit('clipboard-set', 'hello'), reloads: true },
        { fire: () => p.emit('state-change', 'idle'), reloads: true },
        { fire: () => p.emit('state-change', 'processing'), reloads: false },
        { fire: () => p.emit('state-change', 'push-to-talk'), reloads: false },
        { fire: () => p.eval(() => window.dispatchEvent(new Event('focus'))), reloads: true },
      ];
      for (const page of ['settings', 'account', 'dictionary', 'logs']) {
        await p.eval((name) => switchPage(name), page);
        for (const [i, trig] of TRIGGERS.entries()) {
          await p.newCommands();
          await trig.fire();
          const loads = (await p.newCommands()).filter((c) => c === 'cmd_get_activity_log').length;
          assert.equal(loads, page === 'logs' && trig.reloads ? 1 : 0, `${page}, trigger ${i}`);
        }
      }
    } finally {
      await p.close();
    }
  });
});

const pills = (p) => p.eval(() => [...document.querySelectorAll('#dict-entries-container .dict-pill')].map((pill) => pill.firstChild.textContent));

describe('dictionary page', () => {
  const DICT = { entries: [{ term: 'tavrine', enabled: true, source: 'manual' }, { term: '<b>WebKitGTK</b>', enabled: false, source: 'synced' }] };

  it('pulls before it shows the list, shows the local list when the pull fails, and the placeholder when empty', async () => {
    const p = await openDashboard(suite, { responses: { cmd_sync_dictionary_pull: { pending: true }, cmd_get_dictionary: { value: DICT } } });
    try {
      await p.eval(() => switchPage('dictionary'));
      await p.newCommands();
      assert.equal(await listText(p, 'dict-entries-container'), '', 'empty, without placeholder, during the pull');
      await p.settle('cmd_sync_dictionary_pull', { error: 'err:error.network' });
      await p.waitFor(() => document.querySelectorAll('.dict-pill').length === 2, null, 'pills');
      assert.deepEqual(await pills(p), ['tavrine', '<b>WebKitGTK</b>']);
      assert.equal(await p.eval(() => document.querySelector('.dict-pill').firstChild.children.length), 0);
      assert.equal(await p.eval(() => document.querySelector('.dict-pill button').title), 'Remove');
      assert.deepEqual(await p.newCommands(), ['cmd_get_dictionary']);

      await p.respond('cmd_sync_dictionary_pull', { value: null });
      await p.respond('cmd_get_dictionary', { value: { entries: [] } });
      await p.eval(() => switchPage('dictionary'));
      assert.deepEqual(await p.newCommands(), ['cmd_sync_dictionary_pull', 'cmd_get_dictionary']);
      assert.equal(await listText(p, 'dict-entries-container'), 'No words yet.');

      await p.respond('cmd_get_dictionary', { value: {} });
      await p.eval(() => loadDictionary(false));
      assert.equal(await listText(p, 'dict-entries-container'), 'No words yet.');

      await p.respond('cmd_get_dictionary', { error: 'unreadable' });
      await p.eval(() => switchPage('dictionary'));
      assert.equal(await listText(p, 'dict-entries-container'), '', 'a failed load shows nothing');
    } finally {
      await p.close();
    }
  });

  it('adds the trimmed term, removes by the term shown, and reloads without a pull', async () => {
    const p = await openDashboard(suite, { responses: { cmd_get_dictionary: { value: DICT } } });
    try {
      await p.eval(() => switchPage('dictionary'));
      await p.newCommands();
      await p.page.fill('#dict-input', '   Kubernetes  ');
      await p.page.getByText('Add', { exact: true }).click();
      assert.deepEqual((await p.calls()).filter((c) => c.cmd === 'cmd_add_dictionary_entry').map((c) => c.args), [{ term: 'Kubernetes' }]);
      assert.deepEqual(await p.newCommands(), ['cmd_add_dictionary_entry', 'cmd_get_dictionary']);
      assert.equal(await p.eval(() => document.getElementById('dict-input').value), '');

      // Blank input: nothing is sent.
      await p.page.fill('#dict-input', '   ');
      await p.page.press('#dict-input', 'Enter');
      assert.deepEqual(await p.newCommands(), []);

      // A failed add keeps the typed text.
      await p.respond('cmd_add_dictionary_entry', { error: 'disk full' });
      await p.page.fill('#dict-input', 'kept');
      await p.page.press('#dict-input', 'Enter');
      assert.deepEqual(await p.newCommands(), ['cmd_add_dictionary_entry']);
      assert.equal(await p.eval(() => document.getElementById('dict-input').value), 'kept');

      await p.page.locator('.dict-pill button').nth(1).click();
      assert.deepEqual((await p.calls()).filter((c) => c.cmd === 'cmd_remove_dictionary_entry').map((c) => c.args), [{ term: '<b>WebKitGTK</b>' }]);
      assert.deepEqual(await p.newCommands(), ['cmd_remove_dictionary_entry', 'cmd_get_dictionary']);
      // A position that is gone does nothing.
      await p.eval(() => removeDictByIdx(7));
      assert.deepEqual(await p.newCommands(), []);
    } finally {
      await p.close();
    }
  });

  it('does not add the term with the Enter that confirms an input-method conversion', async () => {
    const p = await openDashboard(suite, { responses: { cmd_get_dictionary: { value: { entries: [] } } } });
    try {
      await p.eval(() => switchPage('dictionary'));
      await p.page.focus('#dict-input');
      await p.newCommands();
      const cdp = await p.page.context().newCDPSession(p.page);
      // Type "にほん" through the input method and convert it to 日本.
      await cdp.send('Input.imeSetComposition', { text: 'にほん', selectionStart: 3, selectionEnd: 3 });
      const keydown = (init) => p.eval((i) => document.getElementById('dict-input')
        .dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...i })), init);
      // Enter while composing (as the input method reports it).
      await keydown({ key: 'Enter', isComposing: true });
      await keydown({ key: 'Enter', keyCode: 229 });
      assert.deepEqual(await p.newCommands(), []);
      await cdp.send('Input.insertText', { text: '日本' });
      assert.equal(await p.eval(() => document.getElementById('dict-input').value), '日本');
      // The confirming Enter arrives just after the composition ended.
      await p.page.keyboard.press('Enter');
      await p.tick(299);
      await p.page.keyboard.press('Enter');
      assert.deepEqual(await p.newCommands(), [], 'ignored within 300 ms of the conversion');
      await p.tick(1);
      await p.page.keyboard.press('Enter');
      assert.deepEqual((await p.calls()).filter((c) => c.cmd === 'cmd_add_dictionary_entry').map((c) => c.args), [{ term: '日本' }]);
      await cdp.detach();
    } finally {
      await p.close();
    }
  });

  it('pulls again when the window regains the focus with the page shown', async () => {
    const p = await openDashboard(suite, { responses: { cmd_get_dictionary: { value: DICT } } });
    try {
      const focus = () => p.eval(() => window.dispatchEvent(new Event('focus')));
      for (const page of ['settings', 'logs', 'dictionary']) {
        await p.eval((name) => switchPage(name), page);
        await p.newCommands();
        await focus();
        const got = (await p.newCommands()).filter((c) => c.startsWith('cmd_sync') || c === 'cmd_get_dictionary');
        assert.deepEqual(got, page === 'dictionary' ? ['cmd_sync_dictionary_pull', 'cmd_get_dictionary'] : [], page);
      }
    } finally {
      await p.close();
    }
  });
});
