// The onboarding wizard: which steps a run shows and where it resumes, the permission polls
// on the fake clock, the key trial's events, choosing another key, and the finish. Every
// step is also photographed in English, German and Japanese into
// <build>/screenshots/onboarding/ for a person to look at.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { FRONTEND_DIR, startSuite, openPage, configPayload } from './support/harness.mjs';

const SHOTS = path.join(process.env.TAVRINE_SCREENSHOT_DIR ?? path.join(FRONTEND_DIR, '..', 'screenshots'), 'onboarding');
const EN = JSON.parse(fs.readFileSync(path.join(FRONTEND_DIR, 'locales/en.json'), 'utf8'));

let suite;
before(async () => {
  suite = await startSuite();
});
after(() => suite.close());

const MIC_OK = { value: { status: 'ok', detail: null } };
const MIC_WAIT = { value: { status: 'not_granted', detail: null } };

// mic/trusted: what the silent checks answer at start; saved: the stored step.
async function openWizard({ mic = MIC_WAIT, trusted = false, saved = 0, responses = {}, language = 'en', config } = {}) {
  const p = await openPage(suite, {
    page: 'setup.html',
    label: 'setup',
    language,
    config,
    viewport: { width: 480, height: 560 },
    responses: {
      cmd_check_microphone_detail: mic,
      cmd_check_accessibility: { value: trusted },
      cmd_get_onboarding_step: typeof saved === 'number' ? { value: saved } : saved,
      cmd_get_platform: { value: 'macos' },
      ...responses,
    },
  });
  await p.waitFor(() => typeof currentStep === 'number' && currentStep !== 1, undefined, 'the first step');
  return p;
}

const view = (p) => p.eval(() => ({
  flow: stepFlow,
  step: currentStep,
  shown: [...document.querySelectorAll('.step')].filter((s) => !s.classList.contains('hidden')).map((s) => s.id),
  dots: [...document.querySelectorAll('#progress > div')].map((d) => d.dataset.state),
  back: !document.getElementById('btn-back').classList.contains('hidden'),
  next: document.getElementById('btn-next').textContent,
  nextEnabled: !document.getElementById('btn-next').disabled,
  mic: document.getElementById('mic-status-text').textContent,
  micGreen: !!document.querySelector('#status-2 .checkmark'),
  card: document.getElementById('fn-tutorial').className,
  instruction: document.getElementById('fn-instruction').textContent,
  legend: document.getElementById('trial-key-visual').textContent,
  description: document.getElementById('trial-description').textContent,
}));

