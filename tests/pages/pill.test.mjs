// The pill page against a recording fake bridge: visual states, waveform, processing
// animation, copied preview, errors, hover, drag and click.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, openPage, TEST_CATALOGUES } from './support/harness.mjs';

let suite;
before(async () => {
  suite = await startSuite();
});
after(() => suite.close());

// The window is 310 x 120 in every state but idle; its centre is always on the pill.
const CENTRE = { x: 155, y: 60 };
const OUTSIDE = { x: -5, y: -5 };

async function withPill(options, body) {
  const p = await openPage(suite, options);
  try {
    await p.tick(20); // first frame: fade-in and cmd_show_pill
    await p.newCommands();
    await body(p);
    assert.deepEqual(p.errors, [], 'page errors');
  } finally {
    await p.close();
  }
}

const state = (p) => p.eval(() => document.getElementById('pill').getAttribute('data-state'));
const errorShown = (p) => p.eval(() => document.getElementById('errorText').textContent);

// Parts whose opacity has settled at 1 once the cross-fade is over.
const PARTS = ['idle-dot', 'pill-mic', 'pill-inf', 'pill-wave', 'proc-content', 'clipboard-feedback', 'error-content'];
async function visibleParts(p, expected, label) {
  await p.waitFor(
    ([parts, want]) => parts.every((cls) => {
      const o = Number(getComputedStyle(document.querySelector(`.${cls}`)).opacity);
      return want.includes(cls) ? o === 1 : o === 0;
    }),
    [PARTS, expected],
    `${label}: only ${expected.join(', ')} visible`,
  );
}

describe('start-up', () => {
  it('fades in on the first frame and asks once to be shown', async () => {
    const p = await openPage(suite);
    try {
      assert.deepEqual(await p.invoked(), ['cmd_get_config']);
      assert.equal(await p.eval(() => getComputedStyle(pill).opacity), '0');
      await p.tick(20);
      assert.equal(await p.eval(() => pill.style.opacity), '1');
      await p.tick(1000);
      assert.deepEqual(await p.invoked(), ['cmd_get_config', 'cmd_show_pill']);
      const listened = (await p.calls()).filter((c) => c.kind === 'listen').map((c) => c.event);
      assert.deepEqual(listened.sort(), ['clipboard-set', 'host://move', 'processing-error', 'state-change', 'waveform-data']);
      assert.equal(await state(p), 'idle');
    } finally {
      await p.close();
    }
  });
});

