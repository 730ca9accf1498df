/*
 * Opens the application's database and brings it to a usable state. Models are registered on the
 * handle first, since the key check and the migration work from them; then stored encrypted values
 * are tried with the key, the schema is migrated and the workers are started. A failure at any
 * step closes the handle and returns the error with a prefix or text that tells the step. A
 * separate probe reports whether encrypted values exist at all, without needing a key.
 */
#include "internal/storage/database.h"

#include <algorithm>

#include "internal/domain/domain.h"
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

// Calls fn(table, column, envelope) for every stored value of an encrypted field of the
// registered models, until fn gives false. Tables and columns that do not exist yet are skipped.
orm::Status eachSealedValue(
    orm::DB& db, const orm::Context& ctx,
    const std::function<bool(const std::string&, const std::string&, std::string_view)>& fn) {
  for (const orm::Model* m : db.registry().ordered) {
    // Collected first, so a model without encrypted fields costs no query.
    std::vector<const orm::Field*> sealed;
    for (const orm::Field& f : m->fields)
      if (f.encrypted) sealed.push_back(&f);
    if (sealed.empty()) continue;
    auto columns = db.dialect().tableColumns(db.q(), m->table);
    if (!columns) return orm::fail(columns.error());
    for (const orm::Field* f : sealed) {
      // This scan runs before the migration, so a newly added field may have no column yet.
      if (std::find(columns->begin(), columns->end(), f->column) == columns->end()) continue;
      const std::string col = orm::quoteIdent(f->column);
      auto rows = db.q().query(ctx, "SELECT " + col + " FROM " + orm::quoteIdent(m->table) +
                                        " WHERE " + col + " IS NOT NULL");
      if (!rows) return orm::fail(rows.error());
      while (rows->next()) {
        const orm::Value& v = (*rows)[0];
        // Points into the current row, so fn must copy whatever it wants to keep after it returns.
        std::string_view envelope;
        // Encrypted values may arrive as bytes or as text. Any other type leaves the envelope
        // empty and is skipped below.
        if (const auto* b = std::get_if<orm::Bytes>(&v))
          envelope = std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
        else if (const auto* t = std::get_if<std::string>(&v))
          envelope = *t;
        // An empty optional value is stored without an envelope.
        if (envelope.empty()) continue;
        // Stopping early counts as success. The caller has to note in its own variables why it
        // stopped, as both callers here do.
        if (!fn(m->table, f->column, envelope)) return {};
      }
      // The loop ends the same way at the last row and on a read failure; without this check a
      // broken read would look like a complete scan.
      if (!rows->err()) return orm::fail(rows->err().error());
    }
  }
  return {};
}

// Every sealed value must open with the handle's key; ErrWrongKey names the first that does not.
orm::Status checkKey(orm::DB& db, const orm::Context& ctx) {
  // Stays empty while every value opens, and otherwise holds table and column of the first that
  // did not. A new database has no stored values, so any key passes.
  std::string failed;
  auto st = eachSealedValue(
      db, ctx, [&](const std::string& table, const std::string& column, std::string_view envelope) {
        // A handle without a key fails on the first stored value, just like one with the wrong
        // key.
        if (db.options().keys && orm::decryptValue(*db.options().keys, envelope)) return true;
        failed = table + "." + column;
        return false;
      });
  // A scan that could not be finished is reported as such and not as a wrong key, which would send
  // the operator looking in the wrong place.
  if (!st) return orm::fail(orm::wrap(st.error(), "verschlüsselte werte prüfen"));
  if (!failed.empty())
    return orm::fail(orm::wrapf(ErrWrongKey,
                                "{}: {} lässt sich damit nicht entschlüsseln (den schlüssel "
                                "eintragen, mit dem die werte verschlüsselt wurden)",
                                ErrWrongKey.text(), failed));
  return {};
}

}  // namespace