const countOf = async (p, cmd) => (await p.invoked()).filter((c) => c === cmd).length;
const argsOf = async (p, cmd) => (await p.calls()).filter((c) => c.kind === 'invoke' && c.cmd === cmd).map((c) => c.args);
async function waitConsole(p, prefix) {
  for (let i = 0; i < 250 && !p.console.some((m) => m.text.startsWith(prefix)); i += 1) {
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.ok(p.console.some((m) => m.text.startsWith(prefix)), `console: ${prefix}`);
}
const settleMicro = (p) => p.eval(() => new Promise((r) => queueMicrotask(r)));

describe('setup wizard', () => {
  it('carries the English catalogue texts in its markup', () => {
    const markup = fs.readFileSync(path.join(FRONTEND_DIR, 'setup.html'), 'utf8');
    const marked = [...markup.matchAll(/data-i18n="([a-z_.]+)">([^<]*)</g)];
    assert.equal(marked.length, (markup.match(/data-i18n=/g) ?? []).length, 'every marked element holds text only');
    assert.equal(marked.length, 16);
    for (const [, key, text] of marked) assert.equal(text.replaceAll('&amp;', '&'), EN[key], key);
  });

  it('shows only the steps still needed and resumes at the saved one', async () => {
    const CASES = [
      { mic: MIC_OK, trusted: true, saved: 0, flow: [4, 6], step: 4, dots: ['current', 'later'], back: false },
      { mic: MIC_OK, trusted: true, saved: 6, flow: [4, 6], step: 6, dots: ['done', 'current'], back: true },
      { mic: MIC_OK, trusted: false, saved: 2, flow: [3, 4, 6], step: 3, dots: ['current', 'later', 'later'], back: false },
      { mic: MIC_WAIT, trusted: false, saved: 4, flow: [2, 3, 4, 6], step: 4, dots: ['done', 'done', 'current', 'later'], back: true },
      { mic: MIC_WAIT, trusted: true, saved: 1, flow: [2, 4, 6], step: 2, back: false },
      { mic: MIC_WAIT, trusted: true, saved: 5, flow: [2, 4, 6], step: 2, back: false },
      { mic: MIC_WAIT, trusted: true, saved: 7, flow: [2, 4, 6], step: 2, back: false },
      { mic: { error: 'no sound server' }, trusted: true, saved: 0, flow: [2, 4, 6], step: 2, back: false },
      { mic: MIC_OK, trusted: true, saved: { error: 'unreadable' }, flow: [4, 6], step: 4, back: false },
    ];
    for (const c of CASES) {
      const p = await openWizard(c);
      try {
        const v = await view(p);
        const label = JSON.stringify({ mic: c.mic, trusted: c.trusted, saved: c.saved });
        assert.deepEqual(v.flow, c.flow, label);
        assert.equal(v.step, c.step, label);
        assert.deepEqual(v.shown, [`step-${c.step}`], label);
        if (c.dots) assert.deepEqual(v.dots, c.dots, label);
        assert.equal(v.back, c.back, label);
        assert.equal(await countOf(p, 'cmd_save_onboarding_step'), 0, 'the starting step is not saved again');
        assert.deepEqual(p.errors, []);
      } finally {
        await p.close();
      }
    }
  });

  it('polls the microphone every second and follows what it answers', async () => {
    const p = await openWizard({ mic: MIC_WAIT, trusted: true });
    try {
      await settleMicro(p);
      const start = await countOf(p, 'cmd_check_microphone_detail');
      assert.equal((await view(p)).mic, EN['setup.mic.waiting']);
      assert.equal((await view(p)).nextEnabled, false);

      const STEPS = [
        { answer: { value: { status: 'no_device', detail: null } }, mic: EN['setup.mic.no_device'], green: false },
        { answer: { value: { status: 'config_error', detail: 'PulseAudio unavailable' } }, mic: EN['setup.mic.config_error'], green: false },
        { answer: MIC_OK, mic: EN['setup.permission_granted'], green: true },
        { answer: MIC_OK, mic: EN['setup.permission_granted'], green: true },
        { answer: { value: { status: 'no_device', detail: null } }, mic: EN['setup.mic.no_device'], green: false },
        { answer: { error: 'boom' }, mic: EN['setup.mic.no_device'], green: false },
      ];
      for (const [i, s] of STEPS.entries()) {
        await p.respond('cmd_check_microphone_detail', s.answer);
        await p.tick(1000);
        await settleMicro(p);
        const v = await view(p);
        assert.equal(v.mic, s.mic, `tick ${i}`);
        assert.equal(v.micGreen, s.green, `tick ${i}`);
        assert.equal(v.nextEnabled, s.green, `tick ${i}`);
      }
      assert.equal(await countOf(p, 'cmd_check_microphone_detail'), start + STEPS.length, 'one check per second');
      await waitConsole(p, 'Poll error step 2:');
      await waitConsole(p, 'Mic check detail: PulseAudio unavailable');

      // Granted again, then on: the poll stops and the step shown is saved.
      await p.respond('cmd_check_microphone_detail', MIC_OK);
      await p.tick(1000);
      await settleMicro(p);
      await p.page.click('#btn-next');
      assert.equal((await view(p)).step, 4);
      assert.deepEqual(await argsOf(p, 'cmd_save_onboarding_step'), [{ step: 4 }]);
      const after = await countOf(p, 'cmd_check_microphone_detail');
      await p.tick(3000);
      assert.equal(await countOf(p, 'cmd_check_microphone_detail'), after, 'no poll off its step');
    } finally {
      await p.close();
    }
  });

  it('keeps a failed request readable until a more specific answer comes', async () => {
    const p = await openWizard({ mic: MIC_WAIT, trusted: true, responses: { cmd_request_microphone: { error: 'no sound server' } } });
    try {
      await p.page.click('#btn-request-mic');
      await p.waitFor((want) => document.getElementById('mic-status-text').textContent === want, EN['setup.mic.request_failed'], 'request failed');
      assert.equal(await p.eval(() => document.getElementById('btn-request-mic').textContent), EN['setup.mic.allow_button']);
      await p.tick(1000);
      await settleMicro(p);
      assert.equal((await view(p)).mic, EN['setup.mic.request_failed'], 'not_granted keeps it');
      await p.respond('cmd_check_microphone_detail', { value: { status: 'denied', detail: null } });
      await p.tick(1000);
      await settleMicro(p);
      assert.equal((await view(p)).mic, EN['setup.mic.denied']);
    } finally {
      await p.close();
    }
  });

  it('passes the trial on a press and release of the key, and only then', async () => {
    const p = await openWizard({ mic: MIC_OK, trusted: true, saved: 6, config: { ...configPayload('en'), behavior: { ...configPayload('en').behavior, activation_key: 'right-option+f5' } } });
    try {
      let v = await view(p);
      assert.equal(v.legend, 'Right Alt + F5');
      assert.equal(v.description, 'Hold the Right Alt + F5 key to start recording, then release to stop.');
      assert.equal(v.instruction, 'Press and hold Right Alt + F5 key...');
      assert.equal(v.next, 'Finish');
      assert.equal(v.nextEnabled, false);
      assert.deepEqual((await p.invoked()).filter((c) => c.includes('auto_finish') || c.includes('fn_trial')),
        ['cmd_arm_auto_finish', 'cmd_start_fn_trial']);

      await p.emit('fn-key-up', null);
      assert.equal((await view(p)).nextEnabled, false, 'a release without a press counts for nothing');
      await p.emit('fn-key-down', null);
      v = await view(p);
      assert.equal(v.instruction, EN['setup.trial.listening']);
      assert.match(v.card, /border-accent/);
      await p.emit('fn-key-up', null);
      v = await view(p);
      assert.equal(v.instruction, 'Great! Right Alt + F5 key is working.');
      assert.match(v.card, /border-\[#22C55E\]/);
      assert.equal(v.nextEnabled, true);

      // Back and on again: a new trial is due, and no second trial monitor.
      await p.page.click('#btn-back');
      assert.equal((await view(p)).step, 4);
      await p.emit('fn-key-down', null);
      await p.emit('fn-key-up', null);
      await p.page.click('#fn-confirmed');
      await p.page.click('#btn-next');
      v = await view(p);
      assert.equal(v.step, 6);
      assert.equal(v.nextEnabled, false);
      assert.equal(await countOf(p, 'cmd_start_fn_trial'), 1);
      assert.equal(await countOf(p, 'cmd_arm_auto_finish'), 2);
      assert.equal(await countOf(p, 'cmd_disarm_auto_finish'), 2, 'Back and Next each disarm');
    } finally {
      await p.close();
    }
  });

  it('takes another key from a capture, and keeps the old one when it is refused', async () => {
    const p = await openWizard({
      mic: MIC_OK,
      trusted: true,
      saved: 6,
      responses: { cmd_start_key_capture: { pending: true }, cmd_save_activation_key: { error: 'err:error.activation_key_invalid' } },
    });
    try {
      await p.page.click('#trial-change-key');
      let v = await view(p);
      assert.equal(v.legend, '…');
      assert.equal(v.instruction, EN['setup.trial.press_any_key']);
      await p.emit('fn-key-down', null);
      await p.emit('fn-key-up', null);
      assert.equal((await view(p)).nextEnabled, false, 'trial events during a capture change nothing');
      await p.settle('cmd_start_key_capture', { value: 'q' });
      await p.waitFor((want) => document.getElementById('fn-instruction').textContent === want, EN['setup.trial.key_rejected'], 'refusal');
      v = await view(p);
      assert.equal(v.legend, 'Fn');
      assert.equal(v.nextEnabled, false);

      await p.respond('cmd_save_activation_key', { value: null });
      await p.page.click('#trial-change-key');
      await p.settle('cmd_start_key_capture', { value: 'right-command' });
      await p.waitFor(() => document.getElementById('trial-key-visual').textContent === 'Right Super', undefined, 'new legend');
      v = await view(p);
      assert.equal(v.instruction, 'Great! Right Super key is working.');
      assert.match(await p.eval(() => document.getElementById('fn-instruction').className), /text-\[#4ADE80\]/);
      assert.equal(v.nextEnabled, true);
      assert.deepEqual(await argsOf(p, 'cmd_save_activation_key'), [{ key: 'q' }, { key: 'right-command' }]);
      assert.equal(await countOf(p, 'cmd_stop_key_capture'), 2);
      const sequence = (await p.invoked()).filter((c) => c.includes('auto_finish'));
      assert.deepEqual(sequence, ['cmd_arm_auto_finish', 'cmd_disarm_auto_finish', 'cmd_disarm_auto_finish', 'cmd_arm_auto_finish']);
    } finally {
      await p.close();
    }
  });

  it('leaves capture mode when the user goes back during a capture', async () => {
    const p = await openWizard({ mic: MIC_OK, trusted: true, saved: 6, responses: { cmd_start_key_capture: { pending: true } } });
    try {
      await p.page.click('#trial-change-key');
      await p.page.click('#btn-back');
      assert.equal(await countOf(p, 'cmd_stop_key_capture'), 1);
      assert.equal(await p.eval(() => picking), false);
    } finally {
      await p.close();
    }
  });

  it('finishes with the defaults, and a failed finish can be pressed again', async () => {
    const p = await openWizard({
      mic: MIC_OK,
      trusted: true,
      saved: 6,
      responses: { cmd_get_default_language: { value: '' }, cmd_finish_onboarding: { error: 'window gone' } },
    });
    try {
      await p.emit('fn-key-down', null);
      await p.emit('fn-key-up', null);
      await p.page.click('#btn-next');
      await p.waitFor(() => window.__hostTest.calls.some((c) => c.cmd === 'cmd_finish_onboarding'), undefined, 'finish');
      await waitConsole(p, 'Finish onboarding error: window gone');
      let v = await view(p);
      assert.equal(v.step, 6);
      assert.equal(v.nextEnabled, true);

      await p.respond('cmd_finish_onboarding', { value: null });
      await p.respond('cmd_get_default_language', { error: 'no locale' });
      await p.page.click('#btn-next');
      await p.waitFor(() => window.__hostTest.calls.filter((c) => c.cmd === 'cmd_finish_onboarding').length === 2, undefined, 'second finish');
      const cfgs = await argsOf(p, 'cmd_save_onboarding_config');
      assert.deepEqual(cfgs, [
        { cfg: { language: 'en', input_device: null, autostart: true } },
        { cfg: { language: 'en', input_device: null, autostart: true } },
      ]);
      const order = (await p.invoked()).filter((c) => ['cmd_get_default_language', 'cmd_save_onboarding_config', 'cmd_finish_onboarding'].includes(c));
      assert.deepEqual(order, ['cmd_get_default_language', 'cmd_save_onboarding_config', 'cmd_finish_onboarding',
        'cmd_get_default_language', 'cmd_save_onboarding_config', 'cmd_finish_onboarding']);
      assert.equal(await countOf(p, 'cmd_disarm_auto_finish'), 2);
    } finally {
      await p.close();
    }
  });

  it('stores the language the system prefers', async () => {
    const p = await openWizard({ mic: MIC_OK, trusted: true, saved: 6, responses: { cmd_get_default_language: { value: 'de' } } });
    try {
      await p.emit('fn-key-down', null);
      await p.emit('fn-key-up', null);
      await p.page.click('#btn-next');
      await p.waitFor(() => window.__hostTest.calls.some((c) => c.cmd === 'cmd_finish_onboarding'), undefined, 'finish');
      assert.deepEqual(await argsOf(p, 'cmd_save_onboarding_config'), [{ cfg: { language: 'de', input_device: null, autostart: true } }]);
    } finally {
      await p.close();
    }
  });
});

describe('setup wizard screenshots', () => {
  for (const language of ['en', 'de', 'ja']) {
    it(`photographs every step in ${language}`, async () => {
      fs.mkdirSync(SHOTS, { recursive: true });
      const p = await openWizard({ language, mic: MIC_WAIT, trusted: false });
      try {
        // CSS transitions and the check's pop run on real time, whatever the fake clock does.
        const shot = async (name) => {
          await new Promise((r) => setTimeout(r, 450));
          await p.page.screenshot({ path: path.join(SHOTS, `${language}-${name}.png`) });
        };
        const CAT = JSON.parse(fs.readFileSync(path.join(FRONTEND_DIR, `locales/${language}.json`), 'utf8'));
        await settleMicro(p);
        await shot('step-2-waiting');
        await p.respond('cmd_check_microphone_detail', { value: { status: 'no_device', detail: null } });
        await p.tick(1000);
        await settleMicro(p);
        assert.equal((await view(p)).mic, CAT['setup.mic.no_device']);
        await shot('step-2-no-device');
        await p.respond('cmd_check_microphone_detail', MIC_OK);
        await p.tick(1000);
        await settleMicro(p);
        await p.tick(400);
        await shot('step-2-granted');
        await p.page.click('#btn-next');
        await shot('step-3');
        await p.respond('cmd_check_accessibility', { value: true });
        await p.tick(1000);
        await settleMicro(p);
        await p.page.click('#btn-next');
        await shot('step-4');
        await p.page.click('#fn-confirmed');
        await p.page.click('#btn-next');
        await shot('step-6-idle');
        await p.emit('fn-key-down', null);
        await p.tick(200);
        await shot('step-6-listening');
        await p.emit('fn-key-up', null);
        await p.tick(200);
        await shot('step-6-passed');
        // Texts fit: nothing in the panel is wider than the panel.
        const overflow = await p.eval(() => {
          const panel = document.getElementById('panel').getBoundingClientRect();
          return [...document.querySelectorAll('#panel *')].filter((e) => e.offsetParent !== null)
            .filter((e) => e.getBoundingClientRect().right > panel.right + 0.5).map((e) => e.id || e.tagName);
        });
        assert.deepEqual(overflow, []);
        assert.equal(await p.eval(() => document.documentElement.lang), language);
        assert.deepEqual(p.errors, []);
      } finally {
        await p.close();
      }
    });
  }
});
