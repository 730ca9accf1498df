import { can } from './session.js';

/** The navigation links in their order, each with the permission it needs (none: always). */
export const NAV_LINKS = [
  { path: '/', label: 'Übersicht', permission: null },
  { path: '/tenants', label: 'Mandanten', permission: 'tenants:read' },
  { path: '/routes', label: 'SMTP-Routen', permission: 'routes:read' },
  { path: '/blocklist', label: 'Blocklist', permission: 'blocklist:manage' },
  { path: '/users', label: 'Benutzer', permission: 'users:read' },
  { path: '/apikeys', label: 'API-Keys', permission: 'apikeys:manage' },
];

export function visibleLinks(user) {
  return NAV_LINKS.filter((link) => !link.permission || can(user, link.permission));
}

/** The current route in the form the links are compared with: lower case, one trailing "/" dropped. */
export function routeKey(location) {
  const path = String(location || '/').toLowerCase();
  return path.length > 1 && path.endsWith('/') ? path.slice(0, -1) : path;
}

/** The built-in administrator and system users cannot be deleted from the interface. */
export function canDeleteUser(viewer, user) {
  return can(viewer, 'users:write') && !user.is_system && user.username !== 'admin';
}

export function canReview(viewer, submission) {
  return submission.status === 'quarantined' && can(viewer, 'quarantine:manage');
}
