#pragma once
// The admin REST controllers. Each holds only its service (the route controller also the
// mailer) and has one method per admin route; a handler reads the path IDs first, then the body,
// calls one service, maps its error and writes nothing before the service has answered. The
// router registers the handlers that New hands out under their paths and guards.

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

class AuthController {
 public:
  explicit AuthController(const services::AuthService& auth) : auth_(&auth) {}
  orm::Status Login(server::Ctx& c) const;  // POST /auth/login
  orm::Status Me(server::Ctx& c) const;     // GET /auth/me

 private:
  const services::AuthService* auth_;
};

class UserController {
 public:
  explicit UserController(const services::UserService& users) : users_(&users) {}
  orm::Status List(server::Ctx& c) const;         // GET /users
  orm::Status Get(server::Ctx& c) const;          // GET /users/:id
  orm::Status Create(server::Ctx& c) const;       // POST /users
  orm::Status UpdateRoles(server::Ctx& c) const;  // PUT /users/:id/roles
  orm::Status Delete(server::Ctx& c) const;       // DELETE /users/:id
  orm::Status ListRoles(server::Ctx& c) const;    // GET /roles

 private:
  const services::UserService* users_;
};

class APIKeyController {
 public:
  explicit APIKeyController(const services::APIKeyService& keys) : keys_(&keys) {}
  orm::Status List(server::Ctx& c) const;    // GET /apikeys
  orm::Status Create(server::Ctx& c) const;  // POST /apikeys
  orm::Status Revoke(server::Ctx& c) const;  // DELETE /apikeys/:id

 private:
  const services::APIKeyService* keys_;
};

class SystemController {
 public:
  explicit SystemController(const services::SystemService& system) : system_(&system) {}
  orm::Status Info(server::Ctx& c) const;  // GET /system/info

 private:
  const services::SystemService* system_;
};

class TenantController {
 public:
  explicit TenantController(const services::TenantService& tenants) : tenants_(&tenants) {}
  orm::Status List(server::Ctx& c) const;          // GET /tenants
  orm::Status Get(server::Ctx& c) const;           // GET /tenants/:id
  orm::Status Create(server::Ctx& c) const;        // POST /tenants
  orm::Status Update(server::Ctx& c) const;        // PUT /tenants/:id
  orm::Status SetActive(server::Ctx& c) const;     // POST /tenants/:id/active
  orm::Status RotateSecret(server::Ctx& c) const;  // POST /tenants/:id/rotate-secret
  orm::Status Delete(server::Ctx& c) const;        // DELETE /tenants/:id

 private:
  const services::TenantService* tenants_;
};

class SubmissionController {
 public:
  explicit SubmissionController(const services::SubmissionService& submissions)
      : submissions_(&submissions) {}
  orm::Status List(server::Ctx& c) const;     // GET /tenants/:id/submissions
  orm::Status Get(server::Ctx& c) const;      // GET /tenants/:id/submissions/:sid
  orm::Status History(server::Ctx& c) const;  // GET /tenants/:id/submissions/:sid/history
  orm::Status Release(server::Ctx& c) const;  // POST /tenants/:id/submissions/:sid/release
  orm::Status Discard(server::Ctx& c) const;  // POST /tenants/:id/submissions/:sid/discard
  orm::Status Stats(server::Ctx& c) const;    // GET /tenants/:id/stats
  orm::Status Traffic(server::Ctx& c) const;  // GET /stats/traffic

 private:
  const services::SubmissionService* submissions_;
};

class RouteController {
 public:
  RouteController(const services::RouteService& routes, const mailer::Mailer& mailer)
      : routes_(&routes), mailer_(&mailer) {}
  orm::Status List(server::Ctx& c) const;    // GET /routes
  orm::Status Create(server::Ctx& c) const;  // POST /routes
  orm::Status Update(server::Ctx& c) const;  // PUT /routes/:id
  orm::Status Delete(server::Ctx& c) const;  // DELETE /routes/:id
  orm::Status Test(server::Ctx& c) const;    // POST /routes/:id/test

 private:
  const services::RouteService* routes_;
  const mailer::Mailer* mailer_;
};

class BlocklistController {
 public:
  explicit BlocklistController(const services::BlocklistService& blocklist)
      : blocklist_(&blocklist) {}
  orm::Status List(server::Ctx& c) const;    // GET /blocklist
  orm::Status Create(server::Ctx& c) const;  // POST /blocklist
  orm::Status Delete(server::Ctx& c) const;  // DELETE /blocklist/:id

 private:
  const services::BlocklistService* blocklist_;
};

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

// Builds the controllers over the services and hands out their handlers, each bound to its
// controller. A controller whose service is missing answers 500 on every route.
Handlers New(const Services& s);

}  // namespace controllers