describe('visual states', () => {
  it('runs a dictation: idle, push-to-talk, hands-free, processing, copied, idle', async () => {
    const STEPS = [
      { emit: ['state-change', 'push-to-talk'], state: 'push-to-talk', visible: ['pill-mic', 'pill-wave'], recording: true },
      { emit: ['state-change', 'hands-free'], state: 'hands-free', visible: ['pill-inf', 'pill-wave'], recording: true },
      { emit: ['state-change', 'processing'], state: 'processing', visible: ['proc-content'], recording: false },
      { emit: ['clipboard-set', 'Hello there'], state: 'copied', visible: ['clipboard-feedback'], recording: false },
      { emit: ['state-change', 'idle'], state: 'idle', visible: ['idle-dot'], recording: false },
    ];
    await withPill({}, async (p) => {
      await visibleParts(p, ['idle-dot'], 'idle');
      for (const step of STEPS) {
        const label = `${step.emit[0]} ${step.emit[1]}`;
        await p.emit(...step.emit);
        assert.equal(await state(p), step.state, label);
        assert.equal(await p.eval(() => isRecording), step.recording, label);
        if (step.recording) {
          // The latch to hands-free must not prime the waveform again: samples stay.
          await p.tick(100);
          await p.emit('waveform-data', [0.1]);
          const values = await p.eval(() => waveSamples.map((s) => s.value));
          assert.equal(values.filter((v) => v > 0).length, step.state === 'push-to-talk' ? 1 : 2, `${label}: samples kept`);
        }
        await visibleParts(p, step.visible, label);
      }
      assert.equal(await p.eval(() => document.getElementById('copiedText').textContent), 'Hello there');
      // Idle after a dictation: the native side resizes, the page sends nothing.
      assert.deepEqual(await p.newCommands(), []);
    });
  });

  it('animates processing with cycling symbols and random verbs, and stops when left', async () => {
    const randoms = [0, 0.99, 0.5];
    await withPill(
      {
        beforeScripts: `(() => { const seq = ${JSON.stringify(randoms)}; Math.random = () => seq.length ? seq.shift() : 0; })()`,
      },
      async (p) => {
        const shown = () => p.eval(() => [symbolLeft.textContent, shimmerText.textContent, symbolRight.textContent]);
        await p.emit('state-change', 'processing');
        const TIMELINE = [
          { at: 0, symbol: '·', verb: 'Absorbing' },
          { at: 300, symbol: '✢', verb: 'Absorbing' },
          { at: 600, symbol: '✳', verb: 'Absorbing' },
          { at: 900, symbol: '✶', verb: 'Absorbing' },
          { at: 1200, symbol: '✻', verb: 'Absorbing' },
          { at: 1500, symbol: '✽', verb: 'Absorbing' },
          { at: 1800, symbol: '·', verb: 'Absorbing' },
          { at: 2100, symbol: '✢', verb: 'Absorbing' },
          { at: 3000, symbol: '✻', verb: 'Transcribing' },
          { at: 6000, symbol: '✳', verb: 'Grabbing' },
        ];
        let now = 0;
        for (const row of TIMELINE) {
          await p.tick(row.at - now);
          now = row.at;
          assert.deepEqual(await shown(), [row.symbol, row.verb, row.symbol], `at ${row.at} ms`);
        }
        await p.tick(300);
        await p.emit('clipboard-set', 'done');
        const frozen = await shown();
        await p.tick(6000);
        assert.deepEqual(await shown(), frozen, 'timers stopped in the copied look');
        assert.equal(await p.eval(() => symbolTimer === null && verbTimer === null), true);
      },
    );
  });

  it('shows the copied preview only outside a recording and only with a text', async () => {
    const CASES = [
      { before: 'processing', text: 'Hello', want: 'copied' },
      { before: 'idle', text: 'Hello', want: 'copied' },
      { before: 'push-to-talk', text: 'Hello', want: 'push-to-talk' },
      { before: 'hands-free', text: 'Hello', want: 'hands-free' },
      { before: 'processing', text: '', want: 'processing' },
      { before: 'processing', text: null, want: 'processing' },
      { before: 'error', text: 'Hello', want: 'copied' },
    ];
    for (const c of CASES) {
      await withPill({}, async (p) => {
        if (c.before === 'error') await p.emit('processing-error', 'boom');
        else await p.emit('state-change', c.before);
        await p.emit('clipboard-set', c.text);
        assert.equal(await state(p), c.want, `${c.before} + ${JSON.stringify(c.text)}`);
      });
    }
  });

  it('shows outside text literally, never as markup', async () => {
    await withPill({}, async (p) => {
      const transcript = '<img src=x onerror="window.__ran=1"><b>hi</b>';
      await p.emit('state-change', 'processing');
      await p.emit('clipboard-set', transcript);
      assert.deepEqual(
        await p.eval(() => [copiedText.textContent, copiedText.children.length]),
        [transcript, 0],
      );
      await p.emit('processing-error', 'err:error.server_error|<i>503</i>');
      assert.deepEqual(await p.eval(() => [errorText.textContent, errorText.children.length]), ['Server error (<i>503</i>)', 0]);
      await p.emit('processing-error', '<b>service</b> said no');
      assert.deepEqual(await p.eval(() => [errorText.textContent, errorText.children.length]), ['<b>service</b> said no', 0]);
      await p.tick(100);
      assert.equal(await p.eval(() => window.__ran), undefined);
    });
  });
});

