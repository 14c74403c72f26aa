// Missing-glyph check for a rendered page. Chromium draws a character that no font has
// with the .notdef box of some font it already uses, and says nothing. So we ask it
// (DevTools protocol) which fonts drew each text node, then read those fonts' character
// maps: a character that none of them maps is a box on screen.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const FONT_PYTHON = process.env.TAVRINE_FONT_PYTHON ?? '/usr/bin/python3';

// Given [{file, index}] and a list of code points, prints for each font the code points
// that its best character map covers.
const CMAP_PROBE = `
import json, sys
from fontTools.ttLib import TTFont
req = json.load(sys.stdin)
wanted = set(req["codePoints"])
out = []
for f in req["fonts"]:
    font = TTFont(f["file"], fontNumber=f["index"], lazy=True)
    cmap = font.getBestCmap() or {}
    out.append(sorted(c for c in wanted if c in cmap))
print(json.dumps(out))
`;

// Characters that take no glyph of their own: white space, controls, joiners, variation
// selectors, soft hyphen, bidi marks.
function drawsNothing(cp) {
  return cp <= 0x20 || (cp >= 0x7f && cp <= 0xa0) || cp === 0xad
    || (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e)
    || (cp >= 0x2060 && cp <= 0x206f) || (cp >= 0xfe00 && cp <= 0xfe0f) || cp === 0xfeff;
}

let systemFonts = null;
function systemFontFiles() {
  if (systemFonts === null) {
    systemFonts = new Map();
    const listing = execFileSync('fc-list', ['--format=%{postscriptname}\t%{file}\t%{index}\n'], { encoding: 'utf8' });
    for (const line of listing.split('\n')) {
      const [name, file, index] = line.split('\t');
      if (name && file && !systemFonts.has(name)) systemFonts.set(name, { file, index: Number(index) || 0 });
    }
  }
  return systemFonts;
}

// Web fonts: every face that the staged fonts.css declares for the family. Chromium names a
// face of another weight by the family and its style ("Inter SemiBold").
function webFontFiles(frontendDir, family) {
  const sheet = path.join(frontendDir, 'fonts.css');
  if (!fs.existsSync(sheet)) return [];
  const files = [];
  for (const block of fs.readFileSync(sheet, 'utf8').matchAll(/@font-face\s*\{([^}]*)\}/g)) {
    const fam = /font-family:\s*["']?([^"';]+)["']?\s*;/.exec(block[1]);
    const src = /url\(["']?([^"')]+)["']?\)/.exec(block[1]);
    const declared = fam ? fam[1].trim() : '';
    if (src && declared && (family === declared || family.startsWith(`${declared} `))) {
      files.push({ file: path.join(frontendDir, src[1]), index: 0 });
    }
  }
  return files;
}

function fontKey(f) {
  return `${f.file}#${f.index}`;
}

async function textNodes(cdp) {
  const { root } = await cdp.send('DOM.getDocument', { depth: -1 });
  const found = [];
  const walk = (node, skip) => {
    const name = node.nodeName;
    const inert = skip || name === 'HEAD' || name === 'SCRIPT' || name === 'STYLE' || name === 'TITLE';
    if (node.nodeType === 3 && !inert && node.nodeValue.trim() !== '') found.push(node);
    for (const child of node.children ?? []) walk(child, inert);
  };
  walk(root, false);
  return found;
}

// For every drawn text node of the page: its text, the fonts that drew it and the code
// points that none of them has. Fonts that cannot be traced to a file are listed apart,
// since nothing can be said about their coverage.
export async function glyphReport(page, { frontendDir }) {
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send('DOM.enable');
    await cdp.send('CSS.enable');
    const nodes = [];
    for (const node of await textNodes(cdp)) {
      const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId: node.nodeId });
      if (fonts.length > 0) nodes.push({ text: node.nodeValue, fonts });
    }

    const files = new Map(); // font face name -> [{file, index}]
    const untraced = new Set();
    for (const { fonts } of nodes) {
      for (const f of fonts) {
        const name = f.isCustomFont ? f.familyName : f.postScriptName;
        if (files.has(name)) continue;
        const sys = f.isCustomFont ? null : systemFontFiles().get(f.postScriptName);
        const traced = f.isCustomFont ? webFontFiles(frontendDir, f.familyName) : sys ? [sys] : [];
        files.set(name, traced);
        if (traced.length === 0) untraced.add(name);
      }
    }

    const codePoints = new Set();
    for (const { text } of nodes) {
      for (const ch of text) if (!drawsNothing(ch.codePointAt(0))) codePoints.add(ch.codePointAt(0));
    }
    const distinct = new Map();
    for (const list of files.values()) for (const f of list) distinct.set(fontKey(f), f);
    const order = [...distinct.values()];
    const covered = new Map();
    if (order.length > 0) {
      const answer = JSON.parse(execFileSync(FONT_PYTHON, ['-c', CMAP_PROBE], {
        input: JSON.stringify({ fonts: order, codePoints: [...codePoints] }),
        encoding: 'utf8',
        maxBuffer: 16 << 20,
      }));
      order.forEach((f, i) => covered.set(fontKey(f), new Set(answer[i])));
    }

    return {
      untraced: [...untraced],
      nodes: nodes.map(({ text, fonts }) => {
        const maps = fonts.flatMap((f) => files.get(f.isCustomFont ? f.familyName : f.postScriptName))
          .map((f) => covered.get(fontKey(f)));
        const missing = [];
        for (const ch of text) {
          const cp = ch.codePointAt(0);
          if (drawsNothing(cp) || maps.some((m) => m.has(cp))) continue;
          const hex = `U+${cp.toString(16).toUpperCase().padStart(4, '0')}`;
          if (!missing.includes(hex)) missing.push(hex);
        }
        return { text, fonts: fonts.map((f) => f.familyName), missing };
      }),
    };
  } finally {
    await cdp.detach();
  }
}
