import Overview from './pages/Overview.svelte';
import Login from './pages/Login.svelte';
import Users from './pages/Users.svelte';
import ApiKeys from './pages/ApiKeys.svelte';
import Tenants from './pages/Tenants.svelte';
import Tenant from './pages/Tenant.svelte';
import Routes from './pages/Routes.svelte';
import Blocklist from './pages/Blocklist.svelte';
import NotFound from './pages/NotFound.svelte';

export const routes = {
  '/': Overview,
  '/login': Login,
  '/users': Users,
  '/apikeys': ApiKeys,
  '/tenants': Tenants,
  '/tenants/:id': Tenant,
  '/routes': Routes,
  '/blocklist': Blocklist,
  '*': NotFound,
};