describe('waveform', () => {
  it('primes a full row of silent samples at the start of a recording', async () => {
    await withPill({}, async (p) => {
      await p.emit('state-change', 'push-to-talk');
      const [samples, last, peak] = await p.eval(() => [waveSamples, lastSampleTime, pendingPeak]);
      assert.equal(samples.length, 41);
      samples.forEach((s, i) => {
        assert.equal(s.value, 0);
        assert.equal(s.time, last - 4000 + i * 100);
      });
      assert.equal(peak, 0);
    });
  });

  it('turns level events into 100 ms samples of six times the recent peak', async () => {
    // Each step: milliseconds since the previous step, then the event's levels.
    // Expected: the samples appended after priming, as [ms since priming, value].
    const CASES = [
      { name: 'a 50 ms pair gives one sample with the higher peak', steps: [[50, [0.05]], [50, [0.1]]], want: [[100, 0.6]] },
      { name: 'the higher peak may come first', steps: [[50, [0.1]], [50, [0.05]]], want: [[100, 0.6]] },
      { name: 'a level of 1/6 is a full bar', steps: [[100, [1 / 6]]], want: [[100, 1]] },
      { name: 'values are capped at 1', steps: [[100, [0.9]]], want: [[100, 1]] },
      { name: 'only the newest four levels count', steps: [[100, [0.9, 0.1, 0, 0, 0.05]]], want: [[100, 0.6]] },
      { name: 'fewer than four levels', steps: [[100, [0.02, 0.03]]], want: [[100, 0.18]] },
      { name: 'an empty event adds nothing to the peak', steps: [[100, []]], want: [[100, 0]] },
      { name: 'the peak waits for the next 100 ms', steps: [[40, [0.1]], [40, [0]], [40, [0]]], want: [[120, 0.6]] },
      {
        name: 'a sample resets the pending peak',
        steps: [[100, [0.1]], [50, [0.01]], [50, [0.02]]],
        want: [[100, 0.6], [200, 0.12]],
      },
    ];
    for (const c of CASES) {
      await withPill({}, async (p) => {
        await p.emit('state-change', 'push-to-talk');
        const primedAt = await p.eval(() => lastSampleTime);
        for (const [ms, levels] of c.steps) {
          await p.tick(ms);
          await p.emit('waveform-data', levels);
        }
        const added = await p.eval((t0) => waveSamples.filter((s) => s.time > t0), primedAt);
        assert.equal(added.length, c.want.length, c.name);
        added.forEach((s, i) => {
          assert.equal(s.time - primedAt, c.want[i][0], `${c.name}: time`);
          assert.ok(Math.abs(s.value - c.want[i][1]) < 1e-9, `${c.name}: value ${s.value}`);
        });
      });
    }
  });

  it('ignores levels outside a recording', async () => {
    await withPill({}, async (p) => {
      for (const s of ['idle', 'processing']) {
        await p.emit('state-change', s);
        await p.tick(200);
        await p.emit('waveform-data', [0.5]);
        assert.equal(await p.eval(() => pendingPeak), 0, s);
      }
    });
  });

  // Under software rendering every display frame costs: draw only when a sample comes in.
  it('paints the waveform once per new sample, never on frames without one', async () => {
    await withPill({}, async (p) => {
      await p.emit('state-change', 'push-to-talk');
      // A new canvas size repaints too: count once the capsule has grown.
      await p.waitFor(() => pill.getAnimations().length === 0 && waveCanvas.width === 182, undefined,
        'the capsule grown');
      await p.tick(20);
      await p.eval(() => {
        window.__paints = 0;
        const clear = waveCtx.clearRect.bind(waveCtx);
        waveCtx.clearRect = (...args) => {
          window.__paints += 1;
          clear(...args);
        };
      });
      await p.tick(1000);
      assert.equal(await p.eval(() => window.__paints), 0, 'no level, no paint');
      // Four events 50 ms apart make two samples.
      for (let i = 0; i < 4; i += 1) {
        await p.emit('waveform-data', [0.1]);
        await p.tick(50);
      }
      assert.equal(await p.eval(() => window.__paints), 2, 'one paint per sample');
      await p.emit('state-change', 'processing');
      await p.tick(1000);
      assert.equal(await p.eval(() => window.__paints), 2, 'nothing paints after the recording');
    });
  });

  // Painted rows of one canvas column, in CSS pixels, sampled at pixel centres.
  const paintedRows = (p, x) => p.eval((cssX) => {
    const dpr = window.devicePixelRatio;
    const { data } = waveCtx.getImageData(Math.floor(cssX * dpr), 0, 1, waveCanvas.height);
    const rows = [];
    for (let y = 0; y < 22; y += 1) {
      if (data[(Math.floor((y + 0.5) * dpr)) * 4 + 3] > 128) rows.push(y);
    }
    return rows;
  }, x);

  const runsAtRow = (p, y) => p.eval((cssY) => {
    const dpr = window.devicePixelRatio;
    const { data } = waveCtx.getImageData(0, Math.floor((cssY + 0.5) * dpr), waveCanvas.width, 1);
    let runs = 0;
    let inside = false;
    for (let x = 0; x < waveCanvas.width; x += 1) {
      const on = data[x * 4 + 3] > 128;
      if (on && !inside) runs += 1;
      inside = on;
    }
    return runs;
  }, y);

  const DOT = [10, 11];
  const FULL = Array.from({ length: 22 }, (_, i) => i);

  for (const dpr of [1, 2]) {
    it(`draws bars 6 px apart, newest at the right edge, at pixel ratio ${dpr}`, async () => {
      await withPill({ deviceScaleFactor: dpr }, async (p) => {
        await p.emit('state-change', 'push-to-talk');
        await p.waitFor(
          (r) => waveCanvas.width === 182 * r && waveCanvas.height === 22 * r,
          dpr,
          'the canvas at the full box size',
        );
        // Redraw at the priming instant: the newest dot spans x 179.5 to 182.
        await p.eval(() => drawWave());
        assert.deepEqual(await paintedRows(p, 180.5), DOT, 'newest dot');
        assert.deepEqual(await paintedRows(p, 177.5), [], 'gap');
        assert.deepEqual(await paintedRows(p, 175), DOT, 'next dot, 6 px to the left');
        // 41 primed samples, of which those with a centre of at least -2.5 px are drawn.
        assert.equal(await runsAtRow(p, 11), 31);
        assert.equal(await runsAtRow(p, 5), 0);

        await p.tick(100);
        await p.emit('waveform-data', [1 / 6]);
        await p.eval(() => drawWave());
        assert.deepEqual(await paintedRows(p, 180.5), FULL, 'a full bar for 1/6');
        assert.deepEqual(await paintedRows(p, 175), DOT, 'older dot moved 6 px left');
      });
    });
  }
});