// Has to run before the scan of encrypted values and before the migration. A model left out here
// would have its encrypted fields skipped by the key check.
void registerModels(orm::DB& db) {
  using orm::ModelKind;
  using orm::TenantFree;
  orm::SchemaVersion(db, kSchemaVersion);
  orm::Register<domain::User>(db, ModelKind::CRUD, {TenantFree()});
  orm::Register<domain::APIKey>(db, ModelKind::CRUD, {TenantFree()});
  orm::Register<domain::SmtpRoute>(db, ModelKind::CRUD, {TenantFree()});
  orm::Register<domain::Tenant>(db, ModelKind::CRUD, {TenantFree()});
  // Uniqueness covers the pair, so the same value may be listed once under each kind.
  orm::Register<domain::BlocklistEntry>(db, ModelKind::CRUD,
                                        {TenantFree(), orm::Unique({"Kind", "Value"})});
  orm::Register<domain::CountryBlock>(db, ModelKind::CRUD, {TenantFree()});
  orm::Register<domain::OutboundMail>(db, ModelKind::CRUD,
                                      {TenantFree(), orm::Index({"Status", "NextAttemptAt"})});
  // This model and the next are registered without TenantFree, unlike those above.
  orm::Register<domain::Nonce>(db, ModelKind::CRUD);
  orm::Register<domain::Submission>(db, ModelKind::EventSourced,
                                    {orm::Events(domain::SubmissionEvents())});
}

// Opens the database without a key, a migration or workers, and stops at the first non-empty
// value. It tells only that such a value exists, not which key opens it.
orm::Result<bool> HoldsSealedValues(const orm::Context& ctx,
                                    std::shared_ptr<const orm::Driver> driver) {
  auto db = orm::Open(std::move(driver));
  if (!db) return orm::fail(orm::wrap(db.error(), "datenbank öffnen"));
  registerModels(**db);
  bool any = false;
  auto st =
      eachSealedValue(**db, ctx, [&](const std::string&, const std::string&, std::string_view) {
        any = true;
        // One value settles the answer, so the scan ends here.
        return false;
      });
  (void)(*db)->Close();
  // Checked after closing, so the handle is released whether or not the scan worked.
  if (!st) return orm::fail(orm::wrap(st.error(), "verschlüsselte werte prüfen"));
  return any;
}

orm::Result<std::unique_ptr<orm::DB>> Open(const orm::Context& ctx,
                                           std::shared_ptr<const orm::Driver> driver,
                                           std::string key) {
  return detail::openWith(ctx, std::move(driver), std::move(key), registerModels);
}

namespace detail {

// Does the work of Open with the registration and further options supplied by the caller, so other
// models can go through the same start sequence.
orm::Result<std::unique_ptr<orm::DB>> openWith(const orm::Context& ctx,
                                               std::shared_ptr<const orm::Driver> driver,
                                               std::string key, const Registration& registration,
                                               std::vector<orm::Option> extra) {
  std::vector<orm::Option> options = {orm::Encryption(orm::StaticKey(std::move(key))),
                                      orm::AppVersion(version::String()),
                                      orm::EventTypePrefix(kEventTypePrefix)};
  // Appended after the fixed options, in the order given.
  for (auto& o : extra) options.push_back(std::move(o));
  auto db = orm::Open(std::move(driver), std::move(options));
  if (!db) return orm::fail(orm::wrap(db.error(), "datenbank öffnen"));
  registration(**db);
  // Before anything is written: a key that cannot open what is stored ends the start here.
  if (auto st = checkKey(**db, ctx); !st) {
    (void)(*db)->Close();
    return orm::fail(st.error());
  }
  // Must come after the key check, because migrating writes to the database.
  if (auto st = orm::Migrate(**db, ctx); !st)
    return orm::fail(closing(**db, st.error(), "migration"));
  // Last, so that workers meet only a migrated schema.
  if (auto st = orm::StartWorkers(**db, ctx); !st)
    return orm::fail(closing(**db, st.error(), "worker starten"));
  return db;
}

}  // namespace detail

}  // namespace storage
