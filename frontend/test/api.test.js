import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ApiError, EXPIRED_MESSAGE, createApi, errorText, segment } from '../src/lib/api.js';
import { TOKEN_KEY, USER_KEY, can, createSession } from '../src/lib/session.js';
import { memoryStorage, scriptedFetch } from './helpers.js';

const ADMIN = { username: 'admin', display_name: '', permissions: ['users:read', 'tenants:read'] };

function setup({ stored = {}, answers = [{ status: 200, body: {} }] } = {}) {
  const storage = memoryStorage(stored);
  const moves = [];
  const session = createSession({ storage, navigate: (p) => moves.push(p) });
  const fetch = scriptedFetch(...answers);
  const api = createApi({ fetch, session });
  return { storage, moves, session, fetch, api };
}

const loggedIn = { [TOKEN_KEY]: 'tok-1', [USER_KEY]: JSON.stringify(ADMIN) };

test('the login state is loaded from storage', () => {
  assert.equal(setup().session.loggedIn, false);
  const { session } = setup({ stored: loggedIn });
  assert.equal(session.token, 'tok-1');
  assert.deepEqual(session.user, ADMIN);
  // A damaged profile counts as missing; the token alone still means logged in.
  const broken = setup({ stored: { [TOKEN_KEY]: 'tok-1', [USER_KEY]: '{not json' } }).session;
  assert.equal(broken.loggedIn, true);
  assert.equal(broken.user, null);
  assert.equal(can(broken.user, 'users:read'), false);
});

test('requests carry the headers and the body as JSON', async () => {
  const { api, fetch } = setup({ stored: loggedIn });
  await api.post('/tenants', { name: 'A' });
  await api.get('/tenants');
  const [post, get] = fetch.calls;
  assert.equal(post.url, '/api/v1/tenants');
  assert.equal(post.init.method, 'POST');
  assert.deepEqual(post.init.headers, {
    Accept: 'application/json',
    Authorization: 'Bearer tok-1',
    'Content-Type': 'application/json',
  });
  assert.equal(post.init.body, '{"name":"A"}');
  assert.deepEqual(get.init.headers, { Accept: 'application/json', Authorization: 'Bearer tok-1' });
  assert.equal(get.init.body, undefined);
});

test('a POST without a body sends neither body nor content type', async () => {
  const { api, fetch } = setup({ stored: loggedIn });
  await api.post('/tenants/x/rotate-secret');
  assert.equal(fetch.calls[0].init.body, undefined);
  assert.equal(fetch.calls[0].init.headers['Content-Type'], undefined);
});

test('logged out, no Authorization header is sent', async () => {
  const { api, fetch } = setup();
  await api.get('/system/info');
  assert.deepEqual(fetch.calls[0].init.headers, { Accept: 'application/json' });
});

test('failure statuses become API errors with the server text or the status', async () => {
  const cases = [
    [{ status: 403, body: { error: 'fehlende Berechtigung: users:read' } }, 403, 'fehlende Berechtigung: users:read'],
    [{ status: 422, body: { error: '' } }, 422, 'HTTP 422'],
    [{ status: 500, body: { message: 'x' } }, 500, 'HTTP 500'],
    [{ status: 502, text: '<html>Bad Gateway</html>' }, 502, 'HTTP 502'],
    [{ status: 404, text: '' }, 404, 'HTTP 404'],
    [{ status: 409, body: { error: 42 } }, 409, 'HTTP 409'],
    [{ status: 502, body: { error: 'dial tcp: connection refused', ok: false } }, 502, 'dial tcp: connection refused'],
    [{ status: 401, body: { error: 'Anmeldung erforderlich' } }, 401, 'Anmeldung erforderlich'], // logged out
    [{ status: 302, text: '' }, 302, 'HTTP 302'],
  ];
  for (const [answer, status, message] of cases) {
    const { api } = setup({ answers: [answer] });
    await assert.rejects(api.get('/x'), (err) => {
      assert.ok(err instanceof ApiError);
      assert.equal(err.name, 'ApiError');
      assert.equal(err.status, status);
      assert.equal(err.message, message);
      return true;
    });
  }
});

test('204 succeeds with no value, other successes with the parsed body', async () => {
  const { api } = setup({ stored: loggedIn, answers: [{ status: 204 }, { status: 201, body: { id: 'a' } }] });
  assert.equal(await api.delete('/users/a'), undefined);
  assert.deepEqual(await api.post('/users', {}), { id: 'a' });
});

