// The service stand-in (tools/fake_service) as the dashboard meets it: a real program on
// 127.0.0.1 that answers the page's cross-origin calls for the test origin only, records
// what arrived and takes scripted answers over its admin endpoints.
import { spawn } from 'node:child_process';
import { ORIGIN } from './server.mjs';

export async function startService({ plan = 'paid', email = 'user@example.com', token = 'test-token' } = {}) {
  const exe = process.env.TAVRINE_FAKE_SERVICE;
  if (!exe) throw new Error('TAVRINE_FAKE_SERVICE is not set (the page suites run through ctest)');
  const child = spawn(exe, ['--port', '0', '--origin', ORIGIN, '--plan', plan, '--email', email, '--token', token], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const base = await new Promise((resolve, reject) => {
    let out = '';
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`fake_service ended early (${code})`)));
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) resolve(m[1]);
    });
  });
  child.removeAllListeners('exit');

  async function admin(method, path, body) {
    const res = await fetch(base + path, {
      method,
      headers: body ? { 'Content-Type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    if (!res.ok) throw new Error(`${path}: HTTP ${res.status}`);
    return res.json();
  }

  return {
    base,
    token,
    // Requests that reached the service, admin calls left out.
    async requests() {
      return (await admin('GET', '/_fake/requests')).filter((r) => !r.path.startsWith('/_fake/'));
    },
    reset: () => admin('POST', '/_fake/reset'),
    script: (reply) => admin('POST', '/_fake/script', reply),
    close() {
      return new Promise((resolve) => {
        child.on('exit', resolve);
        child.kill('SIGTERM');
      });
    },
  };
}
