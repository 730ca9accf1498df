// The admin interface in a real Chromium against the real server binary on a fresh SQLite
// database: the main tasks of an administrator, a viewer's limits, and no CSP or trusted-types
// violation on the way. PELORIN_BIN names the binary; without it the test is skipped (under
// CI=true a missing browser or binary fails instead). A binary that does not serve the
// interface and the API fails the test: its build has lost the embedded tree.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
const CI = process.env.CI === 'true';
const ARTIFACTS = process.env.PELORIN_E2E_ARTIFACTS || join(tmpdir(), 'pelorin-e2e-artifacts');

let skip = '';
let server; // { proc, base, dataDir, output }
let site; // the customer page's http server
let chromium;
let browser;
let bin = '';
let adminPassword = '';

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Polls until fn gives a truthy value; a readiness wait, not a timing assertion. */
async function until(fn, what, tries = 200, pause = 100) {
  for (let i = 0; i < tries; i++) {
    const v = await fn().catch(() => undefined);
    if (v) return v;
    await sleep(pause);
  }
  throw new Error('gave up waiting for ' + what);
}

/**
 * Starts the binary on a free port. The port is free when chosen but another process may take it
 * before the server binds it: a server that ends on its listen failure is started again.
 */
async function startServer(bin, args = []) {
  for (let attempt = 1; ; attempt++) {
    const s = await startServerOnce(bin, args);
    if (s.ready !== 'exited' || !/listen tcp4 \S+: Address already in use/.test(s.output) || attempt === 5) return s;
    rmSync(s.dataDir, { recursive: true, force: true });
  }
}

async function startServerOnce(bin, args) {
  const dataDir = mkdtempSync(join(tmpdir(), 'pelorin-e2e-'));
  const port = await freePort();
  const env = { ...process.env, PELORIN_PORT: String(port), PELORIN_HOST: '127.0.0.1', LANG: 'C', LC_ALL: '', LC_MESSAGES: '' };
  delete env.PELORIN_DATA;
  const proc = spawn(bin, ['-data', dataDir, ...args], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const s = { proc, base: `http://127.0.0.1:${port}`, dataDir, output: '', exited: false };
  proc.stdout.on('data', (d) => (s.output += d));
  proc.stderr.on('data', (d) => (s.output += d));
  proc.on('exit', () => (s.exited = true));
  const ready = await until(async () => {
    if (s.exited) return 'exited';
    return (await fetch(s.base + '/api/v1/health')).ok && 'ok';
  }, 'the server to answer its health check').catch(() => 'silent');
  s.ready = ready;
  return s;
}

async function stopServer(s) {
  if (!s) return;
  if (!s.exited) {
    const done = new Promise((r) => s.proc.once('exit', r));
    s.proc.kill('SIGTERM');
    await done;
  }
  rmSync(s.dataDir, { recursive: true, force: true });
}

/** Why the binary cannot be tested yet, or '' when it serves the interface and the API. */
async function notServing(base) {
  const info = await fetch(base + '/api/v1/system/info').catch(() => null);
  if (!info || info.status !== 200) return 'GET /api/v1/system/info does not answer 200';
  const tenants = await fetch(base + '/api/v1/tenants').catch(() => null);
  if (!tenants || tenants.status !== 401) return 'the admin REST API (GET /api/v1/tenants) is not served';
  const index = await fetch(base + '/').catch(() => null);
  const html = index && index.ok ? await index.text() : '';
  if (!html.includes('id="app"')) return 'the admin interface (index.html) is not served';
  return '';
}

function customerPage(serverBase, siteKey) {
  return `<!doctype html>
<html lang="de"><head><meta charset="utf-8"><title>Kunde</title></head>
<body>
<form data-gateway-site="${siteKey}" data-gateway-url="${serverBase}/" data-gateway-form="kontakt">
  <input name="name" id="name">
  <input name="_gw_reply" id="reply">
  <textarea name="message" id="message"></textarea>
  <button type="submit">Senden</button>
</form>
<script src="${serverBase}/pelorin.js" defer></script>
</body></html>`;
}

before(async () => {
  bin = process.env.PELORIN_BIN;
  if (!bin || !existsSync(bin)) {
    skip = 'PELORIN_BIN does not name a built server binary';
  } else if (!existsSync(CHROMIUM)) {
    skip = `${CHROMIUM} is not installed`;
  }
  if (skip) {
    if (CI) throw new Error(skip);
    return;
  }
  server = await startServer(bin);
  if (server.ready === 'exited' && server.proc.exitCode !== 0) {
    throw new Error(`the server ended with status ${server.proc.exitCode}:\n${server.output}`);
  }
  const why = server.ready === 'ok' ? await notServing(server.base) : 'it does not listen for HTTP';
  if (why) throw new Error(`${bin} does not serve the admin interface: ${why}`);
  const banner = server.output.match(/(?:Password|Passwort): (\S+)/);
  assert.ok(banner, 'the first start prints the generated admin password:\n' + server.output);
  adminPassword = banner[1];
  mkdirSync(ARTIFACTS, { recursive: true });
  ({ chromium } = await import('playwright-core'));
  browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_FLAGS });
});

after(async () => {
  await browser?.close();
  await new Promise((r) => (site ? site.close(r) : r()));
  await stopServer(server);
});

