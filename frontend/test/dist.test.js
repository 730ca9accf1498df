// The built tree as the server embeds it: what the content security policy demands of it
// (one module script, one stylesheet, no inline script or style, one trusted-types policy)
// and the fixed files beside the bundle. Needs `npm run build` first (make build does it).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const dist = join(root, 'dist');
const built = existsSync(join(dist, 'index.html'));
const skip = built ? false : 'frontend/dist is not built (run npm run build)';
const read = (...p) => readFileSync(join(dist, ...p), 'utf8');

test('index.html loads one hashed bundle and one stylesheet and nothing inline', { skip }, () => {
  const html = read('index.html');
  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
  assert.equal(scripts.length, 1);
  assert.match(scripts[0][1], /^ type="module" crossorigin src="\/assets\/index-[\w-]+\.js"$/);
  assert.equal(scripts[0][2], '');
  const sheets = [...html.matchAll(/<link rel="stylesheet"([^>]*)>/g)];
  assert.equal(sheets.length, 1);
  assert.match(sheets[0][1], /^ crossorigin href="\/assets\/index-[\w-]+\.css"$/);
  assert.doesNotMatch(html, /<style|\sstyle=|\son\w+=/i);
  assert.match(html, /<html lang="de">/);
  assert.match(html, /<meta charset="UTF-8" \/>/);
  assert.match(html, /<meta name="viewport" content="width=device-width, initial-scale=1.0" \/>/);
  assert.match(html, /<meta name="robots" content="noindex, nofollow" \/>/);
  assert.match(html, /<link rel="icon" type="image\/svg\+xml" href="\/favicon.svg" \/>/);
  assert.match(html, /<title>Vantrel Pelorin<\/title>/);
  assert.match(html, /<body id="app"><\/body>/);
  for (const [, , src] of html.matchAll(/(src|href)="(\/assets\/[^"]+)"/g)) assert.ok(existsSync(join(dist, src)), src);
});

test('one bundle with one Svelte runtime and the stylesheet with Bootstrap first', { skip }, () => {
  const assets = readdirSync(join(dist, 'assets'));
  const js = assets.filter((f) => f.endsWith('.js'));
  const css = assets.filter((f) => f.endsWith('.css'));
  assert.equal(js.length, 1, assets.join(' '));
  assert.equal(css.length, 1, assets.join(' '));
  const bundle = read('assets', js[0]);
  // A second runtime would create the policy twice, which the policy header refuses.
  assert.equal(bundle.split('svelte-trusted-html').length - 1, 1);
  assert.doesNotMatch(bundle, /document\.write|\beval\(|new Function\(/);
  const sheet = read('assets', css[0]);
  const bootstrap = sheet.indexOf('--bs-blue');
  const chart = sheet.indexOf('.traffic-chart');
  assert.ok(bootstrap >= 0 && chart > bootstrap);
});

test('no component renders raw HTML', () => {
  const files = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (entry.name.endsWith('.svelte')) files.push(path);
    }
  };
  walk(join(root, 'src'));
  assert.ok(files.length > 0);
  for (const file of files) {
    const source = readFileSync(file, 'utf8');
    assert.doesNotMatch(source, /\{@html|\sstyle="/, file);
  }
});

test('robots.txt, favicon and placeholder', { skip }, () => {
  const robots = read('robots.txt').split('\n');
  assert.match(robots[0], /^# Vantrel Pelorin/);
  const rules = robots.filter((l) => l && !l.startsWith('#'));
  assert.deepEqual(rules, [
    'User-agent: *',
    'Disallow: /',
    'Allow: /pelorin.js',
    'Allow: /pelorin.min.js',
    'Allow: /pelorin.src.js',
  ]);
  const icon = read('favicon.svg');
  assert.match(icon, /viewBox="0 0 64 64"/);
  assert.match(icon, /role="img"/);
  assert.match(icon, /aria-label="Vantrel Pelorin"/);
  assert.match(icon, /stroke="#3060DB" stroke-width="7" stroke-linecap="round"/);
  assert.match(icon, /#9DB8F7/);
  const keep = read('.gitkeep');
  assert.equal(keep.trim().split('\n').length, 1);
  assert.match(keep, /^# /);
});
