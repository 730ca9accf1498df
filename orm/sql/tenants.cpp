/*
 * Mirrors the status column of tsrn_tenants in cache_ and decides from it whether a tenant may get
 * new rows. A reload merges the whole table into the cache, while Create, Archive and the verify
 * that takes a Queryer update single entries once their statement has succeeded. cache_ is guarded
 * by mu_, shared for lookups and exclusive for changes. Both merging paths keep a cached
 * "archived" against an older "active" read.
 */
#include "orm/sql/tenants.h"

#include "orm/base/clock.h"
#include "orm/sql/db.h"

namespace orm {

// The set bytes are the UUID version digit 7 (byte 6), the variant bits (byte 8) and a final 1;
// the other bytes stay zero.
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
                       {SingleTenant.String(), d_.clock().now().storedText()});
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
    // A status that is not text is kept as the empty string, which is not "active", so verify
    // refuses the tenant.
    fresh[id] = status ? *status : std::string();
  }
  // A read that broke off midway ends here, before cache_ is touched.
  if (!rows->err()) return rows->err();
  std::unique_lock lock(mu_);
  // Rows are never deleted, so a cached tenant missing from the read was created after it began.
  for (const auto& [id, status] : cache_) {
    // Cached "archived" against a read of "active" stays "archived"; cached "active" against a
    // read of "archived" takes the read value.
    auto [it, added] = fresh.try_emplace(id, status);
    if (!added && status == "archived") it->second = status;
  }
  // fresh was declared before lock, so the old map is freed after the mutex is released.
  cache_.swap(fresh);
  return {};
}

void TenantRegistry::refresh(const Context& ctx) {
  auto st = reload(ctx);
  if (st || ctx.done()) return;
  std::shared_ptr<const std::function<void(const Error&)>> report;
  {
    std::lock_guard lock(reportMu_);
    // Copying the pointer lets the report run without reportMu_, so it may itself call
    // onRefreshFailure, and a replaced report lives until its call ends.
    report = report_;
  }
  if (report) (*report)(st.error());
}

void TenantRegistry::onRefreshFailure(std::function<void(const Error&)> report) {
  auto next = report ? std::make_shared<const std::function<void(const Error&)>>(std::move(report))
                     : nullptr;
  std::lock_guard lock(reportMu_);
  report_ = std::move(next);
}

namespace {
Error inactive(const ID& tenant) {
  return wrapf(ErrTenantInactive, "{}: {}", ErrTenantInactive.text(), tenant.String());
}
}  // namespace

Status TenantRegistry::verify(const ID& tenant) const {
  {
    std::shared_lock lock(mu_);
    auto it = cache_.find(tenant);
    if (it != cache_.end() && it->second == "active") return {};
  }
  return fail(inactive(tenant));
}

Status TenantRegistry::verify(const Context& ctx, Queryer& q, const ID& tenant) {
  {
    std::shared_lock lock(mu_);
    auto it = cache_.find(tenant);
    if (it != cache_.end()) {
      if (it->second == "active") return {};
      return fail(inactive(tenant));
    }
  }
  auto row =
      q.queryRow(ctx, "SELECT status FROM tsrn_tenants WHERE tenant_id = ?", {tenant.String()});
  if (!row) {
    if (is(row.error(), ErrNoRows)) return fail(inactive(tenant));
    return fail(row.error());
  }
  const auto* status = std::get_if<std::string>(&(*row)[0]);
  std::string read = status ? *status : std::string();
  {
    std::unique_lock lock(mu_);
    auto [it, added] = cache_.try_emplace(tenant, read);
    // Another thread may have cached the tenant since the lookup above. The answer then follows
    // the merged entry, not the bare read.
    if (!added && it->second != "archived") it->second = read;
    read = it->second;
  }
  if (read == "active") return {};
  return fail(inactive(tenant));
}

Result<TenantRecord> TenantRegistry::Create(const Context& ctx, TenantRecord rec) {
  if (rec.ID.IsZero()) rec.ID = NewID();
  rec.Status = "active";
  rec.CreatedAt = d_.clock().now();
  auto r = d_.q().exec(
      ctx,
      "\n\t\tINSERT INTO tsrn_tenants (tenant_id, name, status, created_at) VALUES (?, ?, ?, ?)",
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
  // No row matched, so the tenant does not exist and nothing is cached for it.
  if (*r == 0) return fail(ErrNoRecord);
  std::unique_lock lock(mu_);
  cache_[tenant] = "archived";
  return {};
}

}  // namespace orm
