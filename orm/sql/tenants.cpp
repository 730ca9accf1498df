#include "orm/sql/tenants.h"

#include "orm/base/clock.h"
#include "orm/sql/db.h"

namespace orm {

ID singleTenant() {
  ID id;
  id.bytes[6] = 0x70;
  id.bytes[8] = 0x80;
  id.bytes[15] = 0x01;
  return id;
}

Status TenantRegistry::bootstrap(const Context& ctx) {
  auto r = d_.q().exec(ctx,
                       "\n\t\tINSERT INTO tsrn_tenants (tenant_id, name, status, created_at)\n"
                       "\t\tVALUES (?, 'single', 'active', ?) ON CONFLICT (tenant_id) DO NOTHING",
                       {SingleTenant.String(), nowUTC().storedText()});
  if (!r) return fail(wrap(r.error(), "orm: SingleTenant anlegen"));
  return reload(ctx);
}

Status TenantRegistry::reload(const Context& ctx) {
  auto rows = d_.q().query(ctx, "SELECT tenant_id, status FROM tsrn_tenants");
  if (!rows) return fail(rows.error());
  std::unordered_map<ID, std::string> fresh;
  while (rows->next()) {
    ID id;
    if (auto st = id.Scan(rows->row()[0]); !st) return st;
    const auto* status = std::get_if<std::string>(&rows->row()[1]);
    fresh[id] = status ? *status : std::string();
  }
  if (!rows->err()) return rows->err();
  std::unique_lock lock(mu_);
  cache_.swap(fresh);
  return {};
}

Status TenantRegistry::verify(const ID& tenant) const {
  {
    std::shared_lock lock(mu_);
    auto it = cache_.find(tenant);
    if (it != cache_.end() && it->second == "active") return {};
  }
  return fail(wrapf(ErrTenantInactive, "{}: {}", ErrTenantInactive.text(), tenant.String()));
}

Result<TenantRecord> TenantRegistry::Create(const Context& ctx, TenantRecord rec) {
  if (rec.ID.IsZero()) rec.ID = NewID();
  rec.Status = "active";
  rec.CreatedAt = nowUTC();
  auto r = d_.q().exec(
      ctx, "\n\t\tINSERT INTO tsrn_tenants (tenant_id, name, status, created_at) VALUES (?, ?, ?, ?)",
      {rec.ID.String(), rec.Name, rec.Status, rec.CreatedAt.storedText()});
  if (!r) return fail(wrap(r.error(), "orm: Tenant anlegen"));
  std::unique_lock lock(mu_);
  cache_[rec.ID] = "active";
  return rec;
}

Status TenantRegistry::Archive(const Context& ctx, const ID& tenant) {
  auto r = d_.q().exec(ctx, "UPDATE tsrn_tenants SET status = 'archived' WHERE tenant_id = ?",
                       {tenant.String()});
  if (!r) return fail(r.error());
  if (*r == 0) return fail(ErrNoRecord);
  std::unique_lock lock(mu_);
  cache_[tenant] = "archived";
  return {};
}

}  // namespace orm