/** A browser page that records every CSP and trusted-types violation and every page error. */
async function watchedPage(b = browser) {
  const context = await b.newContext({ viewport: { width: 1280, height: 900 } });
  const problems = [];
  await context.exposeBinding('__pelorinViolation', (_source, text) => problems.push(text));
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__pelorinViolation(`${e.effectiveDirective} blocked ${e.blockedURI} at ${e.sourceFile}:${e.lineNumber}`),
    );
  });
  const page = await context.newPage();
  page.on('console', (m) => {
    const text = m.text();
    if (/Content Security Policy|Trusted ?Type|TrustedHTML|TrustedScript/i.test(text)) problems.push(text);
  });
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.dialogs = [];
  page.on('dialog', (d) => {
    page.dialogs.push(d.message());
    d.accept();
  });
  page.problems = problems;
  return page;
}

async function shot(page, name) {
  await page.screenshot({ path: join(ARTIFACTS, name + '.png'), fullPage: true });
}

async function login(page, username, password) {
  await page.goto(server.base + '/#/login');
  await page.fill('#login-username', username);
  await page.fill('#login-password', password);
  await page.click('form button[type=submit]');
  await page.getByRole('button', { name: 'Abmelden' }).waitFor();
}

async function navLabels(page) {
  return page.locator('nav .nav-link').allInnerTexts();
}

/** Whether the element lies wholly inside the window (top only: its top edge is visible). */
function inView(locator, { top = false } = {}) {
  return locator.evaluate(
    (el, topOnly) => {
      const r = el.getBoundingClientRect();
      return r.height > 0 && r.top >= 0 && r.top < innerHeight && (topOnly || r.bottom <= innerHeight);
    },
    top,
  );
}

