export const EXPIRED_MESSAGE = 'Sitzung abgelaufen — bitte erneut anmelden.';

/** A refused or failed API request: the HTTP status and the message to show. */
export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

/** The text a page shows for a failure: an API error's message, anything else as text. */
export function errorText(err) {
  return err instanceof ApiError ? err.message : String(err);
}

/**
 * One path segment from an outside value (an address-bar parameter, an ID). Encoded, so it
 * cannot add segments; dot segments are refused because URL parsing would resolve them
 * into another API path.
 */
export function segment(value) {
  const text = String(value ?? '');
  if (text === '' || text === '.' || text === '..') throw new ApiError(400, 'ungültige ID');
  return encodeURIComponent(text);
}

async function failureMessage(response) {
  const fallback = 'HTTP ' + response.status;
  try {
    const body = JSON.parse(await response.text());
    if (body && typeof body.error === 'string' && body.error !== '') return body.error;
  } catch {
    // Not JSON: the status is all there is.
  }
  return fallback;
}

/**
 * The client of the admin REST API. fetch is the transport; session holds the token and is
 * logged out (with the move to the login page) when a request that carried its token is
 * answered 401.
 */
export function createApi({ fetch, session, base = '/api/v1' }) {
  async function send(method, path, body, endsSession) {
    const token = session.token;
    const headers = { Accept: 'application/json' };
    if (token) headers.Authorization = 'Bearer ' + token;
    const init = { method, headers };
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const response = await fetch(base + path, init);
    if (response.status === 401 && token && endsSession) {
      // Only the session that sent the refused token ends; a newer login stays.
      if (session.token === token) session.logout();
      throw new ApiError(401, EXPIRED_MESSAGE);
    }
    if (response.status < 200 || response.status > 299) {
      throw new ApiError(response.status, await failureMessage(response));
    }
    if (response.status === 204) return undefined;
    return response.json();
  }

  const request = (method, path, body) => send(method, path, body, true);
  return {
    request,
    get: (path) => request('GET', path),
    post: (path, body) => request('POST', path, body),
    put: (path, body) => request('PUT', path, body),
    delete: (path) => request('DELETE', path),
    /** A refused login is a wrong password, not an expired session: it never logs out. */
    async login(username, password) {
      const answer = await send('POST', '/auth/login', { username, password }, false);
      session.login(answer.token, answer.user);
      return answer;
    },
  };
}
