// The login page and the pill in the languages whose scripts need more than the Latin
// fonts: every character on screen comes from a font that has it. Screenshots of each
// state land in <build>/screenshots/i18n/ for a person to look at.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startSuite, openPage, FRONTEND_DIR } from './support/harness.mjs';
import { glyphReport } from './support/glyphs.mjs';

let suite;
before(async () => {
  suite = await startSuite();
});
after(() => suite.close());

const SHOTS = path.join(process.env.TAVRINE_SCREENSHOT_DIR ?? path.join(FRONTEND_DIR, '..', 'screenshots'), 'i18n');
fs.mkdirSync(SHOTS, { recursive: true });

// Each language with the script its texts must be written in, so a catalogue that still
// holds English cannot pass unnoticed.
const LANGUAGES = [
  { lang: 'ja', script: /[\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Han}]/u },
  { lang: 'ru', script: /\p{Script=Cyrillic}/u },
  { lang: 'el', script: /\p{Script=Greek}/u },
  { lang: 'kn', script: /\p{Script=Kannada}/u },
  { lang: 'ml', script: /\p{Script=Malayalam}/u },
];

const LOGIN_VIEW = { width: 380, height: 480 };
const PILL_VIEW = { width: 310, height: 120 };

function catalogue(lang) {
  return JSON.parse(fs.readFileSync(path.join(FRONTEND_DIR, 'locales', `${lang}.json`), 'utf8'));
}

