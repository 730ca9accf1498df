#pragma once
// Tenant scoping: tenant-bound models are read and written only for the tenant placed in the
// context, and new rows only for tenants known here as active. Fails closed.

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "orm/base/context.h"
#include "orm/base/error.h"
#include "orm/base/id.h"
#include "orm/base/time.h"
#include "orm/sql/no_record.h"
#include "orm/sql/queryer.h"

namespace orm {

inline const Error ErrNoTenant{"orm: kein Tenant im Context (fail-closed)"};
inline const Error ErrTenantInactive{"orm: Tenant existiert nicht oder ist archiviert"};

// 00000000-0000-7000-8000-000000000001: the tenant every database has.
ID singleTenant();
inline const ID SingleTenant = singleTenant();

inline Context WithTenant(const Context& ctx, const ID& tenant) { return ctx.withTenant(tenant); }
// The context's tenant; the zero ID counts as none.
inline std::optional<ID> tenantFrom(const Context& ctx) {
  if (ctx.tenant().IsZero()) return std::nullopt;
  return ctx.tenant();
}

struct TenantRecord {
  orm::ID ID;
  std::string Name;
  std::string Status;
  Time CreatedAt;
};

class DB;

// The in-memory mirror of tsrn_tenants. Statements run before the lock is taken, so a slow
// database never blocks verify of a cached tenant.
class TenantRegistry {
 public:
  explicit TenantRegistry(DB& d) : d_(d) {}

  // Puts SingleTenant in place (an existing row stays as it is), then reloads the cache.
  Status bootstrap(const Context& ctx);
  // Reads every tenant's status; the background worker repeats it with its heartbeat, so
  // tenants archived by another instance are refused here within seconds. An archive is for
  // good: a read that started before this process archived a tenant does not revive it.
  Status reload(const Context& ctx);
  // reload for the background worker, which has no caller to tell: a failure goes to the report
  // set below, unless ctx ended. The cache then keeps what it held.
  void refresh(const Context& ctx);
  // Where refresh reports a failed reload (nowhere unless set; an empty function removes it).
  // Set from any thread; it runs on the worker's.
  void onRefreshFailure(std::function<void(const Error&)> report);
  // Whether new rows may be written for the tenant, by the cache alone.
  Status verify(const ID& tenant) const;
  // As verify, but a tenant missing from the cache (created by another instance) is read once
  // through q, the caller's handle, and cached before it is refused.
  Status verify(const Context& ctx, Queryer& q, const ID& tenant);
  Result<TenantRecord> Create(const Context& ctx, TenantRecord rec);
  Status Archive(const Context& ctx, const ID& tenant);

 private:
  DB& d_;
  mutable std::shared_mutex mu_;
  std::unordered_map<ID, std::string> cache_;
  std::mutex reportMu_;
  std::shared_ptr<const std::function<void(const Error&)>> report_;  // guarded by reportMu_
};

}  // namespace orm
