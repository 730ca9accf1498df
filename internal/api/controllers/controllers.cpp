/*
 * Builds the admin controllers from the configured services and binds their methods to the handler
 * table the router uses. New first makes one controller per area, then wraps each method with
 * handlerOf. A controller whose services are incomplete is null, and its handlers then answer with
 * an error instead of dereferencing it, so the table is filled in either way.
 */
#include "internal/api/controllers/controllers.h"

#include <memory>

namespace controllers {

namespace {

// The handler of one controller method; the controller lives as long as any of its handlers.
template <class C>
server::Handler handlerOf(const std::shared_ptr<const C>& ctl,
                          orm::Status (C::*method)(server::Ctx&) const) {
  // Decided once, when the table is built: a service set later does not bring the handler to life.
  if (!ctl) {
    return [](server::Ctx&) -> orm::Status {
      return orm::fail(orm::Error("controllers: dienst nicht eingerichtet"));
    };
  }
  // The copied shared_ptr is what keeps the controller alive after New has returned; the handlers
  // of one area share a single controller.
  return [ctl, method](server::Ctx& c) { return ((*ctl).*method)(c); };
}

// Makes a controller from pointers to the services it needs, or null if even one of them is
// missing. The services are passed on by reference and stay owned by the caller.
template <class C, class... S>
std::shared_ptr<const C> make(S*... services) {
  // The fold has to come first, because the next line dereferences every pointer.
  if (((services == nullptr) || ...)) return nullptr;
  return std::make_shared<const C>(*services...);
}

}  // namespace

// Reads s only during the call.
Handlers New(const Services& s) {
  auto auth = make<AuthController>(s.Auth);
  auto users = make<UserController>(s.Users);
  auto keys = make<APIKeyController>(s.APIKeys);
  auto system = make<SystemController>(s.System);
  auto tenants = make<TenantController>(s.Tenants);
  auto submissions = make<SubmissionController>(s.Submissions);
  // Needs both services: without a mailer all five route handlers answer with the error, not just
  // Test.
  auto routes = make<RouteController>(s.Routes, s.Mailer);
  auto blocklist = make<BlocklistController>(s.Blocklist);

  // A handler's method must belong to the same controller type as the pointer beside it, since
  // handlerOf deduces C from both; a mismatched pair does not compile. A wrong method of the right
  // controller does, so check the names when adding a line.
  Handlers h;
  h.SystemInfo = handlerOf(system, &SystemController::Info);

  h.AuthLogin = handlerOf(auth, &AuthController::Login);
  h.AuthMe = handlerOf(auth, &AuthController::Me);

  h.UserList = handlerOf(users, &UserController::List);
  h.UserGet = handlerOf(users, &UserController::Get);
  h.UserCreate = handlerOf(users, &UserController::Create);
  h.UserUpdateRoles = handlerOf(users, &UserController::UpdateRoles);
  h.UserDelete = handlerOf(users, &UserController::Delete);
  h.UserListRoles = handlerOf(users, &UserController::ListRoles);

  h.APIKeyList = handlerOf(keys, &APIKeyController::List);
  h.APIKeyCreate = handlerOf(keys, &APIKeyController::Create);
  h.APIKeyRevoke = handlerOf(keys, &APIKeyController::Revoke);

  h.TenantList = handlerOf(tenants, &TenantController::List);
  h.TenantGet = handlerOf(tenants, &TenantController::Get);
  h.TenantCreate = handlerOf(tenants, &TenantController::Create);
  h.TenantUpdate = handlerOf(tenants, &TenantController::Update);
  h.TenantSetActive = handlerOf(tenants, &TenantController::SetActive);
  h.TenantRotateSecret = handlerOf(tenants, &TenantController::RotateSecret);
  h.TenantDelete = handlerOf(tenants, &TenantController::Delete);

  h.SubmissionList = handlerOf(submissions, &SubmissionController::List);
  h.SubmissionGet = handlerOf(submissions, &SubmissionController::Get);
  h.SubmissionHistory = handlerOf(submissions, &SubmissionController::History);
  h.SubmissionRelease = handlerOf(submissions, &SubmissionController::Release);
  h.SubmissionDiscard = handlerOf(submissions, &SubmissionController::Discard);
  h.SubmissionStats = handlerOf(submissions, &SubmissionController::Stats);
  h.SubmissionTraffic = handlerOf(submissions, &SubmissionController::Traffic);

  h.RouteList = handlerOf(routes, &RouteController::List);
  h.RouteCreate = handlerOf(routes, &RouteController::Create);
  h.RouteUpdate = handlerOf(routes, &RouteController::Update);
  h.RouteDelete = handlerOf(routes, &RouteController::Delete);
  h.RouteTest = handlerOf(routes, &RouteController::Test);

  h.BlocklistList = handlerOf(blocklist, &BlocklistController::List);
  h.BlocklistCreate = handlerOf(blocklist, &BlocklistController::Create);
  h.BlocklistDelete = handlerOf(blocklist, &BlocklistController::Delete);
  return h;
}

}  // namespace controllers
