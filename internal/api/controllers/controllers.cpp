#include "internal/api/controllers/controllers.h"

namespace controllers {

// Until the admin controllers are written every admin route answers 501; the route table,
// guards and rate windows in front of them already work.
Handlers New(const Services&) {
  server::Handler todo = [](server::Ctx&) -> orm::Status {
    return orm::fail(server::NewError(501, "nicht implementiert"));
  };
  Handlers h;
  for (server::Handler* f :
       {&h.SystemInfo, &h.AuthLogin, &h.AuthMe, &h.UserList, &h.UserGet, &h.UserCreate,
        &h.UserUpdateRoles, &h.UserDelete, &h.UserListRoles, &h.APIKeyList, &h.APIKeyCreate,
        &h.APIKeyRevoke, &h.TenantList, &h.TenantGet, &h.TenantCreate, &h.TenantUpdate,
        &h.TenantSetActive, &h.TenantRotateSecret, &h.TenantDelete, &h.SubmissionList,
        &h.SubmissionGet, &h.SubmissionHistory, &h.SubmissionRelease, &h.SubmissionDiscard,
        &h.SubmissionStats, &h.SubmissionTraffic, &h.RouteList, &h.RouteCreate, &h.RouteUpdate,
        &h.RouteDelete, &h.RouteTest, &h.BlocklistList, &h.BlocklistCreate, &h.BlocklistDelete})
    *f = todo;
  return h;
}

}  // namespace controllers
