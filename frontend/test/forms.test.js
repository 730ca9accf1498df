import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  apiKeyBody,
  blockBody,
  countries,
  lines,
  newRouteForm,
  newTenantForm,
  newUserForm,
  routeBody,
  routeChoices,
  routeForm,
  routeName,
  statusColour,
  submissionsQuery,
  tenantBody,
  tenantForm,
  testRecipientOk,
  toggleRole,
  userBody,
  userSubline,
} from '../src/lib/forms.js';

const TENANT_KEYS = [
  'name',
  'recipient',
  'origins',
  'daily_quota',
  'pow_difficulty',
  'spam_threshold',
  'min_fill_seconds',
  'route_id',
  'active',
  'geo_mode',
  'geo_countries',
  'confirm_enabled',
  'confirm_body',
];

const STORED = {
  id: 't1',
  created_at: '2026-12-01T10:00:00Z',
  name: 'Shop',
  site_key: 'site_abc',
  recipient: 'info@shop.example',
  origins: ['https://shop.example', 'https://www.shop.example'],
  daily_quota: 250,
  pow_difficulty: 16,
  spam_threshold: 4,
  min_fill_seconds: 5,
  route_id: 'r1',
  active: false,
  geo_mode: 'deny',
  geo_countries: ['RU', 'EU'],
  confirm_enabled: true,
  confirm_body: 'Danke!',
};

test('a new tenant starts with the documented values', () => {
  assert.deepEqual(tenantBody(newTenantForm()), {
    name: '',
    recipient: '',
    origins: [],
    daily_quota: 100,
    pow_difficulty: 12,
    spam_threshold: 6,
    min_fill_seconds: 3,
    route_id: '',
    active: true,
    geo_mode: 'off',
    geo_countries: [],
    confirm_enabled: false,
    confirm_body: '',
  });
});

test('the tenant body has exactly the thirteen keys and no ALTCHA member', () => {
  const body = tenantBody(tenantForm({ ...STORED, altcha_enabled: true }));
  assert.deepEqual(Object.keys(body), TENANT_KEYS);
  assert.ok(!Object.keys(body).some((k) => k.toLowerCase().includes('altcha')));
});

test('editing a stored tenant and saving unchanged sends its values back', () => {
  const form = tenantForm(STORED);
  assert.equal(form.origins, 'https://shop.example\nhttps://www.shop.example');
  assert.equal(form.geo_countries, 'RU, EU');
  const body = tenantBody(form);
  for (const key of TENANT_KEYS) assert.deepEqual(body[key], STORED[key], key);
});

test('a tenant with missing or null lists and mode opens in the form', () => {
  const cases = [
    { geo_countries: null, origins: null, geo_mode: '' },
    { geo_countries: undefined, origins: undefined, geo_mode: undefined, confirm_body: undefined, confirm_enabled: undefined },
  ];
  for (const patch of cases) {
    const form = tenantForm({ ...STORED, ...patch });
    assert.equal(form.geo_countries, '');
    assert.equal(form.origins, '');
    assert.equal(form.geo_mode, 'off');
    const body = tenantBody(form);
    assert.deepEqual(body.geo_countries, []);
    assert.deepEqual(body.origins, []);
  }
  const noConfirm = tenantForm({ ...STORED, confirm_body: undefined, confirm_enabled: undefined });
  assert.equal(noConfirm.confirm_enabled, false);
  assert.equal(noConfirm.confirm_body, '');
});

test('origins and countries are split, trimmed and cleaned', () => {
  assert.deepEqual(lines('  https://a.example  \n\n   \r\nhttps://b.example\n'), ['https://a.example', 'https://b.example']);
  const cases = [
    ['DE, AT CH', ['DE', 'AT', 'CH']],
    ['DE,AT,,CH', ['DE', 'AT', 'CH']],
    ['  eu\tdach\n', ['eu', 'dach']],
    ['', []],
    [' , ', []],
  ];
  for (const [input, want] of cases) assert.deepEqual(countries(input), want, input);
});

