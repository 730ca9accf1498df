import { writable } from 'svelte/store';

export const TOKEN_KEY = 'pelorin.token';
export const USER_KEY = 'pelorin.user';

/** True when the login profile grants the permission code. */
export function can(user, code) {
  return Array.isArray(user?.permissions) && user.permissions.includes(code);
}

/** The name shown for a user: the display name, else the user name. */
export function displayName(user) {
  return user?.display_name || user?.username || '';
}

function readStored(storage) {
  let token = null;
  let user = null;
  try {
    token = storage.getItem(TOKEN_KEY) || null;
    const text = storage.getItem(USER_KEY);
    if (text) {
      const parsed = JSON.parse(text);
      if (parsed && typeof parsed === 'object') user = parsed;
    }
  } catch {
    // Unreadable storage or a damaged profile: the profile is simply missing.
  }
  return { token, user };
}

function tryStorage(action) {
  try {
    action();
  } catch {
    // Storage may be full or disabled; the login still holds for this tab.
  }
}

/**
 * The login state of this tab: a store of {token, user} loaded from storage at start.
 * navigate(path) moves the application; it is called by logout unless told not to.
 */
export function createSession({ storage, navigate = () => {} }) {
  const store = writable(readStored(storage));
  let state;
  store.subscribe((s) => (state = s));

  return {
    subscribe: store.subscribe,
    get token() {
      return state.token;
    },
    get user() {
      return state.user;
    },
    get loggedIn() {
      return !!state.token;
    },
    login(token, user) {
      tryStorage(() => {
        storage.setItem(TOKEN_KEY, token);
        storage.setItem(USER_KEY, JSON.stringify(user));
      });
      store.set({ token, user });
    },
    logout({ redirect = true } = {}) {
      tryStorage(() => {
        storage.removeItem(TOKEN_KEY);
        storage.removeItem(USER_KEY);
      });
      store.set({ token: null, user: null });
      if (redirect) navigate('/login');
    },
  };
}