describe('animation cost', () => {
  // Anything else (colours, shadows, filters) repaints the capsule at every display frame.
  const CHEAP = ['opacity', 'transform'];
  const KEYFRAME_META = ['offset', 'computedOffset', 'easing', 'composite'];
  it('breathes the processing ring through opacity alone', async () => {
    for (const s of ['processing']) {
      await withPill({}, async (p) => {
        await p.emit('state-change', s);
        const animated = await p.eval((meta) => document.getAnimations()
          .filter((a) => a instanceof CSSAnimation && a.playState === 'running' && a.effect.pseudoElement)
          .map((a) => [a.animationName, a.effect.getKeyframes().flatMap((k) => Object.keys(k))
            .filter((key) => !meta.includes(key))]), KEYFRAME_META);
        assert.ok(animated.length > 0, `${s}: the ring breathes`);
        for (const [name, props] of animated) {
          assert.deepEqual(props.filter((prop) => !CHEAP.includes(prop)), [], `${s}: ${name}`);
        }
      });
    }
  });

  // Even a compositor-only animation renders a frame 60 times a second; while recording the
  // ring moves in the frames that draw a new sample.
  it('runs no endless animation while recording, and the ring breathes with the samples', async () => {
    for (const s of ['push-to-talk', 'hands-free']) {
      await withPill({}, async (p) => {
        await p.emit('state-change', s);
        await p.tick(400);
        const endless = await p.eval(() => document.getAnimations()
          .filter((a) => a.playState === 'running' && a.effect.getComputedTiming().iterations === Infinity)
          .map((a) => a.animationName));
        assert.deepEqual(endless, [], s);
        const bright = () => p.eval(() => Number(getComputedStyle(pill, '::before').opacity));
        // The page reads the clock twice at the start; on a busy machine a millisecond passes.
        assert.ok(Math.abs(await bright()) < 0.02, `${s}: the dim ring at the start`);
        // Half a breath (900 ms) later the bright ring shows in full; a whole breath, dim again.
        const STEPS = [[500, 1], [900, 0]];
        for (const [ms, want] of STEPS) {
          await p.tick(ms);
          await p.emit('waveform-data', [0.1]);
          await p.tick(20);
          assert.ok(Math.abs(await bright() - want) < 0.02, `${s}: ${ms} ms later`);
        }
      });
    }
  });
});