async function checkGlyphs(p, wanted, label) {
  // A text set a moment ago may not be laid out yet: force layout and ask again for a while.
  let report;
  for (let attempt = 0; attempt < 50; attempt += 1) {
    await p.page.evaluate(() => document.body.offsetHeight);
    report = await glyphReport(p.page, { frontendDir: FRONTEND_DIR });
    const drawnNow = report.nodes.map((n) => n.text);
    if (wanted.every((text) => drawnNow.includes(text))) break;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  assert.deepEqual(report.untraced, [], `${label}: fonts whose files are unknown`);
  const boxes = report.nodes.filter((n) => n.missing.length > 0);
  assert.deepEqual(boxes, [], `${label}: characters drawn as boxes`);
  const drawn = report.nodes.map((n) => n.text);
  for (const text of wanted) assert.ok(drawn.includes(text), `${label}: "${text}" was not drawn (drawn: ${JSON.stringify(drawn)})`);
  return report;
}

function shoot(p, name) {
  return p.page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
}

// Texts cut short or wider than the window: not a failure (the pill cuts errors short on
// purpose), but worth a look in the translation.
async function noteClipped(t, p, label, selectors) {
  const clipped = await p.eval((sels) => sels.flatMap((sel) => {
    const el = document.querySelector(sel);
    const box = el.getBoundingClientRect();
    const cut = el.scrollWidth > el.clientWidth + 1 || box.left < 0 || box.right > window.innerWidth;
    return cut ? [`${sel} "${el.textContent}"`] : [];
  }), selectors);
  for (const what of clipped) t.diagnostic(`${label}: clipped ${what}`);
}

const settled = (p, part, width) => p.waitFor(
  ([cls, w]) => Number(getComputedStyle(document.querySelector(`.${cls}`)).opacity) === 1
    && Math.round(document.getElementById('pill').getBoundingClientRect().width) === w,
  [part, width],
  `${part} shown`,
);

describe('scripts beyond Latin', () => {
  for (const { lang, script } of LANGUAGES) {
    it(`draws the login page in ${lang}`, async (t) => {
      const cat = catalogue(lang);
      for (const key of ['login_overlay.subtitle', 'login_overlay.login_button', 'dashboard.account.complete_login']) {
        assert.match(cat[key], script, `${lang} ${key}`);
      }
      const p = await openPage(suite, {
        page: 'login.html',
        label: 'login',
        shellRefused: true,
        language: lang,
        viewport: LOGIN_VIEW,
        deviceScaleFactor: 2,
        responses: { cmd_login: { pending: true } },
      });
      try {
        await p.page.click('#login-btn');
        await checkGlyphs(p, [cat['login_overlay.subtitle'], cat['login_overlay.login_button'],
          cat['dashboard.account.opening_browser']], `${lang} login, opening`);
        await p.settle('cmd_login', { value: null });
        await p.waitFor((want) => document.getElementById('status').textContent === want,
          cat['dashboard.account.complete_login'], 'completion prompt');
        await checkGlyphs(p, [cat['dashboard.account.complete_login']], `${lang} login, prompt`);
        await noteClipped(t, p, `${lang} login`, ['#subtitle', '#login-btn', '#status']);
        await shoot(p, `${lang}-login`);

        await p.respond('cmd_login', { error: 'err:error.network' });
        await p.page.click('#login-btn');
        const line = `${cat['common.error']}: ${cat['error.network']}`;
        await p.waitFor((want) => document.getElementById('status').textContent === want, line, 'error line');
        await checkGlyphs(p, [line], `${lang} login, error`);
        await noteClipped(t, p, `${lang} login error`, ['#status']);
        await shoot(p, `${lang}-login-error`);
      } finally {
        await p.close();
      }
    });

    it(`draws the pill's error lines and copied preview in ${lang}`, async (t) => {
      const cat = catalogue(lang);
      const codes = Object.keys(cat).filter((k) => k.startsWith('error.'));
      assert.ok(codes.length > 0, `${lang}: no error texts`);
      const p = await openPage(suite, { language: lang, viewport: PILL_VIEW, deviceScaleFactor: 2 });
      try {
        await p.tick(20); // first frame: the pill fades in
        for (const code of codes) {
          // Codes with a detail take it after a bar; the others ignore it.
          await p.emit('processing-error', `err:${code}|503`);
          await p.tick(20); // one frame, so the new line is laid out before fonts are asked
          const shown = await p.eval(() => document.getElementById('errorText').textContent);
          assert.match(shown, script, `${lang} ${code}`);
          await checkGlyphs(p, [shown], `${lang} pill, ${code}`);
        }
        await p.emit('processing-error', 'err:error.network');
        await settled(p, 'error-content', 230);
        await noteClipped(t, p, `${lang} pill error.network`, ['#errorText']);
        await shoot(p, `${lang}-pill`);

        // A dictation in the same language replaces the error once it has timed out.
        await p.tick(3000);
        const transcript = cat['dashboard.account.complete_login'];
        await p.emit('state-change', 'processing');
        await p.emit('clipboard-set', transcript);
        await settled(p, 'clipboard-feedback', 230);
        await checkGlyphs(p, [transcript], `${lang} pill, copied`);
        await shoot(p, `${lang}-pill-copied`);
        assert.deepEqual(p.errors, [], 'page errors');
      } finally {
        await p.close();
      }
    });
  }

  it('reports a character that no installed font has', async () => {
    // A private-use character of the last plane and a letter of a recent script (Kawi)
    // that no font of the machine covers, between Cyrillic that is covered.
    const ru = catalogue('ru');
    const subtitle = `${ru['login_overlay.subtitle']} \u{10FFFD} \u{11F04}`;
    const p = await openPage(suite, {
      page: 'login.html',
      label: 'login',
      shellRefused: true,
      language: 'ru',
      viewport: LOGIN_VIEW,
      overlay: { 'locales/ru.json': JSON.stringify({ ...ru, 'login_overlay.subtitle': subtitle }) },
    });
    try {
      const report = await glyphReport(p.page, { frontendDir: FRONTEND_DIR });
      const boxes = report.nodes.filter((n) => n.missing.length > 0);
      assert.deepEqual(boxes.map((n) => [n.text, n.missing]), [[subtitle, ['U+10FFFD', 'U+11F04']]]);
    } finally {
      await p.close();
    }
  });
});
