import { test } from 'node:test';
import assert from 'node:assert/strict';
import { canDeleteUser, canReview, routeKey, visibleLinks } from '../src/lib/gating.js';
import { can, displayName } from '../src/lib/session.js';

const ADMIN_CODES = [
  'users:read', 'users:write', 'roles:read', 'roles:write', 'apikeys:manage', 'tenants:read',
  'tenants:write', 'routes:read', 'routes:write', 'submissions:read', 'quarantine:manage', 'blocklist:manage',
];
const VIEWER_CODES = ['tenants:read', 'routes:read', 'submissions:read'];
const admin = { username: 'admin', permissions: ADMIN_CODES };
const viewer = { username: 'vera', permissions: VIEWER_CODES };

test('navigation links follow the permissions, the overview always', () => {
  const labels = (user) => visibleLinks(user).map((l) => l.label);
  const cases = [
    [null, ['Übersicht']],
    [{ username: 'x' }, ['Übersicht']],
    [{ username: 'x', permissions: [] }, ['Übersicht']],
    [viewer, ['Übersicht', 'Mandanten', 'SMTP-Routen']],
    [admin, ['Übersicht', 'Mandanten', 'SMTP-Routen', 'Blocklist', 'Benutzer', 'API-Keys']],
    [{ permissions: ['routes:read', 'apikeys:manage'] }, ['Übersicht', 'SMTP-Routen', 'API-Keys']],
  ];
  for (const [user, want] of cases) assert.deepEqual(labels(user), want, JSON.stringify(user));
});

test('permission checks', () => {
  assert.equal(can(null, 'users:read'), false);
  assert.equal(can({ permissions: 'users:read' }, 'users:read'), false);
  assert.equal(can(viewer, 'tenants:read'), true);
  assert.equal(can(viewer, 'tenants:write'), false);
});

test('the delete button of a user row', () => {
  const cases = [
    [admin, { username: 'eva', is_system: false }, true],
    [admin, { username: 'admin', is_system: false }, false],
    [admin, { username: 'system', is_system: true }, false],
    [{ permissions: ['users:read'] }, { username: 'eva', is_system: false }, false],
    [viewer, { username: 'eva', is_system: false }, false],
  ];
  for (const [who, user, want] of cases) assert.equal(canDeleteUser(who, user), want, user.username);
});

test('release and discard only for quarantined submissions with quarantine:manage', () => {
  assert.equal(canReview(admin, { status: 'quarantined' }), true);
  assert.equal(canReview(admin, { status: 'sent' }), false);
  assert.equal(canReview(viewer, { status: 'quarantined' }), false);
});

test('the active link compares the route without case and one trailing slash', () => {
  const cases = [
    ['/', '/'],
    ['', '/'],
    ['/tenants', '/tenants'],
    ['/Tenants/', '/tenants'],
    ['/tenants/abc', '/tenants/abc'],
    ['/tenants//', '/tenants/'],
  ];
  for (const [loc, key] of cases) assert.equal(routeKey(loc), key, loc);
});

test('shown name', () => {
  assert.equal(displayName({ username: 'admin', display_name: '' }), 'admin');
  assert.equal(displayName({ username: 'eva', display_name: 'Eva Berg' }), 'Eva Berg');
  assert.equal(displayName(null), '');
});
