// Shared set-up of the page suites: Debian's Chromium driven by playwright-core, the
// asset server, the fake bridge and Playwright's fake clock.
import { createRequire } from 'node:module';
import path from 'node:path';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';
import { startServer, ORIGIN } from './server.mjs';
import { installFakeHost } from './fake_host.mjs';

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (the page suites run through ctest)`);
  return value;
}

export const FRONTEND_DIR = required('TAVRINE_FRONTEND_DIR');
const NODE_MODULES = required('TAVRINE_FRONTEND_NODE_MODULES');
const { chromium } = createRequire(path.join(NODE_MODULES, 'noop.js'))('playwright-core');

const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // The dashboard's web view lets pages play sound without a gesture (the microphone test).
  '--autoplay-policy=no-user-gesture-required',
];

const CLOCK_START = Date.parse('2026-03-02T10:00:00Z');

export function configPayload(language) {
  return {
    api: { model: '', server_url: 'https://api.tavrine.invalid' },
    behavior: { activation_key: 'fn', input_device: null, language, mute_on_recording: false },
    keyboard: { default_activation_key: 'fn', uses_altgr: false },
  };
}

// One browser and one asset server per suite file. Playwright launches with a fresh
// temporary profile (its own --user-data-dir) and never downloads a browser.
export async function startSuite() {
  const server = await startServer(FRONTEND_DIR);
  const browser = await chromium.launch({
    executablePath: process.env.TAVRINE_CHROMIUM ?? '/usr/bin/chromium',
    args: CHROMIUM_FLAGS,
    proxy: { server: server.proxy },
  });
  return {
    server,
    browser,
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

const FIXTURES = fileURLToPath(new URL('../fixtures/', import.meta.url));

export function fixture(rel) {
  return fs.readFileSync(path.join(FIXTURES, rel), 'utf8');
}

// The test catalogues: a small English one and a German one that lacks some keys.
export const TEST_CATALOGUES = {
  'locales/en.json': fixture('locales/en.json'),
  'locales/de.json': fixture('locales/de.json'),
};

export class PageUnderTest {
  constructor(context, page) {
    this.context = context;
    this.page = page;
    this.errors = [];
    this.console = [];
    page.on('pageerror', (e) => this.errors.push(String(e.message ?? e)));
    page.on('console', (m) => this.console.push({ type: m.type(), text: m.text() }));
  }

  eval(fn, arg) {
    return this.page.evaluate(fn, arg);
  }

  emit(event, payload) {
    return this.page.evaluate(([e, p]) => window.__hostTest.emit(e, p), [event, payload]);
  }

  respond(cmd, entry) {
    return this.page.evaluate(([c, e]) => window.__hostTest.respond(c, e), [cmd, entry]);
  }

  settle(cmd, entry) {
    return this.page.evaluate(([c, e]) => window.__hostTest.settle(c, e), [cmd, entry]);
  }

  calls() {
    return this.page.evaluate(() => window.__hostTest.calls);
  }

  async invoked() {
    return (await this.calls()).filter((c) => c.kind === 'invoke').map((c) => c.cmd);
  }

  // Commands sent since the last call of this method.
  async newCommands() {
    const all = await this.invoked();
    const fresh = all.slice(this._seen ?? 0);
    this._seen = all.length;
    return fresh;
  }

  tick(ms) {
    return this.page.clock.runFor(ms);
  }

  // Polls a page condition on real time, with a bound; for what the fake clock does not
  // drive (network, layout, CSS transitions).
  async waitFor(fn, arg, what = 'condition', timeoutMs = 10000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      if (await this.page.evaluate(fn, arg)) return;
      if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  close() {
    return this.context.close();
  }
}

// Opens one page of the front-end folder in a fresh browser context.
//   language: the configured language (cmd_get_config), ignored when config is given
//   responses: cmd -> {value} | {error} | {pending: true}
//   shellRefused: the window is granted no shell functions (the login window)
//   overlay: extra or replaced assets, path -> text
export async function openPage(suite, {
  page: pageName = 'index.html',
  label = 'pill',
  language = 'en',
  config,
  responses = {},
  shellRefused = false,
  overlay = {},
  viewport = { width: 310, height: 120 },
  deviceScaleFactor = 1,
  waitForI18n = true,
  expectLang = language || 'en',
  host = true,
  beforeScripts,
} = {}) {
  suite.server.setOverlay(overlay);
  suite.server.takeRequests();
  const context = await suite.browser.newContext({ viewport, deviceScaleFactor });
  const page = await context.newPage();
  const put = new PageUnderTest(context, page);
  // Time stands still unless a test moves it (tick): timers, frames and performance.now().
  await page.clock.install({ time: CLOCK_START });
  await page.clock.pauseAt(CLOCK_START + 1000);
  if (host) {
    await page.addInitScript(installFakeHost, {
      label,
      config: config === undefined ? configPayload(language) : config,
      responses,
      shellRefused,
    });
  }
  if (beforeScripts) await page.addInitScript(beforeScripts);
  await page.goto(`${ORIGIN}/${pageName}`);
  if (waitForI18n) {
    await put.waitFor(
      (lang) => typeof _i18n === 'object' && Object.keys(_i18n).length > 0
        && document.documentElement.lang === lang,
      expectLang,
      'the catalogues',
    );
  }
  return put;
}
