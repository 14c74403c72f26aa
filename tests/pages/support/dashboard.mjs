// Opening the dashboard in the harness: its window size, a signed-in account unless a test
// says otherwise, and a recording stand-in for the clipboard (the test origin is not a
// secure context, so the browser offers none there).
import { openPage, configPayload } from './harness.mjs';

export const SIGNED_IN = {
  state: 'authenticated',
  info: { email: 'user@example.com', role: 'user', logged_in: true, banned: false, plan: 'free', source: null, planLabel: null },
};

export const DASHBOARD_VIEW = { width: 820, height: 636 };

const CLIPBOARD = `
  window.__copied = [];
  Object.defineProperty(navigator, 'clipboard', {
    configurable: true,
    value: {
      writeText(text) {
        if (window.__clipboardRefuses) return Promise.reject(new DOMException('refused', 'NotAllowedError'));
        window.__copied.push(String(text));
        return Promise.resolve();
      },
    },
  });
`;

export function dashboardConfig(language, serverUrl = 'https://api.tavrine.invalid') {
  const cfg = configPayload(language);
  cfg.api.server_url = serverUrl;
  return cfg;
}

// random: the value Math.random gives (the account check's jitter), when set.
export async function openDashboard(suite, {
  language = 'en',
  config,
  responses = {},
  random,
  viewport = DASHBOARD_VIEW,
  deviceScaleFactor = 1,
} = {}) {
  let script = CLIPBOARD;
  if (random !== undefined) script += `Math.random = () => ${Number(random)};`;
  const p = await openPage(suite, {
    page: 'dashboard.html',
    label: 'dashboard',
    language,
    config: config ?? dashboardConfig(language),
    responses: { cmd_get_session_status: { value: SIGNED_IN }, cmd_get_platform: { value: 'macos' }, ...responses },
    viewport,
    deviceScaleFactor,
    expectLang: 'en',
    beforeScripts: { content: script },
  });
  // The catalogues are in; the start-up then applies them and loads the pages.
  await p.waitFor(() => document.querySelector('[data-page="account"] span').textContent !== ''
    && typeof _authState === 'string', null, 'start-up');
  return p;
}

export const shown = (p, id) => p.eval((el) => {
  const node = document.getElementById(el);
  return !!node && node.getClientRects().length > 0 && getComputedStyle(node).visibility !== 'hidden';
}, id);

export const text = (p, id) => p.eval((el) => document.getElementById(el).textContent, id);

export const windowCalls = async (p) => (await p.calls()).filter((c) => c.kind === 'window')
  .map((c) => (c.fn === 'setSize' ? `setSize ${c.args[0].width}x${c.args[0].height}` : c.fn));
