#pragma once
// The admin REST controllers as the route table takes them: one handler per admin route. The
// router registers these under their paths and guards; this folder fills them in.

#include "internal/api/server/app.h"

namespace services {
class AuthService;
class APIKeyService;
class UserService;
class SystemService;
class TenantService;
class SubmissionService;
class RouteService;
class BlocklistService;
}  // namespace services
namespace mailer {
class Mailer;
}  // namespace mailer

namespace controllers {

// The services the controllers are built over; the optional ones may be null, and the router
// then leaves their routes out.
struct Services {
  services::AuthService* Auth = nullptr;
  services::APIKeyService* APIKeys = nullptr;
  services::UserService* Users = nullptr;
  services::SystemService* System = nullptr;
  services::TenantService* Tenants = nullptr;
  services::SubmissionService* Submissions = nullptr;
  services::RouteService* Routes = nullptr;
  mailer::Mailer* Mailer = nullptr;
  services::BlocklistService* Blocklist = nullptr;
};

// One member per admin route, named controller and action.
struct Handlers {
  server::Handler SystemInfo;

  server::Handler AuthLogin, AuthMe;

  server::Handler UserList, UserGet, UserCreate, UserUpdateRoles, UserDelete, UserListRoles;

  server::Handler APIKeyList, APIKeyCreate, APIKeyRevoke;

  server::Handler TenantList, TenantGet, TenantCreate, TenantUpdate, TenantSetActive,
      TenantRotateSecret, TenantDelete;

  server::Handler SubmissionList, SubmissionGet, SubmissionHistory, SubmissionRelease,
      SubmissionDiscard, SubmissionStats, SubmissionTraffic;

  server::Handler RouteList, RouteCreate, RouteUpdate, RouteDelete, RouteTest;

  server::Handler BlocklistList, BlocklistCreate, BlocklistDelete;
};

// Builds the controllers over the services and hands out their handlers.
Handlers New(const Services& s);

}  // namespace controllers
