// Writes the pages' icon script: only the Lucide icons the pages name (data-lucide="…" in the
// markup, icon('…') in scripts), with the small part of Lucide's browser API they call. The
// whole library is 390 KB of script that every page would parse before its first paint.
//   node lucide_subset.js <lucide package dir> <output> <page>...
'use strict';
const fs = require('fs');
const path = require('path');

const [packageDir, output, ...pages] = process.argv.slice(2);
const { icons } = require(path.resolve(packageDir, 'dist/cjs/lucide.js'));

const pascal = (name) => name.replace(/(^|-)([a-z0-9])/g, (_, _dash, c) => c.toUpperCase());
const names = new Set();
for (const page of pages) {
  const text = fs.readFileSync(page, 'utf8');
  for (const m of text.matchAll(/data-lucide="([a-z0-9-]+)"/g)) names.add(m[1]);
  for (const m of text.matchAll(/\bicon\('([a-z0-9-]+)'\)/g)) names.add(m[1]);
}
const chosen = {};
for (const name of [...names].sort()) {
  const node = icons[pascal(name)];
  if (!node) {
    console.error(`lucide_subset: no icon named "${name}"`);
    process.exit(1);
  }
  chosen[pascal(name)] = node;
}

const runtime = `(() => {
  const SVG = 'http://www.w3.org/2000/svg';
  const DEFAULTS = {
    xmlns: SVG, width: 24, height: 24, viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor',
    'stroke-width': 2, 'stroke-linecap': 'round', 'stroke-linejoin': 'round',
  };
  const icons = ${JSON.stringify(chosen)};
  const pascal = (name) => name.replace(/(^|-)([a-z0-9])/g, (_, _dash, c) => c.toUpperCase());
  function build(tag, attrs, children) {
    const el = document.createElementNS(SVG, tag);
    for (const [name, value] of Object.entries(attrs)) el.setAttribute(name, String(value));
    for (const [childTag, childAttrs, grandChildren] of children || []) el.appendChild(build(childTag, childAttrs, grandChildren));
    return el;
  }
  function createElement(node, attrs = {}) {
    return build('svg', { ...DEFAULTS, ...attrs }, node);
  }
  // Each <i data-lucide="name"> becomes its drawing, keeping the element's own attributes and
  // classes after "lucide lucide-name"; hidden from assistive technology unless it is labelled.
  function createIcons() {
    for (const el of Array.from(document.querySelectorAll('[data-lucide]'))) {
      const name = el.getAttribute('data-lucide');
      const node = icons[pascal(name)];
      if (!node) {
        console.warn(\`\${el.outerHTML} icon name was not found\`);
        continue;
      }
      const own = {};
      for (const attr of Array.from(el.attributes)) own[attr.name] = attr.value;
      const labelled = Object.keys(own).some((n) => n.startsWith('aria-') || n === 'role' || n === 'title');
      const classes = ['lucide', \`lucide-\${name}\`, ...(own.class || '').split(' ')]
        .filter((c, i, all) => c.trim() !== '' && all.indexOf(c) === i);
      const attrs = { 'data-lucide': name, ...(labelled ? {} : { 'aria-hidden': 'true' }), ...own, class: classes.join(' ') };
      el.parentNode.replaceChild(createElement(node, attrs), el);
    }
  }
  window.lucide = { icons, createElement, createIcons };
})();
`;
fs.writeFileSync(output, runtime);
