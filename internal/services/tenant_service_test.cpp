/*
 * Pins down how tenant data is checked, cleaned up and stored. The first tests call the validation
 * and normalising functions directly and need no database; one decodes JSON into the input type.
 * The fixture-based tests then go through TenantService and mostly read the row back through a
 * fresh repository, so they see what was stored and not just what was returned. Several of them
 * also check that a refused call left the stored data as it was.
 */
#include "internal/services/tenant_service.h"

#include <gtest/gtest.h>

#include "internal/storage/repositories/repository_testing.h"
#include "orm/crud/repo_core.h"
#include "orm/model/json.h"

namespace services {
namespace {

// Smallest input that passes validation. Cases start from a fresh copy and change only what they
// test, so a refusal can be put down to that change.
TenantInput valid() { return TenantInput{.Name = "Shop", .Recipient = "owner@example.org"}; }

// One refused input. The error is held by pointer to the shared constant and matched with orm::is,
// which also recognises it when it is wrapped with more text.
struct Refusal {
  const char* what;
  TenantInput in;
  const orm::Error* err;
  std::string text;  // empty: the error's own text
};

TEST(ValidateTenantInput, RefusesInRuleOrder) {
  // Applies one change to a fresh valid input and returns the result, so no case sees the edits of
  // another. The parameter is auto because every lambda passed in has its own type.
  auto with = [](auto change) {
    TenantInput in = valid();
    change(in);
    return in;
  };
  const std::string longBody(5001, 'x');
  // 5001 characters as given but 4999 once the trailing spaces are gone; the case expects the raw
  // length to be the one that counts.
  const std::string paddedBody = std::string(4999, 'x') + "  ";
  // Inputs that break two rules fix the order of the checks: name before recipient, geo mode
  // before origin, confirmation text before origin. Moving a check in the validator changes which
  // error the caller gets and fails here.
  const Refusal cases[] = {
      {"blank name", with([](auto& in) { in.Name = " \t "; }), &ErrNameRequired, ""},
      {"tab in name", with([](auto& in) { in.Name = "Sh\top"; }), &ErrNameRequired, ""},
      {"DEL in name", with([](auto& in) { in.Name = "Shop\x7f"; }), &ErrNameRequired, ""},
      {"name before recipient", with([](auto& in) {
         in.Name = "";
         in.Recipient = "nobody";
       }),
       &ErrNameRequired, ""},
      {"recipient", with([](auto& in) { in.Recipient = "owner at example.org"; }),
       &ErrInvalidRecipient, ""},
      {"two recipients", with([](auto& in) { in.Recipient = "a@example.org, b@example.org"; }),
       &ErrInvalidRecipient, ""},
      {"geo mode in capitals", with([](auto& in) { in.GeoMode = "Allow"; }), &ErrInvalidGeoMode,
       "ungültiger geo_mode (erlaubt: off, allow, deny): Allow"},
      {"geo mode before origin", with([](auto& in) {
         in.GeoMode = "block";
         in.Origins = {"nope"};
       }),
       &ErrInvalidGeoMode, "ungültiger geo_mode (erlaubt: off, allow, deny): block"},
      {"country kept unchanged in the text", with([](auto& in) {
         // The lower-case "de" passes, so the error must name the second entry. The two spaces
         // after the colon in the expected text are one from the message and one from the
         // untrimmed value.
         in.GeoCountries = {"de", " xyz "};
       }),
       &ErrInvalidCountry, "ungültiges land/region (erwartet: DE, EU, EEA, EUROPE, DACH …):  xyz "},
      {"allow without countries", with([](auto& in) {
         // The list has two entries, but both are blank and normalise to nothing, so "allow" would
         // let no country in.
         in.GeoMode = "allow";
         in.GeoCountries = {" ", ""};
       }),
       &ErrGeoAllowEmpty, ""},
      {"confirmation without text", with([](auto& in) {
         in.ConfirmEnabled = true;
         in.ConfirmBody = " \n ";
       }),
       &ErrConfirmBodyMissing, ""},
      {"confirmation text too long", with([&](auto& in) { in.ConfirmBody = longBody; }),
       &ErrConfirmBodyTooLong, ""},
      {"length measured before trimming", with([&](auto& in) { in.ConfirmBody = paddedBody; }),
       &ErrConfirmBodyTooLong, ""},
      {"confirmation before origin", with([&](auto& in) {
         in.ConfirmBody = longBody;
         in.Origins = {"nope"};
       }),
       &ErrConfirmBodyTooLong, ""},
      {"origin with trailing slash", with([](auto& in) { in.Origins = {"https://a.example/"}; }),
       &ErrInvalidOrigin,
       "ungültiger origin (erwartet: https://www.example.com): https://a.example/"},
      {"first bad origin named", with([](auto& in) {
         // The third origin is bad too, yet only the first bad one is reported, with its
         // surrounding spaces.
         in.Origins = {"https://ok.example", " a.example ", "https://b.example/x"};
       }),
       &ErrInvalidOrigin, "ungültiger origin (erwartet: https://www.example.com):  a.example "},
  };
  for (const auto& c : cases) {
    auto st = detail::validateTenantInput(c.in);
    // Must stop the test and not just record a failure, because the next lines read the error of a
    // result that has to be a refusal.
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(orm::is(st.error(), *c.err)) << c.what << ": " << st.error().text();
    // With no text given, the error must read exactly like its constant, so these cases also show
    // that nothing was added to the message.
    EXPECT_EQ(st.error().text(), c.text.empty() ? c.err->text() : c.text) << c.what;
  }
}

// An origin is http or https, in either case, plus a host and an optional numeric port. A path is
// refused even when it is a lone slash.
TEST(ValidateTenantInput, Origins) {
  // The flag says whether validation accepts the origin. Blank entries are refused here although
  // normalizeOrigins would drop them, since validation looks at the list as it was sent.
  const std::pair<const char*, bool> cases[] = {
      {"https://a.example", true},
      {"HTTPS://a.example", true},
      {"http://localhost:8080", true},
      {"  https://a.example  ", true},
      {"https://[2001:db8::1]:8443", true},
      {"https://user@a.example", true},
      {"https://bücher.example", true},
      {"https://a.example/", false},
      {"https://a.example/form", false},
      {"a.example", false},
      {"//a.example", false},
      {"ftp://a.example", false},
      {"https:a.example", false},
      {"https://", false},
      {"https://:443", false},
      {"https://a.example:x", false},
      {"https://a b.example", false},
      {"https://a.example\r\n", true},  // trimmed away
      {"https://a\x01.example", false},
      {"https://[::1", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& [origin, ok] : cases) {
    TenantInput in = valid();
    // A list of one, so the verdict belongs to this origin alone.
    in.Origins = {origin};
    EXPECT_EQ(detail::validateTenantInput(in).has_value(), ok) << '"' << origin << '"';
  }
  // Having no origins at all is fine, unlike a list that holds an empty one.
  TenantInput none = valid();
  EXPECT_TRUE(detail::validateTenantInput(none));
}

TEST(NormalizeTenantInput, ListsAndRecipient) {
  // Spaces and a trailing slash go, and entries left empty are dropped: " / " becomes "/" and then
  // nothing. Duplicates stay, in contrast to the country list below.
  EXPECT_EQ(
      detail::normalizeOrigins(
          {" https://a.example/ ", "", "https://b.example", "https://b.example", " / "}),
      (std::vector<std::string>{"https://a.example", "https://b.example", "https://b.example"}));
  // Entries are trimmed and upper-cased before they are compared, so " de" and "DE" are the same
  // and the first one keeps its place: DE, EU, DACH.
  EXPECT_EQ(detail::normalizeGeoCountries({" de", "eu ", "DE", " ", "dach"}),
            (std::vector<std::string>{"DE", "EU", "DACH"}));
  // A list with nothing left becomes nullopt, not an empty vector.
  EXPECT_EQ(detail::normalizeGeoCountries({" ", ""}), std::nullopt);
  // The display name is dropped and only the bare address remains.
  EXPECT_EQ(*detail::normalizeRecipient(" Jane Doe <jane@example.org> "), "jane@example.org");
  auto bad = detail::normalizeRecipient("jane");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(orm::is(bad.error(), ErrInvalidRecipient));
}

// The optional has to tell "not sent" from "sent as false", because an update keeps the stored
// setting only in the first case. The key "NAME" also shows that member names match without regard
// to case.
TEST(TenantInputJSON, AbsentAltchaStaysAbsent) {
  TenantInput in;
  ASSERT_TRUE(orm::fromJson(*orm::jsonParse(R"({"NAME":"x","pow_difficulty":3})"), in));
  EXPECT_EQ(in.Name, "x");
  EXPECT_EQ(in.PowDifficulty, 3);
  EXPECT_FALSE(in.AltchaEnabled.has_value());
  ASSERT_TRUE(orm::fromJson(*orm::jsonParse(R"({"altcha_enabled":false})"), in));
  EXPECT_EQ(in.AltchaEnabled, false);
}

// Runs the service against a real database. svc() builds a new service for each call, so whatever
// one call leaves for the next has to be in the database.
class TenantServiceTest : public repositories::testsupport::RepositoryTest {
 protected:
  TenantService svc() { return TenantService(repositories::TenantRepository(db())); }

  // Records a failure and returns an empty tenant, since gtest's ASSERT macros cannot be used in a
  // function that returns a value. A test that needs the tenant to be real can check HasFailure()
  // afterwards.
  domain::Tenant create(TenantInput in) {
    auto t = svc().Create(bg(), in);
    EXPECT_TRUE(t) << t.error().text();
    return t ? *t : domain::Tenant{};
  }

  // Whether Tessarin accepts new rows for the tenant.
  bool scopeActive(const orm::ID& ormTenant) {
    return db().tenants().verify(ormTenant).has_value();
  }
};

TEST_P(TenantServiceTest, CreateNormalisesAndKeys) {
  // Mixes values that get rewritten with values that are kept as they are: the difficulty 30 is
  // cut to 24, while the quota -3 and the fill time -1 are stored unchanged.
  TenantInput in{.Name = "  Shop  ",
                 .Recipient = " Jane Doe <jane@example.org> ",
                 .Origins = {" https://a.example ", "HTTPS://B.example"},
                 .DailyQuota = -3,
                 .PowDifficulty = 30,
                 .AltchaEnabled = true,
                 .SpamThreshold = 7,
                 .MinFillSeconds = -1,
                 .Active = true,
                 .GeoCountries = {" de", "eu ", "DE"},
                 .ConfirmEnabled = true,
                 .ConfirmBody = "  Danke!  "};
  domain::Tenant t = create(in);
  // If create() failed, t is empty and the lookup below would only add misleading failures.
  ASSERT_FALSE(HasFailure());

  auto stored = repositories::TenantRepository(db()).FindByID(bg(), t.ID);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->Name, "Shop");
  EXPECT_EQ(stored->Recipient, "jane@example.org");
  // Only the spaces around an origin are removed; its upper-case letters are stored as sent.
  EXPECT_EQ(stored->Origins, (std::vector<std::string>{"https://a.example", "HTTPS://B.example"}));
  EXPECT_EQ(stored->DailyQuota, -3);
  EXPECT_EQ(stored->PowDifficulty, 24);
  EXPECT_TRUE(stored->AltchaEnabled);
  EXPECT_EQ(stored->SpamThreshold, 7);
  EXPECT_EQ(stored->MinFillSeconds, -1);
  EXPECT_TRUE(stored->Active);
  // The input names no mode, which is stored as "off". The countries are still kept, so they do
  // not depend on the mode being active.
  EXPECT_EQ(stored->GeoMode, "off");
  EXPECT_EQ(stored->GeoCountries, (std::vector<std::string>{"DE", "EU"}));
  EXPECT_TRUE(stored->ConfirmEnabled);
  EXPECT_EQ(stored->ConfirmBody, "Danke!");
  EXPECT_FALSE(stored->RouteID.has_value());

  // 29 characters are the 5 of "site_" plus 24 that follow.
  EXPECT_EQ(stored->SiteKey.size(), 29u);
  EXPECT_TRUE(stored->SiteKey.starts_with("site_")) << stored->SiteKey;
  EXPECT_EQ(stored->SigningSecret.size(), 43u);
  EXPECT_TRUE(scopeActive(stored->OrmTenantID));

  // A second tenant must share neither keys nor scope with the first.
  domain::Tenant other = create(valid());
  EXPECT_NE(other.SiteKey, t.SiteKey);
  EXPECT_NE(other.SigningSecret, t.SigningSecret);
  EXPECT_NE(other.OrmTenantID, t.OrmTenantID);
}

// The stored range is 0 to 24. Values outside it move to the nearer end, so -1 gives 0 and 30
// gives 24, and are not refused.
TEST_P(TenantServiceTest, DifficultyIsClamped) {
  const std::pair<int64_t, int64_t> cases[] = {{-1, 0}, {0, 0}, {24, 24}, {30, 24}, {12, 12}};
  for (auto [given, stored] : cases) {
    TenantInput in = valid();
    in.PowDifficulty = given;
    EXPECT_EQ(create(in).PowDifficulty, stored) << given;
  }
}

// Covers the four kinds of route_id: malformed, the zero ID, well formed but unknown, and empty.
// The first three are refused; the empty one means no route.
TEST_P(TenantServiceTest, RouteReference) {
  domain::SmtpRoute own = route("own");
  TenantInput in = valid();
  in.RouteID = "not-an-id";
  auto bad = svc().Create(bg(), in);
  ASSERT_FALSE(bad);
  // The parser's message follows the service's own prefix, and the error must still match
  // ErrInvalidRouteID.
  EXPECT_EQ(bad.error().text(), "ungültige route_id: orm: ungültige ID \"not-an-id\"");
  EXPECT_TRUE(orm::is(bad.error(), ErrInvalidRouteID));

  // The zero ID would be stored as no route: refused like any other ID that names none, on
  // create and on update, and nothing is written.
  in.RouteID = "00000000-0000-0000-0000-000000000000";
  auto zero = svc().Create(bg(), in);
  ASSERT_FALSE(zero);
  EXPECT_TRUE(orm::is(zero.error(), ErrInvalidRouteID)) << zero.error().text();
  EXPECT_TRUE(svc().List(bg())->empty());

  in.RouteID = orm::NewID().String();  // well formed, but no such route
  // This ID parses, so the refusal comes from the reference check and carries the ORM's error, not
  // ErrInvalidRouteID.
  auto missing = svc().Create(bg(), in);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(orm::is(missing.error(), orm::ErrRefTargetMissing)) << missing.error().text();
  EXPECT_TRUE(svc().List(bg())->empty());

  in.RouteID = own.ID.String();
  domain::Tenant t = create(in);
  EXPECT_EQ(t.RouteID, own.ID);

  in.RouteID = "00000000-0000-0000-0000-000000000000";
  auto zeroUpdate = svc().Update(bg(), t.ID, in);
  ASSERT_FALSE(zeroUpdate);
  EXPECT_TRUE(orm::is(zeroUpdate.error(), ErrInvalidRouteID));
  // The refused update must leave the earlier route in place.
  EXPECT_EQ(repositories::TenantRepository(db()).FindByID(bg(), t.ID)->RouteID, own.ID);

  // The empty string is how an update removes a route.
  in.RouteID = "";
  auto cleared = svc().Update(bg(), t.ID, in);
  ASSERT_TRUE(cleared) << cleared.error().text();
  EXPECT_FALSE(cleared->RouteID.has_value());
  EXPECT_FALSE(repositories::TenantRepository(db()).FindByID(bg(), t.ID)->RouteID.has_value());
}

TEST_P(TenantServiceTest, UpdateKeepsAltchaUnlessGiven) {
  struct Case {
    bool stored;
    std::optional<bool> given;
    bool want;
  };
  // Without a given value the stored one wins, whichever it is; with one, the given value wins.
  // The two nullopt rows are needed together, as a fixed default would satisfy just one of them.
  const Case cases[] = {
      {true, std::nullopt, true}, {false, std::nullopt, false}, {true, false, false},
      {false, true, true},        {true, true, true},
  };
  for (const auto& c : cases) {
    TenantInput in = valid();
    in.AltchaEnabled = c.stored;
    domain::Tenant t = create(in);
    TenantInput change = valid();
    change.AltchaEnabled = c.given;
    auto updated = svc().Update(bg(), t.ID, change);
    ASSERT_TRUE(updated) << updated.error().text();
    EXPECT_EQ(updated->AltchaEnabled, c.want);
    EXPECT_EQ(repositories::TenantRepository(db()).FindByID(bg(), t.ID)->AltchaEnabled, c.want);
  }
}

TEST_P(TenantServiceTest, UpdateOverwritesAndKeepsKeys) {
  TenantInput in = valid();
  // Values that differ from the defaults, so that a field wrongly kept by the update below would
  // show.
  in.DailyQuota = 50;
  in.Active = true;
  in.GeoMode = "allow";
  in.GeoCountries = {"DE"};
  domain::Tenant t = create(in);

  // Members missing from the body take their zero values.
  TenantInput change{.Name = " Renamed ", .Recipient = "new@example.org"};
  auto updated = svc().Update(bg(), t.ID, change);
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(updated->Name, "Renamed");
  EXPECT_EQ(updated->Recipient, "new@example.org");
  EXPECT_EQ(updated->DailyQuota, 0);
  EXPECT_FALSE(updated->Active);
  EXPECT_EQ(updated->GeoMode, "off");
  EXPECT_FALSE(updated->GeoCountries.has_value());
  // Keys and scope are not part of the input and have to survive an update that resets everything
  // else.
  EXPECT_EQ(updated->SiteKey, t.SiteKey);
  EXPECT_EQ(updated->SigningSecret, t.SigningSecret);
  EXPECT_EQ(updated->OrmTenantID, t.OrmTenantID);

  TenantInput invalid = valid();
  invalid.GeoMode = "allow";
  auto refused = svc().Update(bg(), t.ID, invalid);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(orm::is(refused.error(), ErrGeoAllowEmpty));
  // The refused input carried the name "Shop", so reading "Renamed" proves that none of it was
  // written.
  EXPECT_EQ(svc().Get(bg(), t.ID)->Name, "Renamed");

  // The input itself is valid, which leaves the unknown ID as the only reason to refuse.
  auto unknown = svc().Update(bg(), orm::NewID(), valid());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(orm::is(unknown.error(), repositories::ErrNotFound));
}

TEST_P(TenantServiceTest, ActivationAndSecretRotation) {
  domain::Tenant t = create(valid());
  auto on = svc().SetActive(bg(), t.ID, true);
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_TRUE(svc().Get(bg(), t.ID)->Active);
  // Switching off again shows that the flag is really set from the argument and not just turned
  // on.
  ASSERT_TRUE(svc().SetActive(bg(), t.ID, false));
  EXPECT_FALSE(svc().Get(bg(), t.ID)->Active);

  auto rotated = svc().RotateSecret(bg(), t.ID);
  ASSERT_TRUE(rotated) << rotated.error().text();
  EXPECT_NE(rotated->SigningSecret, t.SigningSecret);
  EXPECT_EQ(rotated->SigningSecret.size(), 43u);
  // Rotation replaces the secret alone; the site key stays the same.
  EXPECT_EQ(rotated->SiteKey, t.SiteKey);
  EXPECT_EQ(repositories::TenantRepository(db()).FindByID(bg(), t.ID)->SigningSecret,
            rotated->SigningSecret);

  // Both calls use an ID that no tenant has. Their errors are read directly, so the loop counts on
  // both calls being refused.
  for (const auto& err : {svc().SetActive(bg(), orm::NewID(), true).error(),
                          svc().RotateSecret(bg(), orm::NewID()).error()})
    EXPECT_TRUE(orm::is(err, repositories::ErrNotFound)) << err.text();
}

// The scope may be archived only once the row is gone. In the other order, a refused delete would
// leave a tenant whose scope takes no new rows.
TEST_P(TenantServiceTest, DeleteArchivesTheScopeLast) {
  domain::Tenant busy = create(valid());
  // A queued mail refers to the tenant and blocks its deletion. The submission ID is made up and
  // Enqueue still accepts it.
  domain::OutboundMail m{
      .TenantID = busy.ID, .SubmissionID = orm::NewID(), .Recipient = "x@example.org"};
  ASSERT_TRUE(repositories::OutboundRepository(db()).Enqueue(bg(), m));
  auto refused = svc().Delete(bg(), busy.ID);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(orm::is(refused.error(), orm::ErrStillReferenced)) << refused.error().text();
  EXPECT_TRUE(scopeActive(busy.OrmTenantID));

  domain::Tenant idle = create(valid());
  ASSERT_TRUE(svc().Delete(bg(), idle.ID));
  EXPECT_FALSE(scopeActive(idle.OrmTenantID));
  auto gone = svc().Get(bg(), idle.ID);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(orm::is(gone.error(), repositories::ErrNotFound));

  // Deleting twice reports ErrNotFound instead of passing quietly.
  auto again = svc().Delete(bg(), idle.ID);
  ASSERT_FALSE(again);
  EXPECT_TRUE(orm::is(again.error(), repositories::ErrNotFound));
}

// TEST_P bodies run only for suites that are instantiated, so the fixture must be named here.
ORM_STORAGE_TESTS(TenantServiceTest);

}  // namespace
}  // namespace services
