// The front-end build: what the staged asset folder holds, the cut-down Inter faces, the
// theme of the generated style sheet, and that building again gives the same bytes.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { FRONTEND_DIR, startSuite, openPage } from './support/harness.mjs';

const SOURCE_DIR = process.env.TAVRINE_SOURCE_DIR;
const NODE_MODULES = process.env.TAVRINE_FRONTEND_NODE_MODULES;
const FONT_PYTHON = process.env.TAVRINE_FONT_PYTHON ?? '/usr/bin/python3';
const TOOLS = path.join(SOURCE_DIR, 'tools/frontend');
const GENERATED = ['fonts/inter-400.woff2', 'fonts/inter-500.woff2', 'fonts/inter-600.woff2', 'lucide.js', 'tailwind.css'];

function listFiles(dir) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (entry.isFile()) out.push(path.relative(dir, path.join(entry.parentPath ?? entry.path, entry.name)));
  }
  return out.sort();
}

function range(from, to) {
  return Array.from({ length: to - from + 1 }, (_, i) => from + i);
}

// The code points the faces are cut down to, and the null glyph's U+0000.
const INTER_CODE_POINTS = [
  0x0000,
  ...range(0x20, 0x7e),
  ...range(0xa0, 0xff).filter((c) => c !== 0xad),
  0x131, 0x152, 0x153, 0x2bb, 0x2bc, 0x2c6, 0x2da, 0x2dc,
  0x300, 0x301, 0x303, 0x304, 0x308, 0x309, 0x323,
  0x2002, 0x2009, 0x200b, 0x2013, 0x2014,
  0x2018, 0x2019, 0x201a, 0x201c, 0x201d, 0x201e,
  0x2022, 0x2026, 0x2032, 0x2033, 0x2039, 0x203a, 0x2044, 0x2074,
  0x20ac, 0x2122, 0x2191, 0x2193, 0x2212, 0xfeff,
];

const FONT_PROBE = `
import json, sys
from fontTools.ttLib import TTFont
font = TTFont(sys.argv[1])
print(json.dumps({
    "flavor": font.flavor,
    "cmap": sorted(font.getBestCmap()),
    "version": font["name"].getDebugName(5),
    "weight": font["OS/2"].usWeightClass,
}))
`;