test('number fields are sent as numbers even when the input holds text or is empty', () => {
  const form = { ...newTenantForm(), daily_quota: '250', pow_difficulty: null, spam_threshold: '', min_fill_seconds: '7' };
  const body = tenantBody(form);
  assert.equal(body.daily_quota, 250);
  assert.equal(body.pow_difficulty, 0);
  assert.equal(body.spam_threshold, 0);
  assert.equal(body.min_fill_seconds, 7);
  assert.equal(routeBody({ ...newRouteForm(), port: '465' }).port, 465);
});

test('route column of the tenant list', () => {
  const routes = [
    { id: 'r1', name: 'Haupt', host: 'smtp.a', shared: false },
    { id: 'r2', name: 'Default', host: 'smtp.b', shared: true },
  ];
  assert.equal(routeName({ route_id: '' }, routes), 'Default-Route');
  assert.equal(routeName({ route_id: 'r1' }, routes), 'Haupt');
  assert.equal(routeName({ route_id: 'gone' }, routes), '(unbekannt)');
  // A viewer without routes:read has no route list at all.
  assert.equal(routeName({ route_id: 'r1' }, []), '(unbekannt)');
  assert.deepEqual(routeChoices(routes), [{ value: 'r1', label: 'Haupt (smtp.a)' }]);
});

test('user form: viewer ticked at first, toggling roles, the body', () => {
  const form = newUserForm();
  assert.deepEqual(userBody(form).roles, ['viewer']);
  assert.deepEqual(toggleRole(form.roles, 'viewer'), []);
  assert.deepEqual(toggleRole(['viewer'], 'admin'), ['viewer', 'admin']);
  const body = userBody({ ...form, username: 'eva', roles: [] });
  assert.deepEqual(Object.keys(body), ['username', 'email', 'password', 'first_name', 'last_name', 'roles']);
  assert.deepEqual(body.roles, []);
  // The body is a copy: later toggles do not change what was sent.
  const roles = ['viewer'];
  const sent = userBody({ ...form, roles });
  roles.push('admin');
  assert.deepEqual(sent.roles, ['viewer']);
});

test('user row subline', () => {
  const cases = [
    [{ first_name: 'Eva', last_name: 'Berg', email: 'eva@x.example' }, 'Eva Berg · eva@x.example'],
    [{ first_name: '', last_name: '', email: 'a@x.example' }, '— · a@x.example'],
    [{ first_name: 'Eva', last_name: '', email: '' }, 'Eva'],
    [{ first_name: '', last_name: '', email: '' }, '—'],
  ];
  for (const [user, want] of cases) assert.equal(userSubline(user), want);
});

test('API key, blocklist and route bodies', () => {
  assert.deepEqual(apiKeyBody('ci', 'read'), { name: 'ci', scope: 'read', expires_in_days: 0 });
  assert.deepEqual(blockBody('cidr', '203.0.113.0/24', ''), { kind: 'cidr', value: '203.0.113.0/24', note: '' });
  assert.deepEqual(routeBody(newRouteForm()), {
    name: '',
    host: '',
    port: 587,
    tls_mode: 'starttls',
    username: '',
    password: '',
    from_address: '',
    shared: false,
  });
  const stored = { id: 'r', name: 'R', host: 'h', port: 465, tls_mode: 'implicit', username: 'u', has_password: true, from_address: 'f@x.example', shared: true };
  const edit = routeForm(stored);
  assert.equal(edit.password, '');
  assert.deepEqual(routeBody(edit), { name: 'R', host: 'h', port: 465, tls_mode: 'implicit', username: 'u', password: '', from_address: 'f@x.example', shared: true });
});

test('test recipient needs an at sign', () => {
  for (const [to, ok] of [['', false], ['admin', false], ['a@b', true], [' x@y.example ', true]]) {
    assert.equal(testRecipientOk(to), ok, to);
  }
});

test('submission query and status colours', () => {
  assert.equal(submissionsQuery(''), '?limit=100');
  assert.equal(submissionsQuery('discarded'), '?status=discarded&limit=100');
  const cases = [
    ['sent', 'success'],
    ['quarantined', 'warning'],
    ['received', 'secondary'],
    ['released', 'info'],
    ['discarded', 'dark'],
    ['blocked', 'danger'],
    ['failed', 'danger'],
    ['weird', 'secondary'],
    ['toString', 'secondary'],
  ];
  for (const [status, colour] of cases) assert.equal(statusColour(status), colour, status);
});
