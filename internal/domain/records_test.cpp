/*
 * Checks how the domain records are registered with the ORM and what their JSON shows. Two of the
 * tests build a fresh registry through the same helper and compare it with literal expectations:
 * the error list, the event declarations, the tenant flags, the table names and the columns. These
 * comparisons go by position, so the order of the registration calls is itself under test. The
 * last test needs no registry: it fills records with recognisable secrets and looks for them in
 * the marshalled text.
 */
#include <gtest/gtest.h>

#include "internal/domain/domain.h"
#include "orm/model/json.h"
#include "orm/model/registry.h"

namespace domain {
namespace {

// The nine models as the storage start-up registers them.
orm::Registry registerAll() {
  // Built anew on each call and returned by value, so no test sees another's registry. Moving a
  // line below shifts an entry of reg.ordered and breaks the table comparison.
  orm::Registry reg;
  using orm::ModelKind;
  orm::registerModel<User>(reg, ModelKind::CRUD, {orm::TenantFree()});
  orm::registerModel<APIKey>(reg, ModelKind::CRUD, {orm::TenantFree()});
  orm::registerModel<SmtpRoute>(reg, ModelKind::CRUD, {orm::TenantFree()});
  orm::registerModel<Tenant>(reg, ModelKind::CRUD, {orm::TenantFree()});
  orm::registerModel<BlocklistEntry>(reg, ModelKind::CRUD,
                                     {orm::TenantFree(), orm::Unique({"Kind", "Value"})});
  orm::registerModel<CountryBlock>(reg, ModelKind::CRUD, {orm::TenantFree()});
  orm::registerModel<OutboundMail>(reg, ModelKind::CRUD,
                                   {orm::TenantFree(), orm::Index({"Status", "NextAttemptAt"})});
  // Nonce and Submission go without TenantFree, unlike the seven models above; the flag checks
  // rely on that.
  orm::registerModel<Nonce>(reg, ModelKind::CRUD);
  orm::registerModel<Submission>(reg, ModelKind::EventSourced, {orm::Events(SubmissionEvents())});
  return reg;
}

// Keeps the order of the model's fields, so a comparison catches a moved column as well as a
// renamed one.
std::vector<std::string> columns(const orm::Model& m) {
  std::vector<std::string> out;
  for (const auto& f : m.fields) out.push_back(f.column);
  return out;
}

TEST(Records, RegisterWithoutErrors) {
  auto reg = registerAll();
  // Errors are added as non-fatal failures, so all of them are printed before the size check can
  // end the test.
  for (const auto& e : reg.errs) ADD_FAILURE() << e.text();
  ASSERT_EQ(reg.ordered.size(), 9u);

  const auto* sub = reg.find(typeid(Submission));
  ASSERT_NE(sub, nullptr);
  // Has to be fatal, because the loop below dereferences es.
  ASSERT_TRUE(sub->es.has_value());
  std::vector<std::string> names;
  for (const auto& d : sub->es->decls) {
    names.push_back(d.name);
    EXPECT_EQ(d.version, 1);
  }
  // The order is that of SubmissionEvents(), not that of a submission's life: both send results
  // stand before quarantined.
  EXPECT_EQ(names, (std::vector<std::string>{"submission.received", "submission.scored",
                                             "submission.sent", "submission.send_failed",
                                             "submission.quarantined", "submission.released",
                                             "submission.discarded", "submission.blocked"}));
  EXPECT_FALSE(sub->opts.tenantFree);
  EXPECT_FALSE(reg.find(typeid(Nonce))->opts.tenantFree);
  EXPECT_TRUE(reg.find(typeid(Tenant))->opts.tenantFree);
}

// Member names and their order decide the tables' columns.
TEST(Records, TablesAndColumns) {
  auto reg = registerAll();
  const std::vector<std::string> stamps{"id", "created_at", "updated_at"};
  // Puts the three common columns before a table's own. Nonce and submission don't start with all
  // three, so they spell out their full lists.
  auto with = [&](std::vector<std::string> rest) {
    auto all = stamps;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  struct Want {
    std::string table;
    std::vector<std::string> cols;
  };
  const std::vector<Want> want = {
      {"user", with({"username", "email", "password_hash", "first_name", "last_name", "is_system",
                     "active", "last_login_at", "roles"})},
      {"api_key", with({"name", "key_hash", "prefix", "user_id", "scope", "last_used_at",
                        "expires_at", "revoked"})},
      {"smtp_route", with({"name", "host", "port", "tls_mode", "username", "password",
                           "from_address", "shared", "last_error", "last_sent_at"})},
      {"tenant", with({"name", "orm_tenant_id", "site_key", "signing_secret", "recipient",
                       "origins", "daily_quota", "pow_difficulty", "altcha_enabled",
                       "spam_threshold", "min_fill_seconds", "confirm_enabled", "confirm_body",
                       "route_id", "geo_mode", "geo_countries", "active"})},
      {"blocklist_entry", with({"kind", "value", "note", "source"})},
      {"country_block", with({"value", "note", "source"})},
      {"outbound_mail",
       with({"tenant_id", "submission_id", "recipient", "reply_to", "subject", "body",
             "confirmation", "status", "attempts", "next_attempt_at", "last_error"})},
      {"nonce", {"id", "value", "used_at", "expires_at"}},
      {"submission",
       {"received_at", "origin", "ip_hash", "form_id", "fields", "reply_to", "score",
        "score_reasons", "status", "reason", "route_name", "sent_at"}},
  };
  // Fatal on a mismatch, since the loop indexes reg.ordered by the positions of want.
  ASSERT_EQ(reg.ordered.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(reg.ordered[i]->table, want[i].table);
    EXPECT_EQ(columns(*reg.ordered[i]), want[i].cols) << want[i].table;
  }
}

TEST(Records, JsonLeavesOutIDsAndSecrets) {
  // The three IDs and the signing secret get values, so their absence below shows that the fields
  // are left out and not merely empty. Fields left unset still appear: origins as [],
  // geo_countries as null, daily_quota as 0.
  Tenant t;
  t.ID = orm::NewID();
  t.OrmTenantID = orm::NewID();
  t.CreatedAt = orm::Time::fromUnix(1700000000);
  t.UpdatedAt = t.CreatedAt;
  t.Name = "Shop";
  t.SiteKey = "site";
  t.SigningSecret = "geheim";
  t.Recipient = "info@shop.example";
  t.RouteID = orm::NewID();
  t.GeoMode = "off";
  t.Active = true;
  EXPECT_EQ(orm::marshal(t),
            R"({"created_at":"2023-11-14T22:13:20Z","updated_at":"2023-11-14T22:13:20Z",)"
            R"("name":"Shop","site_key":"site","recipient":"info@shop.example","origins":[],)"
            R"("daily_quota":0,"pow_difficulty":0,"altcha_enabled":false,"spam_threshold":0,)"
            R"("min_fill_seconds":0,"confirm_enabled":false,"confirm_body":"","geo_mode":"off",)"
            R"("geo_countries":null,"active":true})");

  SmtpRoute r;
  r.Password = "pw";
  User u;
  u.PasswordHash = "$argon2id$...";
  APIKey k;
  k.KeyHash = "abc";
  // The quotes in the searches matter: "id" with both quotes matches a whole key or value, but not
  // the end of "user_id". The hash is searched by an unquoted part, so even a fragment of it would
  // fail.
  for (const auto& text : {orm::marshal(r), orm::marshal(u), orm::marshal(k)}) {
    EXPECT_EQ(text.find("\"pw\""), std::string::npos) << text;
    EXPECT_EQ(text.find("argon2id"), std::string::npos) << text;
    EXPECT_EQ(text.find("\"abc\""), std::string::npos) << text;
    EXPECT_EQ(text.find("\"id\""), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace domain