function tailwind(args) {
  return execFileSync(process.execPath, [path.join(NODE_MODULES, 'tailwindcss/lib/cli.js'), ...args], {
    cwd: TOOLS,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
}

describe('front-end build', () => {
  it('stages the committed files and the derived ones, and commits nothing third-party', () => {
    const committed = listFiles(path.join(SOURCE_DIR, 'frontend'));
    for (const name of GENERATED) assert.ok(!committed.includes(name), `${name} must not be committed`);
    assert.ok(!committed.some((f) => f.endsWith('.woff2') || f.endsWith('.woff') || f.endsWith('.ttf')), 'font files committed');
    assert.deepEqual(listFiles(FRONTEND_DIR), [...committed, ...GENERATED].sort());
    // Pages get the maker's addresses in place of their placeholders; everything else is copied.
    const values = {
      '@TAVRINE_WEBSITE@': process.env.TAVRINE_WEBSITE,
      '@TAVRINE_SUPPORT_EMAIL@': process.env.TAVRINE_SUPPORT_EMAIL,
      '@TAVRINE_DEFAULT_SERVER_URL@': process.env.TAVRINE_DEFAULT_SERVER_URL,
    };
    for (const value of Object.values(values)) assert.ok(value, 'the build values reach the suite');
    for (const name of committed) {
      let want = fs.readFileSync(path.join(SOURCE_DIR, 'frontend', name));
      if (name.endsWith('.html')) {
        let text = want.toString('utf8');
        for (const [placeholder, value] of Object.entries(values)) text = text.split(placeholder).join(value);
        want = Buffer.from(text, 'utf8');
      }
      const staged = fs.readFileSync(path.join(FRONTEND_DIR, name));
      assert.ok(staged.equals(want), `${name} staged as it is`);
      assert.ok(!staged.includes('@TAVRINE_'), `${name}: a placeholder is left`);
    }
    const dashboard = fs.readFileSync(path.join(FRONTEND_DIR, 'dashboard.html'), 'utf8');
    assert.ok(dashboard.includes(`'${values['@TAVRINE_WEBSITE@']}'`), 'the website reaches the dashboard');
    assert.ok(dashboard.includes(`'mailto:${values['@TAVRINE_SUPPORT_EMAIL@']}'`), 'the support address reaches the dashboard');
    assert.ok(dashboard.includes(`'${values['@TAVRINE_DEFAULT_SERVER_URL@']}'`), 'the service address reaches the dashboard');
  });

  it('cuts the Inter 4.001 faces down to the chosen code points', () => {
    const FACES = [
      { file: 'fonts/inter-400.woff2', weight: 400 },
      { file: 'fonts/inter-500.woff2', weight: 500 },
      { file: 'fonts/inter-600.woff2', weight: 600 },
    ];
    assert.equal(INTER_CODE_POINTS.length, 231);
    for (const face of FACES) {
      const info = JSON.parse(execFileSync(FONT_PYTHON, ['-c', FONT_PROBE, path.join(FRONTEND_DIR, face.file)]));
      assert.equal(info.flavor, 'woff2', face.file);
      assert.match(info.version, /^Version 4\.001\b/, face.file);
      assert.equal(info.weight, face.weight, face.file);
      assert.deepEqual(info.cmap, [...INTER_CODE_POINTS].sort((a, b) => a - b), face.file);
    }
  });

  it('gives the style sheet the theme tokens and keeps the shared rules', () => {
    const TOKENS = [
      { cls: 'bg-accent', rule: /\.bg-accent \{[^}]*background-color: rgb\(94 106 210\b/ },
      { cls: 'hover:bg-accent-hover', rule: /\.hover\\:bg-accent-hover:hover \{[^}]*background-color: rgb\(104 114 217\b/ },
      { cls: 'text-accent', rule: /\.text-accent \{[^}]*color: rgb\(94 106 210\b/ },
      { cls: 'bg-surface-bg', rule: /\.bg-surface-bg \{[^}]*background-color: rgb\(15 15 15\b/ },
      { cls: 'bg-surface-content', rule: /\.bg-surface-content \{[^}]*background-color: rgb\(26 26 26\b/ },
      { cls: 'bg-surface-sidebar', rule: /\.bg-surface-sidebar \{[^}]*background-color: rgb\(22 22 22\b/ },
      { cls: 'border-border', rule: /\.border-border \{[^}]*border-color: rgba\(255, 255, 255, 0\.08\)/ },
      { cls: 'font-sans', rule: /\.font-sans \{[^}]*font-family: Inter, system-ui, sans-serif/ },
    ];
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrine-tw-'));
    try {
      const probe = path.join(dir, 'probe.html');
      fs.writeFileSync(probe, `<div class="${TOKENS.map((t) => t.cls).join(' ')}"></div>`);
      const css = tailwind(['--config', 'tailwind.config.js', '--input', path.join(SOURCE_DIR, 'frontend/input.css'), '--content', probe]).toString();
      for (const token of TOKENS) assert.match(css, token.rule, token.cls);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }

    // Rules the pages need even when no page markup names them yet.
    const staged = fs.readFileSync(path.join(FRONTEND_DIR, 'tailwind.css'), 'utf8');
    for (const selector of ['.toggle.on::after', '.spinner-small', '.checkmark::after', 'select option:checked', '::-webkit-scrollbar-thumb:hover', '@keyframes pop', '@keyframes spin']) {
      assert.ok(staged.includes(selector), selector);
    }
    assert.match(staged, /font-family: Inter, system-ui, sans-serif/);
  });

  it('builds the same bytes again', () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrine-rebuild-'));
    try {
      const css = path.join(dir, 'tailwind.css');
      tailwind(['--config', 'tailwind.config.js', '--input', path.join(SOURCE_DIR, 'frontend/input.css'), '--output', css]);
      assert.ok(fs.readFileSync(css).equals(fs.readFileSync(path.join(FRONTEND_DIR, 'tailwind.css'))), 'tailwind.css');

      const font = path.join(dir, 'inter-600.woff2');
      execFileSync(FONT_PYTHON, [
        '-m', 'fontTools.subset', path.join(NODE_MODULES, 'inter-ui/web/Inter-SemiBold.woff2'),
        `--unicodes-file=${path.join(TOOLS, 'inter-unicodes.txt')}`, '--flavor=woff2', `--output-file=${font}`,
      ]);
      assert.ok(fs.readFileSync(font).equals(fs.readFileSync(path.join(FRONTEND_DIR, 'fonts/inter-600.woff2'))), 'inter-600.woff2');
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('fonts.css in the browser', () => {
  let suite;
  before(async () => {
    suite = await startSuite();
  });
  after(() => suite.close());

  it('loads the three Inter faces', async () => {
    const p = await openPage(suite, { page: 'login.html', label: 'login', shellRefused: true });
    try {
      const loaded = await p.eval(async () => {
        const out = [];
        for (const weight of [400, 500, 600]) {
          const faces = await document.fonts.load(`${weight} 16px Inter`, 'Aé€');
          out.push(faces.map((f) => `${f.family} ${f.weight} ${f.status}`));
        }
        return out;
      });
      assert.deepEqual(loaded, [['Inter 400 loaded'], ['Inter 500 loaded'], ['Inter 600 loaded']]);
    } finally {
      await p.close();
    }
  });
});
