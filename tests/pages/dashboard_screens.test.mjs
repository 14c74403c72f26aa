// Screenshots of the Account, Logs and Dictionary pages and the account overlays in English,
// German and Japanese, into <build>/screenshots/dashboard/ for a person to look at; each
// one also checks that no character on screen lacks a glyph.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startSuite, FRONTEND_DIR } from './support/harness.mjs';
import { glyphReport } from './support/glyphs.mjs';
import { openDashboard, SIGNED_IN } from './support/dashboard.mjs';

let suite;
before(async () => {
  suite = await startSuite();
});
after(() => suite.close());

const SHOTS = path.join(process.env.TAVRINE_SCREENSHOT_DIR ?? path.join(FRONTEND_DIR, '..', 'screenshots'), 'dashboard');
fs.mkdirSync(SHOTS, { recursive: true });

const AT = Date.parse('2026-03-02T10:00:00Z');
const LOG = [
  { timestamp: AT, level: 'info', message: 'Let us meet on Thursday at ten and go through the release notes together.',
    latency: { total_ms: 1840, encode_ms: 40, api_ms: 1700, inject_ms: 100, model: 'auto', diagnostics: { stt_model: 'mai-transcribe-1.5', stt_latency_ms: 1234 } } },
  { timestamp: AT - 60000, level: 'error', message: 'err:error.network' },
  { timestamp: AT - 120000, level: 'info', message: 'Short one.', latency: { total_ms: 700, encode_ms: 0, api_ms: 0, inject_ms: 0, model: 'auto' } },
];
const DICT = { entries: ['tavrine', 'WebKitGTK', 'PulseAudio', 'Kubernetes', 'Zürich', '東京'].map((term) => ({ term, enabled: true, source: 'manual' })) };

async function checkGlyphs(p, label) {
  await p.page.evaluate(() => document.body.offsetHeight);
  const report = await glyphReport(p.page, { frontendDir: FRONTEND_DIR });
  const boxes = report.nodes.filter((n) => n.missing.length > 0);
  assert.deepEqual(boxes, [], `${label}: characters drawn as boxes`);
}

async function shoot(p, name) {
  await checkGlyphs(p, name);
  await p.page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
}

describe('dashboard screenshots', () => {
  for (const language of ['en', 'de', 'ja']) {
    it(`draws the account, logs and dictionary pages in ${language}`, async () => {
      const p = await openDashboard(suite, {
        language,
        deviceScaleFactor: 1,
        responses: {
          cmd_get_session_status: { value: { state: 'authenticated', info: { ...SIGNED_IN.info, email: 'maria.example@example.com' } } },
          cmd_get_usage: { value: { total_requests: 128, total_audio_duration_ms: 754000 } },
          cmd_get_activity_log: { value: LOG },
          cmd_get_dictionary: { value: DICT },
        },
      });
      try {
        await p.eval(() => switchPage('account'));
        await p.waitFor(() => !document.querySelector('#usage-audio .shimmer'), null, 'usage');
        await shoot(p, `${language}-account`);

        await p.respond('cmd_get_session_status', { value: { state: 'authenticated', info: { ...SIGNED_IN.info, plan: 'paid', source: 'bulk_license', banned: true } } });
        await p.eval(() => switchPage('account'));
        await shoot(p, `${language}-account-paid`);

        await p.page.click('#delete-account-btn');
        await p.page.fill('#delete-modal-input', 'user@example.com');
        await shoot(p, `${language}-account-delete`);
        await p.eval(() => closeDeleteAccountModal());

        await p.eval(() => switchPage('logs'));
        await shoot(p, `${language}-logs`);
        await p.eval(() => switchPage('dictionary'));
        await p.waitFor(() => document.querySelectorAll('.dict-pill').length === 6, null, 'pills');
        await shoot(p, `${language}-dictionary`);

        await p.respond('cmd_get_activity_log', { value: [] });
        await p.respond('cmd_get_dictionary', { value: { entries: [] } });
        await p.eval(() => switchPage('logs'));
        await shoot(p, `${language}-logs-empty`);
        await p.eval(() => switchPage('dictionary'));
        await shoot(p, `${language}-dictionary-empty`);
        assert.deepEqual(p.errors, []);
      } finally {
        await p.close();
      }
    });

    it(`draws the login and checking overlays in ${language}`, async () => {
      const p = await openDashboard(suite, {
        language,
        viewport: { width: 380, height: 480 },
        random: 0,
        responses: { cmd_get_session_status: { value: { state: 'unknown', reason: 'network' } }, cmd_login: { value: null } },
      });
      try {
        await p.tick(1000 + 2000 + 4000);
        await p.waitFor(() => document.getElementById('checking-status').textContent.length > 20, null, 'persistent line');
        await shoot(p, `${language}-checking`);
        await p.emit('session-expired', null);
        await p.page.click('#overlay-login-btn');
        await shoot(p, `${language}-login-expired`);
      } finally {
        await p.close();
      }
    });
  }
});