describe('errors', () => {
  it('cuts a rendered text after 30 code units', async () => {
    const CASES = [
      { raw: 'a'.repeat(30), want: 'a'.repeat(30) },
      { raw: 'a'.repeat(31), want: `${'a'.repeat(30)}…` },
      { raw: 'err:error.server_error|503', want: 'Server error (503)' },
      { raw: 'err:error.session_expired', want: 'Session expired. Please log in…' },
      { raw: '', want: '' },
      { raw: null, want: '' },
    ];
    await withPill({}, async (p) => {
      for (const c of CASES) {
        await p.emit('processing-error', c.raw);
        assert.equal(await state(p), 'error', JSON.stringify(c.raw));
        assert.equal(await errorShown(p), c.want, JSON.stringify(c.raw));
      }
    });
  });

  // Steps: emit [event, payload], tick ms, click, or expect {state, text, sent}; `sent`
  // lists the commands sent since the previous expectation.
  const SCENARIOS = [
    {
      name: 'an error ends after 3000 ms',
      steps: [
        { emit: ['processing-error', 'boom'] },
        { tick: 2999 }, { expect: { state: 'error', sent: [] } },
        { tick: 1 }, { expect: { state: 'idle', sent: ['cmd_resize_pill_idle'] } },
      ],
    },
    {
      name: 'a second error replaces the text and restarts the 3000 ms',
      steps: [
        { emit: ['processing-error', 'first'] }, { tick: 2000 },
        { emit: ['processing-error', 'second'] }, { tick: 2999 },
        { expect: { state: 'error', text: 'second', sent: [] } },
        { tick: 1 }, { expect: { state: 'idle', sent: ['cmd_resize_pill_idle'] } },
      ],
    },
    {
      name: 'an expired session stays until clicked, and the click opens the dashboard',
      steps: [
        { emit: ['processing-error', 'err:error.session_expired'] }, { tick: 60000 },
        { expect: { state: 'error', sent: [] } },
        { click: true }, { expect: { state: 'idle', sent: ['cmd_open_dashboard', 'cmd_resize_pill_idle'] } },
        { tick: 5000 }, { expect: { state: 'idle', sent: [] } },
      ],
    },
    {
      name: 'a click on any other error opens the logs and cancels the dismissal',
      steps: [
        { emit: ['processing-error', 'boom'] }, { tick: 1000 },
        { click: true }, { expect: { state: 'idle', sent: ['cmd_open_dashboard_logs', 'cmd_resize_pill_idle'] } },
        { tick: 5000 }, { expect: { state: 'idle', sent: [] } },
      ],
    },
    {
      name: 'an expired session after an ordinary error cancels its dismissal',
      steps: [
        { emit: ['processing-error', 'boom'] }, { tick: 1000 },
        { emit: ['processing-error', 'err:error.session_expired'] }, { tick: 10000 },
        { expect: { state: 'error', sent: [] } },
      ],
    },
    {
      name: 'an ordinary error after an expired session is dismissed as usual',
      steps: [
        { emit: ['processing-error', 'err:error.session_expired'] },
        { emit: ['processing-error', 'boom'] }, { tick: 3000 },
        { expect: { state: 'idle', sent: ['cmd_resize_pill_idle'] } },
      ],
    },
    {
      name: '"idle" does not end an error; the later dismissal resizes',
      steps: [
        { emit: ['processing-error', 'boom'] }, { emit: ['state-change', 'idle'] },
        { expect: { state: 'error', text: 'boom', sent: [] } },
        { tick: 3000 }, { expect: { state: 'idle', sent: ['cmd_resize_pill_idle'] } },
      ],
    },
    {
      name: '"idle" does not end an expired session either; the click does',
      steps: [
        { emit: ['processing-error', 'err:error.session_expired'] }, { emit: ['state-change', 'idle'] },
        { tick: 5000 }, { expect: { state: 'error', sent: [] } },
        { click: true }, { expect: { state: 'idle', sent: ['cmd_open_dashboard', 'cmd_resize_pill_idle'] } },
      ],
    },
    {
      name: 'a recording replaces an error and its old dismissal leaves the recording alone',
      steps: [
        { emit: ['processing-error', 'boom'] }, { tick: 1000 },
        { emit: ['state-change', 'push-to-talk'] }, { tick: 2500 },
        { expect: { state: 'push-to-talk', sent: [] } },
      ],
    },
    {
      name: 'an empty error shows the error look with no text and ends after 3000 ms',
      steps: [
        { emit: ['processing-error', ''] }, { expect: { state: 'error', text: '', sent: [] } },
        { tick: 3000 }, { expect: { state: 'idle', sent: ['cmd_resize_pill_idle'] } },
      ],
    },
    {
      name: 'an error stops a recording and the processing animation',
      steps: [
        { emit: ['state-change', 'processing'] }, { emit: ['processing-error', 'boom'] },
        { expect: { state: 'error', sent: [] } },
      ],
      after: async (p) => {
        assert.deepEqual(await p.eval(() => [isRecording, waveAnimId, symbolTimer, verbTimer]), [false, null, null, null]);
      },
    },
    {
      name: 'a click does nothing outside an error',
      steps: [
        { emit: ['state-change', 'processing'] }, { click: true },
        { expect: { state: 'processing', sent: [] } },
      ],
    },
  ];

  for (const scenario of SCENARIOS) {
    it(scenario.name, async () => {
      await withPill({}, async (p) => {
        for (const [i, step] of scenario.steps.entries()) {
          const where = `step ${i + 1}`;
          if (step.emit) await p.emit(...step.emit);
          if (step.tick) await p.tick(step.tick);
          if (step.click) await p.page.mouse.click(CENTRE.x, CENTRE.y);
          if (step.expect) {
            if (step.expect.state) assert.equal(await state(p), step.expect.state, where);
            if (step.expect.text !== undefined) assert.equal(await errorShown(p), step.expect.text, where);
            if (step.expect.sent) assert.deepEqual(await p.newCommands(), step.expect.sent, where);
          }
        }
        if (scenario.after) await scenario.after(p);
      });
    });
  }

  it('keeps an early error as its key when the catalogues arrive later', async () => {
    const p = await openPage(suite, {
      responses: { cmd_get_config: { pending: true } },
      waitForI18n: false,
    });
    try {
      await p.emit('processing-error', 'err:error.session_expired');
      assert.equal(await errorShown(p), 'error.session_expired');
      await p.settle('cmd_get_config', { value: null });
      await p.waitFor(() => Object.keys(_i18n).length > 0, null, 'the catalogues');
      assert.equal(await errorShown(p), 'error.session_expired');
    } finally {
      await p.close();
    }
  });

  it('localises the error label when no error is shown', async () => {
    const p = await openPage(suite, { language: 'de', overlay: TEST_CATALOGUES });
    try {
      assert.equal(await errorShown(p), 'Fehler');
    } finally {
      await p.close();
    }
  });
});