test('an administrator runs the service through the interface; a viewer sees only what it may', async (t) => {
  if (skip) return t.skip(skip);
  const page = await watchedPage();
  const apiRequests = [];
  page.on('request', (r) => {
    const url = new URL(r.url());
    if (url.pathname.startsWith('/api/v1/')) apiRequests.push(r.method() + ' ' + url.pathname);
  });

  // Logged out: the greeting, the product line in the footer, only the overview link.
  await page.goto(server.base + '/');
  await page.getByText('Bitte anmelden, um Mandanten und Einstellungen zu verwalten.').waitFor();
  await page.locator('footer').getByText(/^Vantrel Pelorin v.+ \(Build .+\) — .+$/).waitFor();
  assert.deepEqual(await navLabels(page), ['Übersicht']);
  await shot(page, 'login-overview-logged-out');

  // A wrong password shows the server's refusal and stays logged out.
  await page.goto(server.base + '/#/login');
  await page.fill('#login-username', 'admin');
  await page.fill('#login-password', 'falsches-passwort');
  await page.click('form button[type=submit]');
  await page.locator('.alert-danger').getByText('ungültige Anmeldedaten').waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('pelorin.token')), null);
  await shot(page, 'login');

  await login(page, 'admin', adminPassword);
  assert.match(page.url(), /#\/$/);
  // A wrong password sent while logged in is refused as such; the login stays.
  await page.goto(server.base + '/#/login');
  await page.fill('#login-username', 'admin');
  await page.fill('#login-password', 'falsches-passwort');
  await page.click('form button[type=submit]');
  await page.locator('.alert-danger').getByText('ungültige Anmeldedaten').waitFor();
  assert.match(page.url(), /#\/login$/);
  assert.equal(await page.getByRole('button', { name: 'Abmelden' }).count(), 1);
  assert.ok(await page.evaluate(() => localStorage.getItem('pelorin.token')));
  await page.getByRole('link', { name: 'Übersicht', exact: true }).click();
  assert.deepEqual(await navLabels(page), ['Übersicht', 'Mandanten', 'SMTP-Routen', 'Blocklist', 'Benutzer', 'API-Keys']);
  await page.locator('svg.chart-svg').waitFor();

  // Time from navigation to the drawn chart, with the login held in storage.
  await page.goto('about:blank');
  await page.goto(server.base + '/');
  await page.locator('svg.chart-svg').waitFor();
  const chartMs = await page.evaluate(() => performance.now());
  t.diagnostic(`navigation to the overview chart: ${chartMs.toFixed(0)} ms`);
  writeFileSync(join(ARTIFACTS, 'timings.txt'), `navigation to the overview chart: ${chartMs.toFixed(0)} ms\n`);
  await page.getByRole('button', { name: '30 Tage' }).click();
  await until(async () => (await page.locator('svg.chart-svg .chart-hover').count()) === 30, 'thirty days in the chart');
  // The chart's table for screen readers adds no blank page below the footer.
  const blank = await page.evaluate(() => {
    const footerEnd = document.querySelector('footer').getBoundingClientRect().bottom + scrollY;
    return document.documentElement.scrollHeight - Math.max(innerHeight, Math.ceil(footerEnd));
  });
  assert.ok(blank <= 0, `${blank} px of blank page below the footer`);
  await shot(page, 'overview');

  // An SMTP route through the form; a test mail when a test SMTP server runs.
  const smtp = process.env.PELORIN_TEST_SMTP_PLAIN; // host:port
  const [smtpHost, smtpPort] = smtp ? [smtp.slice(0, smtp.lastIndexOf(':')), smtp.slice(smtp.lastIndexOf(':') + 1)] : ['127.0.0.1', '2525'];
  await page.getByRole('link', { name: 'SMTP-Routen', exact: true }).click();
  await page.getByText('Noch keine Routen.', { exact: false }).waitFor();
  await page.getByRole('button', { name: 'Neue Route' }).click();
  await page.fill('#r-name', 'E2E-Relay');
  await page.fill('#r-host', smtpHost);
  await page.fill('#r-port', smtpPort);
  await page.selectOption('#r-tls', 'plain');
  await page.fill('#r-from', 'formulare@example.com');
  await page.check('#r-shared');
  await page.click('form button[type=submit]');
  await page.locator('.alert-success').getByText('Route "E2E-Relay" angelegt.').waitFor();
  await page.getByRole('cell', { name: /E2E-Relay/ }).getByText('Default-Route').waitFor();
  // Opened afresh, the page loads its list by itself.
  await page.reload();
  await page.getByRole('cell', { name: /E2E-Relay/ }).getByText('Default-Route').waitFor();
  // Without an at sign no request is sent.
  const before = apiRequests.length;
  await page.getByRole('button', { name: 'Test-Versand' }).click();
  await page.locator('.alert-danger').getByText('Bitte eine Test-Empfängeradresse eintragen.').waitFor();
  assert.equal(apiRequests.length, before);
  if (smtp) {
    await page.fill('#test-to', 'postmaster@example.com');
    await page.getByRole('button', { name: 'Test-Versand' }).click();
    await page.locator('.alert-success').getByText('Testmail über "E2E-Relay" an postmaster@example.com versendet.').waitFor();
    await page.getByText(/^OK — zuletzt /).waitFor();
  }
  await shot(page, 'routes');

  // A tenant through the form; the customer page's origin is allowed. The page's server listens
  // first, on a port the system picks, so that no other process can take it in between.
  let siteKey = '';
  site = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(customerPage(server.base, siteKey));
  });
  await new Promise((r) => site.listen(0, '127.0.0.1', r));
  const origin = `http://127.0.0.1:${site.address().port}`;
  await page.getByRole('link', { name: 'Mandanten', exact: true }).click();
  await page.getByText('Noch keine Mandanten angelegt.').waitFor();
  await page.getByRole('button', { name: 'Neuer Mandant' }).click();
  await page.fill('#t-name', 'E2E-Shop');
  await page.fill('#t-recipient', 'inhaber@example.com');
  await page.fill('#t-origins', `  ${origin}  \n\n`);
  await page.fill('#t-pow', '4');
  await page.fill('#t-fill', '0');
  await page.click('form button[type=submit]');
  const created = await page.locator('.alert-success').getByText(/^Mandant "E2E-Shop" angelegt — Site-Key: site_\S+$/).innerText();
  siteKey = created.split('Site-Key: ')[1];
  const row = page.getByRole('row', { name: /E2E-Shop/ });
  await row.getByText(origin).waitFor();
  await row.getByText('Default-Route').waitFor();

  // Saving the form unchanged keeps every value.
  await row.getByRole('button', { name: 'Bearbeiten' }).click();
  assert.equal(await page.inputValue('#t-origins'), origin);
  assert.equal(await page.inputValue('#t-pow'), '4');
  await page.click('form button[type=submit]');
  await page.locator('.alert-success').getByText('Mandant "E2E-Shop" gespeichert.').waitFor();

  // The form has no ALTCHA setting: saving a tenant that demands ALTCHA keeps the demand.
  const token = await page.evaluate(() => localStorage.getItem('pelorin.token'));
  const altchaTenant = await fetch(server.base + '/api/v1/tenants', {
    method: 'POST',
    headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
    body: JSON.stringify({
      name: 'E2E-Altcha',
      recipient: 'altcha@example.com',
      origins: [origin],
      daily_quota: 100,
      pow_difficulty: 0,
      altcha_enabled: true,
      spam_threshold: 6,
      active: true,
    }),
  }).then((r) => r.json());
  await page.reload();
  await page.getByRole('row', { name: /E2E-Altcha/ }).getByRole('button', { name: 'Bearbeiten' }).click();
  await page.click('form button[type=submit]');
  await page.locator('.alert-success').getByText('Mandant "E2E-Altcha" gespeichert.').waitFor();
  const challenge = await fetch(`${server.base}/v1/challenge?site=${encodeURIComponent(altchaTenant.site_key)}`, {
    headers: { Origin: origin },
  }).then((r) => r.json());
  assert.equal(challenge.altcha, true, JSON.stringify(challenge));

  // The kill switch goes off and on again.
  await row.getByRole('button', { name: 'Stoppen' }).click();
  await row.getByText('deaktiviert').waitFor();
  await row.getByRole('button', { name: 'Aktivieren' }).click();
  await row.getByText('aktiv', { exact: true }).waitFor();
  await shot(page, 'tenants');

  // Rotating the secret and deleting ask first.
  const altchaRow = page.getByRole('row', { name: /E2E-Altcha/ });
  await altchaRow.getByRole('button', { name: 'Secret rotieren' }).click();
  await page.locator('.alert-success').getByText('Secret von "E2E-Altcha" rotiert.').waitFor();
  await altchaRow.getByRole('button', { name: 'Löschen' }).click();
  await altchaRow.waitFor({ state: 'detached' });
  assert.deepEqual(page.dialogs.splice(0), [
    'Signing-Secret von "E2E-Altcha" wirklich rotieren? Laufende Formulare müssen die Seite neu laden.',
    'Mandant "E2E-Altcha" wirklich löschen? Der Datenraum wird archiviert.',
  ]);

  // A spammy message through the client script on the customer's page lands in quarantine.
  const spam =
    'Casino bonus for every winner of our lottery, claim your prize now: the jackpot waits in our online casino.\n' +
    'Zweite Zeile, die erst der ganze Text zeigt.';
  const customer = await browser.newPage();
  await customer.goto(origin + '/');
  await customer.locator('p.gw-status').waitFor({ state: 'attached' });
  await customer.fill('#name', 'Eva Muster');
  await customer.fill('#reply', 'eva@example.org');
  await customer.fill('#message', spam);
  await customer.click('button[type=submit]');
  await customer.locator('p.gw-status[data-state="success"]').waitFor({ state: 'attached' });
  await customer.close();

  // The tenant page shows it and releases it. The list comes from the read model, which follows
  // a write within a worker pass: the API is asked until it lists the state, and only then is the
  // list loaded again (through two filter changes, waiting for its answer) and looked at.
  const api = (path) =>
    fetch(server.base + '/api/v1' + path, { headers: { Authorization: 'Bearer ' + token } }).then((r) => r.json());
  const shopID = (await api('/tenants')).find((x) => x.name === 'E2E-Shop').id;
  const listed = (statuses) =>
    until(async () => (await api(`/tenants/${shopID}/submissions`)).some((x) => statuses.includes(x.status)), `a submission in ${statuses}`);
  const reloadAll = async () => {
    for (const label of ['Quarantäne', 'alle']) {
      const loaded = page.waitForResponse((r) => new URL(r.url()).pathname.endsWith('/submissions'));
      await page.getByRole('button', { name: label, exact: true }).click();
      await loaded;
    }
  };
  await row.getByRole('link', { name: 'E2E-Shop' }).click();
  await page.getByText('← Alle Mandanten').waitFor();
  await listed(['quarantined']);
  await reloadAll();
  await page.getByRole('button', { name: 'Freigeben' }).waitFor();
  const submission = page.getByRole('row', { name: /Eva Muster/ });
  await submission.getByText('quarantined').waitFor();
  await submission.getByText('Antwort an: eva@example.org').waitFor();
  // The message shows as one cut line, and whole, with its line break, on demand.
  const messageLine = submission.locator('.text-truncate', { hasText: 'message:' });
  assert.ok(await messageLine.evaluate((el) => el.scrollWidth > el.clientWidth), 'the long message is cut to one line');
  await submission.getByRole('button', { name: 'Ganzen Text anzeigen' }).click();
  assert.equal(await messageLine.innerText(), 'message: ' + spam);
  assert.ok(await messageLine.evaluate((el) => el.scrollWidth <= el.clientWidth), 'the whole message fits its cell');
  await shot(page, 'tenant-quarantine');
  // A history opened before the release follows it.
  await submission.getByRole('button', { name: 'Historie' }).click();
  const history = page.locator('td.bg-light li');
  const historyTypes = async () => (await history.allInnerTexts()).map((line) => line.split(' — ')[1]);
  const quarantinedHistory = [
    'vantrel.pelorin.submission.received.v1',
    'vantrel.pelorin.submission.scored.v1',
    'vantrel.pelorin.submission.quarantined.v1',
  ];
  await history.nth(2).waitFor();
  assert.deepEqual(await historyTypes(), quarantinedHistory);
  await submission.getByRole('button', { name: 'Freigeben' }).click();
  // The mailer may already have delivered it, so "released" can be followed by "sent" at once.
  await listed(['released', 'sent']);
  await reloadAll();
  await submission.getByText(/^(released|sent)$/).waitFor();
  assert.equal(await submission.getByRole('button', { name: 'Freigeben' }).count(), 0);
  // The mailer may have added "sent" since.
  await history.nth(3).waitFor();
  assert.deepEqual((await historyTypes()).slice(0, 4), [...quarantinedHistory, 'vantrel.pelorin.submission.released.v1']);
  await shot(page, 'tenant-history');
  await page.getByRole('button', { name: 'verworfen', exact: true }).click();
  await page.getByText('Keine Submissions mit diesem Status.').waitFor();

  // A crafted address-bar ID cannot send the token to another API path.
  apiRequests.length = 0;
  await page.goto(server.base + '/#/tenants/..%2F..%2Fusers');
  await page.locator('.alert-danger').waitFor();
  await page.goto(server.base + '/#/tenants/..');
  await page.locator('.alert-danger').getByText('ungültige ID').waitFor();
  assert.ok(!apiRequests.some((r) => r.endsWith('/api/v1/users')), apiRequests.join('\n'));

  // Blocklist: an entry added and removed.
  await page.getByRole('link', { name: 'Blocklist', exact: true }).click();
  await page.getByText('Keine Einträge.').waitFor();
  await page.fill('#b-value', '203.0.113.7');
  await page.getByRole('button', { name: 'Sperren' }).click();
  await page.getByRole('cell', { name: '203.0.113.7' }).waitFor();
  assert.equal(await page.inputValue('#b-value'), '');
  await shot(page, 'blocklist');
  await page.getByRole('button', { name: 'Entfernen' }).click();
  await page.getByText('Keine Einträge.').waitFor();
  assert.deepEqual(page.dialogs, [], 'release and blocklist removal ask nothing');

  // An API key: shown once, works, and stops working once revoked.
  await page.getByRole('link', { name: 'API-Keys', exact: true }).click();
  await page.getByPlaceholder('Name, z.B. ci-pipeline').fill('e2e-key');
  await page.getByText('Nur Lesen').click();
  await page.getByRole('button', { name: 'Key erstellen' }).click();
  const key = (await page.locator('.alert-warning code').innerText()).trim();
  assert.ok(key.length > 20);
  const keyRow = page.getByRole('row', { name: /e2e-key/ });
  await keyRow.getByText('nur lesen').waitFor();
  const me = () => fetch(server.base + '/api/v1/auth/me', { headers: { 'X-API-Key': key } });
  assert.equal((await me()).status, 200);
  await shot(page, 'apikeys');
  await keyRow.getByRole('button', { name: 'Widerrufen' }).click();
  await keyRow.getByText('widerrufen').waitFor();
  assert.deepEqual(page.dialogs.splice(0), ['API-Key "e2e-key" widerrufen?']);
  assert.equal((await me()).status, 401);
  await page.reload();
  assert.equal(await page.locator('.alert-warning').count(), 0, 'the key is never shown again');

  // A viewer through the users page.
  await page.getByRole('link', { name: 'Benutzer', exact: true }).click();
  const adminRow = page.getByRole('row', { name: /^admin/ });
  await adminRow.waitFor();
  assert.equal(await adminRow.getByRole('button', { name: 'Löschen' }).count(), 0);
  assert.equal(await page.getByRole('row', { name: /^system/ }).getByRole('button', { name: 'Löschen' }).count(), 0);
  await page.fill('#user-name', 'vera');
  await page.fill('#user-password', 'viewer-pass-2026');
  await page.fill('#user-first', 'Vera');
  assert.ok(await page.isChecked('#role-viewer'));
  await page.click('form button[type=submit]');
  await page.locator('.alert-success').getByText('Benutzer "vera" angelegt.').waitFor();
  await page.getByRole('row', { name: /vera/ }).getByText('viewer').waitFor();
  // A user without any role.
  await page.fill('#user-name', 'nora');
  await page.fill('#user-password', 'no-roles-pass-2026');
  await page.uncheck('#role-viewer');
  await page.click('form button[type=submit]');
  await page.locator('.alert-success').getByText('Benutzer "nora" angelegt.').waitFor();
  await shot(page, 'users');

  await page.getByRole('button', { name: 'Abmelden' }).click();
  await page.waitForURL(/#\/login$/);
  assert.deepEqual(await navLabels(page), ['Übersicht']);
  await login(page, 'vera', 'viewer-pass-2026');
  assert.deepEqual(await navLabels(page), ['Übersicht', 'Mandanten', 'SMTP-Routen']);
  await page.getByText('Angemeldet als').getByText('Vera').waitFor();
  await page.locator('svg.chart-svg').waitFor();

  // Routes: the list, without the writing actions.
  await page.getByRole('link', { name: 'SMTP-Routen', exact: true }).click();
  await page.getByRole('cell', { name: /E2E-Relay/ }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Neue Route' }).count(), 0);
  assert.equal(await page.getByRole('button', { name: 'Test-Versand' }).count(), 0);
  assert.equal(await page.locator('#test-to').count(), 0);

  await page.getByRole('link', { name: 'Mandanten', exact: true }).click();
  const viewerRow = page.getByRole('row', { name: /E2E-Shop/ });
  await viewerRow.getByText('Default-Route').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Neuer Mandant' }).count(), 0);
  assert.equal(await viewerRow.getByRole('button').count(), 0);
  await viewerRow.getByRole('link', { name: 'E2E-Shop' }).click();
  await page.getByRole('row', { name: /Eva Muster/ }).getByRole('button', { name: 'Historie' }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Freigeben' }).count(), 0);

  await page.goto(server.base + '/#/users');
  await page.reload();
  await page.locator('.alert-danger').getByText('fehlende Berechtigung: users:read').waitFor();
  await shot(page, 'viewer-users-refused');

  // A token the server no longer accepts ends the login at the first request.
  await page.evaluate(() => localStorage.setItem('pelorin.token', 'kaputt'));
  await page.goto(server.base + '/#/tenants');
  await page.reload();
  await page.waitForURL(/#\/login$/);
  assert.equal(await page.evaluate(() => localStorage.getItem('pelorin.token')), null);
  assert.equal(await page.evaluate(() => localStorage.getItem('pelorin.user')), null);

  // Without submissions:read the overview greets only and asks for no traffic.
  await login(page, 'nora', 'no-roles-pass-2026');
  await page.getByText('Angemeldet als').getByText('nora').waitFor();
  assert.deepEqual(await navLabels(page), ['Übersicht']);
  apiRequests.length = 0;
  await page.reload();
  await page.locator('footer').getByText(/^Vantrel Pelorin v/).waitFor();
  assert.equal(await page.getByText('Mail-Traffic').count(), 0);
  assert.ok(!apiRequests.some((r) => r.includes('/stats/traffic')), apiRequests.join('\n'));

  await page.goto(server.base + '/#/gibt-es-nicht');
  await page.getByText('Diese Seite gibt es nicht.').waitFor();
  await shot(page, 'not-found');
  await page.getByRole('link', { name: 'Zurück zur Übersicht' }).click();
  await page.waitForURL(/#\/$/);

  assert.deepEqual(page.problems, []);
  await page.context().close();
});

/** A logged-in admin's page, the login placed in storage; api(method, path, body) calls the API as admin. */
async function adminSession() {
  const login = await fetch(server.base + '/api/v1/auth/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: 'admin', password: adminPassword }),
  }).then((r) => r.json());
  const api = async (method, path, body) => {
    const r = await fetch(server.base + '/api/v1' + path, {
      method,
      headers: { Authorization: 'Bearer ' + login.token, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!r.ok) assert.fail(`${method} ${path}: ${r.status} ${await r.text()}`);
    return r.status === 204 ? null : r.json();
  };
  const page = await watchedPage();
  await page.context().addInitScript(
    ([origin, token, user]) => {
      if (location.origin !== origin) return;
      localStorage.setItem('pelorin.token', token);
      localStorage.setItem('pelorin.user', user);
    },
    [server.base, login.token, JSON.stringify(login.user)],
  );
  return { page, api };
}

test('every screen fits the window at 390, 768, 1024 and 1280 px; an opened form and a refusal are in view', async (t) => {
  if (skip) return t.skip(skip);
  const { page, api } = await adminSession();

  // Long values of the kind real sites have, and a dozen tenants.
  const long = 'sehr-lange-domain-eines-mittelstaendischen-unternehmens';
  let first;
  for (let i = 0; i < 12; i++) {
    const tenant = await api('POST', '/tenants', {
      name: `Breite-Mandant ${i} mit einem langen Firmennamen GmbH & Co. KG`,
      recipient: `kontaktformular-eingang-${i}@${long}.example`,
      origins: [`https://www.${long}-${i}.example`, `https://shop.${long}-${i}.example`],
      daily_quota: 100,
      pow_difficulty: 0,
      spam_threshold: 6,
      min_fill_seconds: 0,
      active: true,
    });
    first ??= tenant;
  }
  // A form sent from the tenant's first origin, as its page would.
  const submit = async (tenant, fields) => {
    const origin = tenant.origins[0];
    const challenge = await fetch(`${server.base}/v1/challenge?site=${encodeURIComponent(tenant.site_key)}`, {
      headers: { Origin: origin },
    }).then((r) => r.json());
    const submitted = await fetch(server.base + '/v1/submit', {
      method: 'POST',
      headers: { Origin: origin, 'Content-Type': 'application/json' },
      body: JSON.stringify({ site: tenant.site_key, challenge: challenge.challenge, pow_solution: '', fields }),
    });
    assert.equal(submitted.status, 200);
  };
  await submit(first, { name: 'Erika Mustermann-Breitenbach', nachricht: 'Guten Tag, '.repeat(40), _gw_reply: `erika@${long}.example` });
  await api('POST', '/routes', {
    name: 'Breiten-Relais mit langem Namen',
    host: `smtp.${long}.example`,
    port: 587,
    tls_mode: 'starttls',
    username: `formular-versand@${long}.example`,
    password: 'geheim',
    from_address: `formulare-noreply@${long}.example`,
    shared: false,
  });
  await api('POST', '/blocklist', { kind: 'email', value: `@${long}-spam.example`, note: 'Wiederholt Werbung über das Kontaktformular, siehe Vorgang 4711' });
  await api('POST', '/apikeys', { name: 'breiten-pruefung-fuer-das-deployment-der-webseite', scope: 'read', expires_in_days: 0 });
  await api('POST', '/users', {
    username: 'breiten-redakteurin',
    email: `redakteurin.mit.langem.namen@${long}.example`,
    password: 'breiten-pass-2026',
    first_name: 'Maximiliane',
    last_name: 'Mustermann-Musterfrau',
    roles: ['viewer', 'admin'],
  });

  // Words without a blank that are longer than a phone is wide: a tenant name of 236 characters,
  // an origin of 120, and hosts, addresses and notes of the same kind.
  const word = 'mittelstaendischeunternehmensgruppeniederlassungsuebergreifend';
  const longName = 'Sehr-langer-Mandantenname-' + 'ÄöüßXyz'.repeat(30);
  const longOrigin = `https://www.${word}.${word.slice(0, 37)}.example`;
  const longRecipient = `kontaktformulareingang@${word}.example`;
  assert.equal(longName.length, 236);
  assert.equal(longOrigin.length, 120);
  const longRoute = await api('POST', '/routes', {
    name: 'Relais-' + 'ÄöüßXyz'.repeat(20),
    host: `smtp.${word}.${word}.example`,
    port: 587,
    tls_mode: 'starttls',
    username: `versand@${word}.example`,
    password: 'geheim',
    from_address: `formularversand@${word}.example`,
    shared: false,
  });
  const longTenant = await api('POST', '/tenants', {
    name: longName,
    recipient: longRecipient,
    origins: [longOrigin],
    route_id: longRoute.id,
    daily_quota: 100,
    pow_difficulty: 0,
    spam_threshold: 6,
    min_fill_seconds: 0,
    active: true,
  });
  await submit(longTenant, { [word.slice(0, 60)]: word.repeat(3), _gw_reply: `antwort@${word}.${word}.example` });
  await until(async () => (await api('GET', `/tenants/${longTenant.id}/submissions`)).length > 0, 'the submission in the list');
  await api('POST', '/blocklist', { kind: 'email', value: `@${word}.${word}.example`, note: word.repeat(2) });
  await api('POST', '/apikeys', { name: 'deployment' + word, scope: 'read', expires_in_days: 0 });
  await api('POST', '/users', {
    username: 'lange-adresse',
    email: `${word}@${word}.example`,
    password: 'breiten-pass-2026',
    first_name: word,
    last_name: word,
    roles: ['viewer'],
  });

  // Each screen as opened, and some after an action that shows a message quoting a long value.
  const createLongTenant = async () => {
    await page.getByRole('button', { name: 'Neuer Mandant' }).click();
    await page.fill('#t-name', longName);
    await page.fill('#t-recipient', longRecipient);
    await page.fill('#t-origins', longOrigin);
    await page.click('form button[type=submit]');
    await page.locator('.alert-success', { hasText: 'Site-Key: site_' }).waitFor();
  };
  const saveLongRoute = async () => {
    await page.getByRole('row', { name: /Relais-ÄöüßXyz/ }).getByRole('button', { name: 'Bearbeiten' }).click();
    await page.click('form button[type=submit]');
    await page.locator('.alert-success', { hasText: 'gespeichert' }).waitFor();
  };
  const createKey = async () => {
    await page.getByPlaceholder('Name, z.B. ci-pipeline').fill('zweiter' + word);
    await page.getByRole('button', { name: 'Key erstellen' }).click();
    await page.locator('.alert-warning code').waitFor();
  };
  const openHistory = async () => {
    await page.getByRole('button', { name: 'Historie' }).click();
    await page.locator('td.bg-light li').first().waitFor();
  };
  const screens = [
    ['/', page.locator('svg.chart-svg')],
    ['/tenants', page.getByRole('row', { name: /Breite-Mandant 11/ })],
    ['/tenants', page.getByRole('row', { name: /Sehr-langer/ }), createLongTenant],
    ['/tenants/' + first.id, page.getByRole('button', { name: 'Historie' })],
    ['/tenants/' + longTenant.id, page.getByRole('button', { name: 'Historie' }), openHistory],
    ['/routes', page.getByRole('cell', { name: /Breiten-Relais/ })],
    ['/routes', page.getByRole('cell', { name: /Relais-ÄöüßXyz/ }), saveLongRoute],
    ['/blocklist', page.getByRole('cell', { name: `@${long}-spam.example` })],
    ['/users', page.getByRole('row', { name: /breiten-redakteurin/ })],
    ['/apikeys', page.getByRole('row', { name: /breiten-pruefung/ })],
    ['/apikeys', page.getByRole('row', { name: /breiten-pruefung/ }), createKey],
    ['/login', page.locator('#login-username')],
    ['/gibt-es-nicht', page.getByText('Diese Seite gibt es nicht.')],
  ];
  const wide = [];
  for (const width of [390, 768, 1024, 1280]) {
    await page.setViewportSize({ width, height: 900 });
    for (const [path, ready, act] of screens) {
      await page.goto('about:blank');
      await page.goto(server.base + '/#' + path);
      await ready.first().waitFor();
      await page.locator('footer').getByText(/^Vantrel Pelorin v/).waitFor();
      await act?.();
      const { scrollWidth, innerWidth, cut } = await page.evaluate(() => ({
        scrollWidth: document.documentElement.scrollWidth,
        innerWidth: window.innerWidth,
        // A message box shows its whole text, with nothing to scroll inside it.
        cut: [...document.querySelectorAll('.alert, .alert *')].filter((el) => el.scrollWidth > el.clientWidth && el.clientWidth > 0).length,
      }));
      const name = path + (act ? ' after ' + act.name : '');
      if (scrollWidth > innerWidth) wide.push(`${name} at ${width} px is ${scrollWidth} px wide`);
      if (cut) wide.push(`${name} at ${width} px cuts a message`);
      await shot(page, `width-${width}${path.replaceAll('/', '_')}${act ? '-' + act.name : ''}`);
    }
  }
  assert.deepEqual(wide, []);

  // The long name takes no column out of view: every row's cells and actions lie inside the
  // table's frame and the window.
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.goto('about:blank');
  await page.goto(server.base + '/#/tenants');
  await page.getByRole('row', { name: /Sehr-langer/ }).first().waitFor();
  const outside = await page.evaluate(() => {
    const frame = document.querySelector('.table-responsive').getBoundingClientRect();
    const right = Math.min(frame.right, innerWidth) + 0.5;
    const left = Math.max(frame.left, 0) - 0.5;
    return [...document.querySelectorAll('tbody tr')].flatMap((row, i) =>
      [...row.querySelectorAll('td, button')]
        .filter((el) => {
          const r = el.getBoundingClientRect();
          return r.width === 0 || r.left < left || r.right > right;
        })
        .map((el) => `row ${i + 1}: ${el.textContent.trim().slice(0, 30)}`),
    );
  });
  assert.deepEqual(outside, []);
  assert.equal(await page.getByRole('row', { name: /Sehr-langer/ }).first().getByRole('button').count(), 4);
  await shot(page, 'tenants-long-name');

  // A user whose name is two such words is greeted on a phone without widening the page.
  const longUser = await watchedPage();
  await longUser.setViewportSize({ width: 390, height: 800 });
  await login(longUser, 'lange-adresse', 'breiten-pass-2026');
  await longUser.locator('footer').getByText(/^Vantrel Pelorin v/).waitFor();
  assert.ok(await longUser.evaluate(() => document.documentElement.scrollWidth <= innerWidth), 'the greeting fits');
  assert.deepEqual(longUser.problems, []);
  await shot(longUser, 'long-user-overview');
  await longUser.context().close();

  // "Bearbeiten" in the first of many rows brings its form into view; a refused save shows the
  // server's message where the user is looking.
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.goto('about:blank');
  await page.goto(server.base + '/#/tenants');
  await page.getByRole('row', { name: /Breite-Mandant 0/ }).getByRole('button', { name: 'Bearbeiten' }).click();
  const tenantForm = page.locator('.card', { hasText: 'Mandant bearbeiten' });
  await until(() => inView(tenantForm, { top: true }), 'the opened form in view');
  await page.fill('#t-origins', 'ftp://kein-origin.example');
  await page.click('form button[type=submit]');
  const refusal = page.locator('.alert-danger', { hasText: 'ungültiger origin' });
  await refusal.waitFor();
  const save = page.getByRole('button', { name: 'Speichern' });
  await until(async () => (await inView(refusal)) && inView(save), 'the refusal in view beside the form');
  await shot(page, 'tenant-refused');

  // On a phone, a refused new user below the long user list.
  await page.setViewportSize({ width: 390, height: 800 });
  await page.goto('about:blank');
  await page.goto(server.base + '/#/users');
  await page.getByRole('row', { name: /breiten-redakteurin/ }).waitFor();
  await page.fill('#user-name', 'admin');
  await page.fill('#user-password', 'noch-ein-admin-2026');
  await page.click('form button[type=submit]');
  const taken = page.locator('.alert-danger', { hasText: 'benutzername ist bereits vergeben' });
  await taken.waitFor();
  const create = page.getByRole('button', { name: 'Anlegen' });
  await until(async () => (await inView(taken)) && inView(create), 'the refusal in view beside the form');
  await shot(page, 'user-refused');

  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('the example site sends its form to a demo instance and the mail lands in the demo mail folder', async (t) => {
  if (skip) return t.skip(skip);
  const demo = await startServer(bin, ['-demo']);
  const siteDir = mkdtempSync(join(tmpdir(), 'pelorin-example-'));
  let site;
  let siteBrowser;
  try {
    assert.equal(demo.ready, 'ok', demo.output);
    // The newcomer's steps: the two lines of the summary into the example's .env, then serve it.
    const lines = demo.output.match(/^ {4}PUBLIC_(GATEWAY_URL|SITE_KEY)=\S+$/gm);
    assert.equal(lines?.length, 2, demo.output);
    const mailDir = demo.output.match(/^ {2}Mail folder: (.+)$/m)[1].trim();
    const example = join(dirname(fileURLToPath(import.meta.url)), '../../examples/astro-demo');
    cpSync(example, siteDir, { recursive: true });
    writeFileSync(join(siteDir, '.env'), lines.map((l) => l.trim()).join('\n') + '\n');
    // The page must come from http://localhost:4321, an origin the demo tenant allows; this browser
    // reaches that address at the example server on a free port.
    // Its port is free when chosen but may be taken before it listens: then it ends saying so
    // and is started again on another.
    let sitePort;
    for (let attempt = 1; ; attempt++) {
      sitePort = await freePort();
      site = spawn(process.execPath, [join(siteDir, 'serve.mjs')], { env: { ...process.env, PORT: String(sitePort) }, stdio: ['ignore', 'pipe', 'pipe'] });
      let siteOutput = '';
      site.stdout.on('data', (d) => (siteOutput += d));
      site.stderr.on('data', (d) => (siteOutput += d));
      const state = await until(
        async () => (siteOutput.includes('http://localhost:') ? 'listening' : site.exitCode !== null && 'ended'),
        'the example site to listen',
      );
      if (state === 'listening') break;
      if (!siteOutput.includes(`Port ${sitePort} is taken`) || attempt === 5) assert.fail('the example site ended:\n' + siteOutput);
    }

    siteBrowser = await chromium.launch({
      executablePath: CHROMIUM,
      args: [...CHROMIUM_FLAGS, `--host-resolver-rules=MAP localhost:4321 127.0.0.1:${sitePort}`],
    });
    const page = await watchedPage(siteBrowser);
    await page.goto('http://localhost:4321/');
    await page.locator('p.gw-status').waitFor({ state: 'attached' });
    await page.fill('#name', 'Neu Ankömmling');
    await page.fill('#reply', 'neu@example.org');
    await page.fill('#message', 'Hallo aus der Beispielseite.');
    await page.click('button[type=submit]');
    await page.locator('p.gw-status[data-state="success"]').waitFor({ state: 'attached', timeout: 60000 });
    assert.deepEqual(page.problems, []);
    await shot(page, 'example-site');

    // The outbound job hands the mail to the demo sink within one of its 15 s rounds.
    const mail = await until(
      async () => readdirSync(mailDir).map((f) => readFileSync(join(mailDir, f), 'utf8')).find((m) => m.includes('Hallo aus der Beispielseite.')),
      'the mail in the demo mail folder',
      600,
    );
    assert.match(mail, /neu@example\.org/);
  } finally {
    await siteBrowser?.close();
    if (site && site.exitCode === null) {
      const done = new Promise((r) => site.once('exit', r));
      site.kill('SIGTERM');
      await done;
    }
    rmSync(siteDir, { recursive: true, force: true });
    await stopServer(demo);
  }
});
