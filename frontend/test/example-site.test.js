// The example site's start: its settings come from a .env beside it, which a fresh checkout does
// not have (only .env.example), or from the environment.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { cpSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const example = join(dirname(fileURLToPath(import.meta.url)), '../../examples/astro-demo');

/** Starts serve.mjs from a copy of the example without its .env; ends it once it listens. */
function start(env, dotEnv) {
  const dir = mkdtempSync(join(tmpdir(), 'pelorin-example-'));
  for (const name of ['serve.mjs', 'index.html', 'style.css', '.env.example']) cpSync(join(example, name), join(dir, name));
  if (dotEnv !== undefined) writeFileSync(join(dir, '.env'), dotEnv);
  const clean = { ...process.env, PORT: '0', ...env };
  for (const k of Object.keys(clean)) if (clean[k] === undefined) delete clean[k];
  const site = spawn(process.execPath, [join(dir, 'serve.mjs')], { env: clean, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  return new Promise((resolve) => {
    const collect = (d) => {
      output += d;
      if (output.includes('Example site:')) site.kill('SIGTERM');
    };
    site.stdout.on('data', collect);
    site.stderr.on('data', collect);
    site.on('close', (code) => {
      rmSync(dir, { recursive: true, force: true });
      resolve({ code, output });
    });
  });
}

test('the example site starts with or without its .env and names what is missing', async () => {
  const unset = { PUBLIC_GATEWAY_URL: undefined, PUBLIC_SITE_KEY: undefined };
  const cases = [
    { name: 'settings in the environment, no .env', env: { PUBLIC_GATEWAY_URL: 'http://localhost:8080', PUBLIC_SITE_KEY: 'key-1' }, listens: 'sends to http://localhost:8080' },
    { name: 'settings in .env', env: unset, dotEnv: 'PUBLIC_GATEWAY_URL=http://localhost:9090/\nPUBLIC_SITE_KEY=key-2\n', listens: 'sends to http://localhost:9090' },
    { name: 'neither', env: unset, fails: 'examples/astro-demo/.env needs PUBLIC_GATEWAY_URL and PUBLIC_SITE_KEY' },
  ];
  for (const c of cases) {
    const { code, output } = await start(c.env, c.dotEnv);
    if (c.listens) {
      assert.match(output, /Example site: /, c.name);
      assert.ok(output.includes(c.listens), `${c.name}: ${output}`);
    } else {
      assert.equal(code, 1, c.name);
      assert.ok(output.includes(c.fails), `${c.name}: ${output}`);
    }
  }
});
