// The one login state and API client of the running application.
import { push } from 'svelte-spa-router';
import { createApi } from './api.js';
import { createSession } from './session.js';

function browserStorage() {
  try {
    return window.localStorage;
  } catch {
    // Storage switched off: the login lasts as long as the tab.
    const values = new Map();
    return {
      getItem: (k) => (values.has(k) ? values.get(k) : null),
      setItem: (k, v) => values.set(k, String(v)),
      removeItem: (k) => values.delete(k),
    };
  }
}

export const session = createSession({ storage: browserStorage(), navigate: (path) => push(path) });
export const api = createApi({ fetch: (...args) => window.fetch(...args), session });
