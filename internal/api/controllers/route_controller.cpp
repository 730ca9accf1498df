/*
 * Serves the admin requests for SMTP routes. A handler reads the path ID and then the body, as far
 * as it needs them, calls the route service or the mailer and writes the result as JSON. The first
 * failure ends the handler, so a bad ID is reported even when the body is bad too.
 */
#include "internal/api/controllers/answers.h"
#include "internal/api/controllers/controllers.h"
#include "internal/api/controllers/errors.h"
#include "internal/api/controllers/requests.h"
#include "internal/api/controllers/views.h"
#include "internal/common/mailaddr.h"
#include "internal/common/textutil.h"
#include "internal/mailer/mailer.h"
#include "internal/services/route_service.h"

namespace controllers {

namespace {

// Ends Create and Update. The given status counts for success only; a failed result takes its
// status from mapRouteError.
orm::Status writeRoute(server::Ctx& c, int status, const orm::Result<domain::SmtpRoute>& r) {
  if (!r) return orm::fail(mapRouteError(r.error()));
  return writeJSON(c, status, toRouteView(*r));
}

}  // namespace

orm::Status RouteController::List(server::Ctx& c) const {
  auto routes = routes_->List(c.Context());
  if (!routes) return orm::fail(routes.error());
  return writeJSON(c, 200, viewList(*routes, toRouteView));
}

orm::Status RouteController::Create(server::Ctx& c) const {
  services::RouteInput in;
  if (auto st = bindBody(c, in); !st) return st;
  return writeRoute(c, 201, routes_->Create(c.Context(), in));
}

orm::Status RouteController::Update(server::Ctx& c) const {
  auto id = paramID(c);
  if (!id) return orm::fail(id.error());
  services::RouteInput in;
  if (auto st = bindBody(c, in); !st) return st;
  return writeRoute(c, 200, routes_->Update(c.Context(), *id, in));
}

orm::Status RouteController::Delete(server::Ctx& c) const {
  auto id = paramID(c);
  if (!id) return orm::fail(id.error());
  if (auto st = routes_->Delete(c.Context(), *id); !st) return orm::fail(mapRouteError(st.error()));
  return writeNoContent(c);
}

orm::Status RouteController::Test(server::Ctx& c) const {
  auto id = paramID(c);
  if (!id) return orm::fail(id.error());
  testMailRequest in;
  if (auto st = bindBody(c, in); !st) return st;
  // Blanks around the input are trimmed before parsing, and only the Address part of the parsed
  // result goes to the mailer.
  auto to = common::ParseAddress(common::TrimSpace(in.To));
  if (!to) return orm::fail(server::NewError(422, "ungültige Empfänger-Adresse"));
  if (auto st = mailer_->TestRoute(c.Context(), to->Address, *id); !st) {
    // Written here, not by the error handler: the operator needs the server's own words.
    orm::ojson j = orm::ojson::object();
    j["error"] = st.error().text();
    j["ok"] = false;
    // A failed test mail is written as an ordinary answer, so the steps around this handler see
    // the status of the write and not the mailer's error.
    return writeJSON(c, 502, j);
  }
  return writeOK(c);
}

}  // namespace controllers