test('a 401 while logged in ends the session and moves to the login page', async () => {
  const { api, session, storage, moves } = setup({
    stored: loggedIn,
    answers: [{ status: 401, body: { error: 'Anmeldung erforderlich' } }],
  });
  await assert.rejects(api.get('/tenants'), { name: 'ApiError', status: 401, message: EXPIRED_MESSAGE });
  assert.equal(session.loggedIn, false);
  assert.equal(session.user, null);
  assert.equal(storage.values.size, 0);
  assert.deepEqual(moves, ['/login']);
});

test('a 401 for a token that was already replaced leaves the newer login alone', async () => {
  let release;
  const gate = new Promise((r) => (release = r));
  const storage = memoryStorage(loggedIn);
  const session = createSession({ storage, navigate: () => {} });
  const fetch = async () => {
    await gate;
    return new Response('{"error":"Anmeldung erforderlich"}', { status: 401 });
  };
  const api = createApi({ fetch, session });
  const pending = api.get('/tenants');
  session.login('tok-2', ADMIN);
  release();
  await assert.rejects(pending, { status: 401, message: EXPIRED_MESSAGE });
  assert.equal(session.token, 'tok-2');
  assert.equal(storage.getItem(TOKEN_KEY), 'tok-2');
});

test('login stores token and profile; a refused login keeps an existing session', async () => {
  const answer = { token: 'tok-9', user: { ...ADMIN, username: 'eva' } };
  const ok = setup({ answers: [{ status: 200, body: answer }] });
  await ok.api.login('eva', 'secret-secret');
  assert.deepEqual(JSON.parse(ok.fetch.calls[0].init.body), { username: 'eva', password: 'secret-secret' });
  assert.equal(ok.fetch.calls[0].url, '/api/v1/auth/login');
  assert.equal(ok.storage.getItem(TOKEN_KEY), 'tok-9');
  assert.deepEqual(JSON.parse(ok.storage.getItem(USER_KEY)), answer.user);
  assert.deepEqual(ok.session.user, answer.user);

  const wrong = setup({ stored: loggedIn, answers: [{ status: 401, body: { error: 'ungültige Anmeldedaten' } }] });
  await assert.rejects(wrong.api.login('admin', 'nope'), { status: 401, message: 'ungültige Anmeldedaten' });
  assert.equal(wrong.session.token, 'tok-1');
  assert.deepEqual(wrong.moves, []);
});

test('logout clears memory and storage, and moves unless told not to', () => {
  const { session, storage, moves } = setup({ stored: loggedIn });
  session.logout({ redirect: false });
  assert.equal(session.loggedIn, false);
  assert.equal(storage.values.size, 0);
  assert.deepEqual(moves, []);
  session.logout();
  assert.deepEqual(moves, ['/login']);
});

test('the store tells subscribers about logins and logouts at once', () => {
  const { session } = setup();
  const seen = [];
  const stop = session.subscribe((s) => seen.push(s.token));
  session.login('t', ADMIN);
  session.logout({ redirect: false });
  stop();
  assert.deepEqual(seen, [null, 't', null]);
});

test('a storage that refuses writes still logs in for the tab', () => {
  const storage = { getItem: () => null, setItem: () => { throw new Error('quota'); }, removeItem: () => {} };
  const session = createSession({ storage });
  session.login('t', ADMIN);
  assert.equal(session.token, 't');
});

test('network failures are shown as their text form', async () => {
  const { api } = setup({ answers: [new TypeError('Failed to fetch')] });
  await assert.rejects(api.get('/x'), (err) => {
    assert.equal(errorText(err), 'TypeError: Failed to fetch');
    return true;
  });
  assert.equal(errorText(new ApiError(418, 'kaputt')), 'kaputt');
});

test('path segments from the address bar cannot reach another API path', async () => {
  const cases = [
    ['0190a3b2-7c4d-7e8f-9a0b-1c2d3e4f5a6b', '0190a3b2-7c4d-7e8f-9a0b-1c2d3e4f5a6b'],
    ['../users', '..%2Fusers'],
    ['x/../../users', 'x%2F..%2F..%2Fusers'],
    ['a?b#c', 'a%3Fb%23c'],
    ['%2e%2e', '%252e%252e'],
  ];
  for (const [raw, encoded] of cases) {
    assert.equal(segment(raw), encoded);
    const { api, fetch } = setup({ stored: loggedIn });
    await api.get('/tenants/' + segment(raw) + '/stats');
    const url = new URL(fetch.calls[0].url, 'http://h');
    assert.equal(url.pathname, `/api/v1/tenants/${encoded}/stats`, raw);
  }
  for (const raw of ['', '.', '..', null, undefined]) {
    assert.throws(() => segment(raw), { name: 'ApiError', status: 400, message: 'ungültige ID' });
  }
});