describe('hover', () => {
  it('grows only the idle pill', async () => {
    const CASES = [
      { state: 'idle', grows: true },
      { state: 'push-to-talk', grows: false },
      { state: 'hands-free', grows: false },
      { state: 'processing', grows: false },
      { state: 'copied', grows: false },
      { state: 'error', grows: false },
    ];
    for (const c of CASES) {
      await withPill({}, async (p) => {
        if (c.state === 'copied') await p.emit('clipboard-set', 'Hello');
        else if (c.state === 'error') await p.emit('processing-error', 'err:error.session_expired');
        else await p.emit('state-change', c.state);
        await p.page.mouse.move(CENTRE.x, CENTRE.y);
        const hovered = await p.eval(() => pill.classList.contains('hover-expand'));
        assert.equal(hovered, c.grows, c.state);
        assert.deepEqual(await p.newCommands(), c.grows ? ['cmd_resize_pill_hover'] : [], c.state);
        await p.page.mouse.move(OUTSIDE.x, OUTSIDE.y);
        assert.equal(await p.eval(() => pill.classList.contains('hover-expand')), false, c.state);
        assert.deepEqual(await p.newCommands(), c.grows ? ['cmd_resize_pill_idle'] : [], `${c.state}: leave`);
      });
    }
  });

  it('drops the hover look without a resize when a recording starts under the pointer', async () => {
    await withPill({}, async (p) => {
      await p.page.mouse.move(CENTRE.x, CENTRE.y);
      assert.deepEqual(await p.newCommands(), ['cmd_resize_pill_hover']);
      await p.emit('state-change', 'push-to-talk');
      await p.page.mouse.move(OUTSIDE.x, OUTSIDE.y);
      assert.equal(await p.eval(() => [isHovering, pill.classList.contains('hover-expand')].join()), 'false,false');
      assert.deepEqual(await p.newCommands(), []);
    });
  });

  it('drops the hover look when an error under the pointer ends', async () => {
    await withPill({}, async (p) => {
      await p.page.mouse.move(CENTRE.x, CENTRE.y);
      await p.emit('processing-error', 'boom');
      await p.tick(3000);
      assert.equal(await p.eval(() => pill.classList.contains('hover-expand')), false);
      assert.deepEqual(await p.newCommands(), ['cmd_resize_pill_hover', 'cmd_resize_pill_idle']);
    });
  });
});

