// The page assets on a fixed origin. The browser reaches it through this server acting as
// its proxy, so the origin never changes while the port is free to vary between runs, and
// every other host but this machine is unreachable. Unknown paths take the same fallback
// chain as the application's asset scheme (path, path.html, path/index.html, index.html).
import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';

export const ORIGIN = 'http://tavrine.test';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.woff2': 'font/woff2',
  '.png': 'image/png',
};

async function readAsset(root, overlay, rel) {
  if (Object.prototype.hasOwnProperty.call(overlay, rel)) return Buffer.from(overlay[rel]);
  if (rel.split('/').includes('..')) return null;
  try {
    const file = path.join(root, rel);
    const stat = await fs.stat(file);
    return stat.isFile() ? await fs.readFile(file) : null;
  } catch {
    return null;
  }
}

async function resolve(root, overlay, pathname) {
  const rel = pathname.replace(/^\/+/, '');
  const candidates = rel === '' ? ['index.html'] : [rel, `${rel}.html`, `${rel}/index.html`, 'index.html'];
  for (const candidate of candidates) {
    const body = await readAsset(root, overlay, candidate);
    if (body !== null) return { name: candidate, body };
  }
  return null;
}

const LOOPBACK = new Set(['127.0.0.1', 'localhost', '[::1]']);

function forward(req, res, url) {
  const upstream = http.request({
    host: url.hostname.replace(/^\[|\]$/g, ''),
    port: url.port || 80,
    method: req.method,
    path: url.pathname + url.search,
    headers: req.headers,
  }, (answer) => {
    res.writeHead(answer.statusCode, answer.headers);
    answer.pipe(res);
  });
  upstream.on('error', () => res.writeHead(502).end());
  req.pipe(upstream);
}

// overlay: path -> text, served in place of (or beside) the files under root.
export async function startServer(root) {
  const state = { overlay: {}, requests: [] };
  const server = http.createServer(async (req, res) => {
    let url;
    try {
      url = new URL(req.url, ORIGIN);
    } catch {
      res.writeHead(400).end();
      return;
    }
    if (url.origin !== ORIGIN) {
      // This machine's services (the service stand-in) are passed through; nothing else
      // is reachable.
      if (LOOPBACK.has(url.hostname) && url.protocol === 'http:') forward(req, res, url);
      else res.writeHead(502).end();
      return;
    }
    const pathname = decodeURIComponent(url.pathname);
    state.requests.push(pathname);
    const asset = await resolve(root, state.overlay, pathname);
    if (asset === null) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      'Content-Type': TYPES[path.extname(asset.name)] ?? 'application/octet-stream',
      'Cache-Control': 'no-store',
    });
    res.end(asset.body);
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  return {
    proxy: `http://127.0.0.1:${server.address().port}`,
    setOverlay(overlay) {
      state.overlay = { ...overlay };
    },
    takeRequests() {
      const taken = state.requests;
      state.requests = [];
      return taken;
    },
    close() {
      server.closeAllConnections();
      return new Promise((done) => server.close(done));
    },
  };
}
