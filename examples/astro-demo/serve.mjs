// The example site: one contact page whose form the service's client script takes over. It is
// served on http://localhost:4321, one of the two origins the demo tenant "Astro-Demo" accepts
// (4322 is the other), with the service's address and the site key from the .env beside this
// file (made from .env.example; it may be left out) or the environment, whose variables win.
// Needs nothing but Node.js.
//
//   node examples/astro-demo/serve.mjs          (PORT=4322 for the other allowed port)
import { readFileSync } from 'node:fs';
import http from 'node:http';

const here = (name) => new URL(name, import.meta.url);

/** KEY=value lines; blank lines and # comments are skipped, surrounding quotes removed. */
function readEnv(text) {
  const values = {};
  for (const line of text.split(/\r?\n/)) {
    const m = line.match(/^\s*([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(.*?)\s*$/);
    if (m) values[m[1]] = m[2].replace(/^(['"])(.*)\1$/, '$2');
  }
  return values;
}

/** The .env beside this file; nothing when there is none. */
function readEnvFile() {
  try {
    return readEnv(readFileSync(here('.env'), 'utf8'));
  } catch (err) {
    if (err.code === 'ENOENT') return {};
    throw err;
  }
}

const escapeHTML = (s) => s.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

const env = { ...readEnvFile(), ...process.env };
const gateway = (env.PUBLIC_GATEWAY_URL || '').replace(/\/$/, '');
const siteKey = env.PUBLIC_SITE_KEY || '';
const port = Number(env.PORT || 4321);
if (!gateway || !siteKey) {
  console.error('examples/astro-demo/.env needs PUBLIC_GATEWAY_URL and PUBLIC_SITE_KEY: paste the two lines that `make run` prints.');
  process.exit(1);
}

const page = readFileSync(here('index.html'), 'utf8')
  .replaceAll('%PUBLIC_GATEWAY_URL%', escapeHTML(gateway))
  .replaceAll('%PUBLIC_SITE_KEY%', escapeHTML(siteKey));
const files = {
  '/': { type: 'text/html; charset=utf-8', body: page },
  '/index.html': { type: 'text/html; charset=utf-8', body: page },
  '/style.css': { type: 'text/css; charset=utf-8', body: readFileSync(here('style.css'), 'utf8') },
};
// A strict policy, as a careful site would send: the client script needs the service for its
// script and requests and blob: for its proof-of-work worker, and no inline styles.
const policy = [
  "default-src 'self'",
  `script-src 'self' ${gateway}`,
  `connect-src ${gateway}`,
  'worker-src blob:',
  "style-src 'self'",
].join('; ');

const server = http.createServer((req, res) => {
  const file = files[new URL(req.url, 'http://localhost').pathname];
  if (!file || (req.method !== 'GET' && req.method !== 'HEAD')) {
    res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' }).end('nicht gefunden\n');
    return;
  }
  res.writeHead(200, { 'Content-Type': file.type, 'Content-Security-Policy': policy, 'Cache-Control': 'no-store' });
  res.end(req.method === 'HEAD' ? undefined : file.body);
});
server.on('error', (err) => {
  console.error(err.code === 'EADDRINUSE' ? `Port ${port} is taken; the demo tenant also accepts port 4322: PORT=4322 node examples/astro-demo/serve.mjs` : String(err));
  process.exit(1);
});
server.listen(port, '127.0.0.1', () => {
  console.log(`Example site: http://localhost:${port}/ (sends to ${gateway}; the mails land in the demo mail folder)`);
});
const stop = () => server.close(() => process.exit(0));
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