describe('drag and click', () => {
  async function drag(p, moves) {
    await p.page.mouse.move(CENTRE.x, CENTRE.y);
    await p.page.mouse.down();
    for (let i = 0; i < moves; i += 1) {
      if (i > 0) await p.tick(50);
      await p.emit('host://move', { x: 100 + i, y: 100 });
    }
    await p.page.mouse.up();
  }

  const dragCalls = async (p) => (await p.calls()).filter((c) => c.kind === 'window').map((c) => c.fn);

  it('swallows the click that ends a drag, then takes the next one', async () => {
    await withPill({}, async (p) => {
      await p.emit('processing-error', 'boom');
      await drag(p, 3);
      assert.deepEqual(await dragCalls(p), ['startDragging']);
      assert.equal(await state(p), 'error', 'the release of a drag is no click');
      assert.deepEqual(await p.newCommands(), []);
      await p.tick(199);
      assert.deepEqual(await p.newCommands(), []);
      await p.tick(1);
      assert.deepEqual(await p.newCommands(), ['cmd_save_pill_position']);
      await p.page.mouse.click(CENTRE.x, CENTRE.y);
      assert.equal(await state(p), 'idle');
      assert.deepEqual(await p.newCommands(), ['cmd_open_dashboard_logs', 'cmd_resize_pill_idle']);
    });
  });

  it('saves the position once, 200 ms after the last move, and only for a drag', async () => {
    const CASES = [
      { name: 'a press without movement', moves: 0, saves: 0 },
      { name: 'one move', moves: 1, saves: 1 },
      { name: 'many moves', moves: 6, saves: 1 },
    ];
    for (const c of CASES) {
      await withPill({}, async (p) => {
        await drag(p, c.moves);
        await p.tick(1000);
        // Moves after the drag came from the native side or other windows.
        await p.emit('host://move', { x: 5, y: 5 });
        await p.tick(1000);
        const saves = (await p.newCommands()).filter((cmd) => cmd === 'cmd_save_pill_position');
        assert.equal(saves.length, c.saves, c.name);
      });
    }
  });

  it('starts no drag for other buttons', async () => {
    await withPill({}, async (p) => {
      await p.page.mouse.move(CENTRE.x, CENTRE.y);
      await p.page.mouse.down({ button: 'right' });
      await p.page.mouse.up({ button: 'right' });
      await p.page.mouse.down({ button: 'middle' });
      await p.page.mouse.up({ button: 'middle' });
      assert.deepEqual(await dragCalls(p), []);
    });
  });

  it('ends a drag of the hovered idle pill with the idle look and no resize', async () => {
    await withPill({}, async (p) => {
      await drag(p, 2); // entering the pill on the way hovers it
      await p.tick(200);
      assert.equal(await p.eval(() => pill.classList.contains('hover-expand')), false);
      assert.deepEqual(await p.newCommands(), ['cmd_resize_pill_hover', 'cmd_save_pill_position']);
    });
  });

  it('ignores leaving during a drag', async () => {
    await withPill({}, async (p) => {
      await p.page.mouse.move(CENTRE.x, CENTRE.y);
      await p.page.mouse.down();
      await p.emit('host://move', { x: 1, y: 1 });
      await p.page.mouse.move(OUTSIDE.x, OUTSIDE.y);
      assert.equal(await p.eval(() => pill.classList.contains('hover-expand')), true);
      assert.deepEqual(await p.newCommands(), ['cmd_resize_pill_hover']);
      await p.page.mouse.up();
    });
  });
});
