#include "internal/storage/database.h"

#include "internal/core/domain/domain.h"
#include "internal/version/version.h"
#include "orm/base/crypto.h"
#include "orm/migrate/migrate.h"
#include "orm/worker/worker.h"

namespace storage {

namespace {
constexpr int kSchemaVersion = 2;
constexpr const char* kEventTypePrefix = "vantrel.pelorin";

// The handle is closed before the error is returned, so no worker or pool outlives a failed
// start.
orm::Error closing(orm::DB& db, const orm::Error& cause, std::string_view prefix) {
  (void)db.Close();
  return orm::wrap(cause, prefix);
}
}  // namespace

void registerModels(orm::DB& db) {
  using orm::ModelKind;
  using orm::TenantFree;
  orm::SchemaVersion(db, kSchemaVersion);
  orm::Register<domain::User>(db, ModelKind::CRUD, {TenantFree()});
  orm::Register<domain::APIKey>(db, ModelKind::CRUD, {TenantFree()});
  orm::Register<domain::SmtpRoute>(db, ModelKind::CRUD, {TenantFree()});
  orm::Register<domain::Tenant>(db, ModelKind::CRUD, {TenantFree()});
  orm::Register<domain::BlocklistEntry>(db, ModelKind::CRUD,
                                        {TenantFree(), orm::Unique({"Kind", "Value"})});
  orm::Register<domain::CountryBlock>(db, ModelKind::CRUD, {TenantFree()});
  orm::Register<domain::OutboundMail>(db, ModelKind::CRUD,
                                      {TenantFree(), orm::Index({"Status", "NextAttemptAt"})});
  orm::Register<domain::Nonce>(db, ModelKind::CRUD);
  orm::Register<domain::Submission>(db, ModelKind::EventSourced,
                                    {orm::Events(domain::SubmissionEvents())});
}

orm::Result<std::unique_ptr<orm::DB>> Open(const orm::Context& ctx,
                                           std::shared_ptr<const orm::Driver> driver,
                                           std::string key) {
  return detail::openWith(ctx, std::move(driver), std::move(key), registerModels);
}

namespace detail {

orm::Result<std::unique_ptr<orm::DB>> openWith(const orm::Context& ctx,
                                               std::shared_ptr<const orm::Driver> driver,
                                               std::string key, const Registration& registration,
                                               std::vector<orm::Option> extra) {
  std::vector<orm::Option> options = {orm::Encryption(orm::StaticKey(std::move(key))),
                                      orm::AppVersion(version::String()),
                                      orm::EventTypePrefix(kEventTypePrefix)};
  for (auto& o : extra) options.push_back(std::move(o));
  auto db = orm::Open(std::move(driver), std::move(options));
  if (!db) return orm::fail(orm::wrap(db.error(), "datenbank öffnen"));
  registration(**db);
  if (auto st = orm::Migrate(**db, ctx); !st)
    return orm::fail(closing(**db, st.error(), "migration"));
  if (auto st = orm::StartWorkers(**db, ctx); !st)
    return orm::fail(closing(**db, st.error(), "worker starten"));
  return db;
}

}  // namespace detail

}  // namespace storage
