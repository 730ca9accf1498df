/*
 * Serves the admin requests for tenants. The handlers read the path ID, then the body where there
 * is one, and call the tenant service; those that answer with a single tenant end in writeTenant.
 * Delete answers without content.
 */
#include "internal/api/controllers/answers.h"
#include "internal/api/controllers/controllers.h"
#include "internal/api/controllers/errors.h"
#include "internal/api/controllers/requests.h"
#include "internal/api/controllers/views.h"
#include "internal/services/tenant_service.h"

namespace controllers {

namespace {

// Success gives the tenant view with the given status; a failed result ignores that status and
// takes the one from mapTenantError.
orm::Status writeTenant(server::Ctx& c, int status, const orm::Result<domain::Tenant>& t) {
  if (!t) return orm::fail(mapTenantError(t.error()));
  return writeJSON(c, status, toTenantView(*t));
}

}  // namespace

orm::Status TenantController::List(server::Ctx& c) const {
  auto tenants = tenants_->List(c.Context());
  // A failed listing is passed on as it is, without the mapper.
  if (!tenants) return orm::fail(tenants.error());
  return writeJSON(c, 200, viewList(*tenants, toTenantView));
}

orm::Status TenantController::Get(server::Ctx& c) const {
  auto id = paramID(c);
  if (!id) return orm::fail(id.error());
  return writeTenant(c, 200, tenants_->Get(c.Context(), *id));
}

orm::Status TenantController::Create(server::Ctx& c) const {
  services::TenantInput in;
  if (auto st = bindBody(c, in); !st) return st;
  return writeTenant(c, 201, tenants_->Create(c.Context(), in));
}

orm::Status TenantController::Update(server::Ctx& c) const {
  auto id = paramID(c);
  if (!id) return orm::fail(id.error());
  services::TenantInput in;
  if (auto st = bindBody(c, in); !st) return st;
  return writeTenant(c, 200, tenants_->Update(c.Context(), *id, in));
}

orm::Status TenantController::SetActive(server::Ctx& c) const {
  auto id = paramID(c);
  if (!id) return orm::fail(id.error());
  // Active starts as false, so a body that leaves the member out switches the tenant off.
  activationRequest in;
  if (auto st = bindBody(c, in); !st) return st;
  return writeTenant(c, 200, tenants_->SetActive(c.Context(), *id, in.Active));
}

orm::Status TenantController::RotateSecret(server::Ctx& c) const {
  auto id = paramID(c);
  if (!id) return orm::fail(id.error());
  // The answer is the ordinary tenant view, which has no member for the secret.
  return writeTenant(c, 200, tenants_->RotateSecret(c.Context(), *id));
}

orm::Status TenantController::Delete(server::Ctx& c) const {
  auto id = paramID(c);
  if (!id) return orm::fail(id.error());
  if (auto st = tenants_->Delete(c.Context(), *id); !st)
    return orm::fail(mapTenantError(st.error()));
  return writeNoContent(c);
}

}  // namespace controllers
