// Start values of the forms and the request bodies built from them.

const int = (v) => {
  const n = Number(v);
  return Number.isFinite(n) ? Math.trunc(n) : 0;
};
const text = (v) => (v == null ? '' : String(v));

/** Lines of a text area, trimmed, blank ones dropped. */
export function lines(value) {
  return text(value)
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line !== '');
}

/** A country field split at commas and white space, empty parts dropped. */
export function countries(value) {
  return text(value)
    .split(/[\s,]+/)
    .filter((part) => part !== '');
}

// Users

export function newUserForm() {
  return { username: '', email: '', password: '', first_name: '', last_name: '', roles: ['viewer'] };
}

/** The role list with the role ticked or unticked. */
export function toggleRole(roles, name) {
  return roles.includes(name) ? roles.filter((r) => r !== name) : [...roles, name];
}

export function userBody(form) {
  return {
    username: text(form.username),
    email: text(form.email),
    password: text(form.password),
    first_name: text(form.first_name),
    last_name: text(form.last_name),
    roles: [...form.roles],
  };
}

/** "Vorname Nachname" or "—", then " · " and the e-mail address when there is one. */
export function userSubline(user) {
  const name = [user.first_name, user.last_name].filter((part) => part).join(' ') || '—';
  return user.email ? `${name} · ${user.email}` : name;
}

// API keys

export function apiKeyBody(name, scope) {
  return { name: text(name), scope: text(scope), expires_in_days: 0 };
}

// Tenants

export function newTenantForm() {
  return {
    name: '',
    recipient: '',
    origins: '',
    daily_quota: 100,
    pow_difficulty: 12,
    spam_threshold: 6,
    min_fill_seconds: 3,
    route_id: '',
    active: true,
    geo_mode: 'off',
    geo_countries: '',
    confirm_enabled: false,
    confirm_body: '',
  };
}

/** The edit form of a stored tenant; lists that the server leaves out or sends as null open empty. */
export function tenantForm(t) {
  return {
    name: text(t.name),
    recipient: text(t.recipient),
    origins: Array.isArray(t.origins) ? t.origins.join('\n') : '',
    daily_quota: int(t.daily_quota),
    pow_difficulty: int(t.pow_difficulty),
    spam_threshold: int(t.spam_threshold),
    min_fill_seconds: int(t.min_fill_seconds),
    route_id: text(t.route_id),
    active: !!t.active,
    geo_mode: t.geo_mode || 'off',
    geo_countries: Array.isArray(t.geo_countries) ? t.geo_countries.join(', ') : '',
    confirm_enabled: !!t.confirm_enabled,
    confirm_body: text(t.confirm_body),
  };
}

export function tenantBody(form) {
  return {
    name: text(form.name),
    recipient: text(form.recipient),
    origins: lines(form.origins),
    daily_quota: int(form.daily_quota),
    pow_difficulty: int(form.pow_difficulty),
    spam_threshold: int(form.spam_threshold),
    min_fill_seconds: int(form.min_fill_seconds),
    route_id: text(form.route_id),
    active: !!form.active,
    geo_mode: text(form.geo_mode),
    geo_countries: countries(form.geo_countries),
    confirm_enabled: !!form.confirm_enabled,
    confirm_body: text(form.confirm_body),
  };
}

/** The route column of a tenant row. */
export function routeName(tenant, routes) {
  if (!tenant.route_id) return 'Default-Route';
  const route = routes.find((r) => r.id === tenant.route_id);
  return route ? route.name : '(unbekannt)';
}

/** The routes a tenant may choose besides the shared default. */
export function routeChoices(routes) {
  return routes.filter((r) => !r.shared).map((r) => ({ value: r.id, label: `${r.name} (${r.host})` }));
}

// Tenant detail

export const STATUS_FILTERS = [
  { value: '', label: 'alle' },
  { value: 'quarantined', label: 'Quarantäne' },
  { value: 'sent', label: 'versendet' },
  { value: 'blocked', label: 'geblockt' },
  { value: 'failed', label: 'fehlgeschlagen' },
  { value: 'discarded', label: 'verworfen' },
];

/** The query of the submission list: the status only when a filter is chosen, limit 100. */
export function submissionsQuery(status) {
  const params = new URLSearchParams();
  if (status) params.set('status', status);
  params.set('limit', '100');
  return '?' + params.toString();
}

const STATUS_COLOURS = {
  sent: 'success',
  quarantined: 'warning',
  received: 'secondary',
  released: 'info',
  discarded: 'dark',
  blocked: 'danger',
  failed: 'danger',
};

/** Bootstrap colour of a submission status badge. */
export function statusColour(status) {
  return Object.hasOwn(STATUS_COLOURS, status) ? STATUS_COLOURS[status] : 'secondary';
}

// SMTP routes

export function newRouteForm() {
  return { name: '', host: '', port: 587, tls_mode: 'starttls', username: '', password: '', from_address: '', shared: false };
}

/** The edit form of a stored route; the password starts empty (the server never sends it). */
export function routeForm(r) {
  return {
    name: text(r.name),
    host: text(r.host),
    port: int(r.port),
    tls_mode: text(r.tls_mode),
    username: text(r.username),
    password: '',
    from_address: text(r.from_address),
    shared: !!r.shared,
  };
}

export function routeBody(form) {
  return {
    name: text(form.name),
    host: text(form.host),
    port: int(form.port),
    tls_mode: text(form.tls_mode),
    username: text(form.username),
    password: text(form.password),
    from_address: text(form.from_address),
    shared: !!form.shared,
  };
}

/** The test recipient is sent only when it looks like an address at all. */
export function testRecipientOk(to) {
  return text(to).includes('@');
}

// Blocklist

export const BLOCK_KINDS = [
  { value: 'ip', label: 'IP', placeholder: '203.0.113.7' },
  { value: 'cidr', label: 'CIDR', placeholder: '203.0.113.0/24' },
  { value: 'asn', label: 'ASN', placeholder: 'AS12345' },
  { value: 'email', label: 'E-Mail', placeholder: '@spam.example' },
  { value: 'country', label: 'Land', placeholder: 'RU  oder  EU' },
];

export function blockBody(kind, value, note) {
  return { kind: text(kind), value: text(value), note: text(note) };
}
