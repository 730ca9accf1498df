/*
 * Runs Seed on a real database and checks both of its results: the rows in the user table and the
 * text on the console stream. The fixture opens the handle through the storage's own Open and
 * fixes the locale, because the banner's language depends on it. Passwords are checked against the
 * stored hashes, with the generated one cut out of the banner by bannerPassword. Further tests
 * cover both languages, a table that already has a user, and inserts that a trigger refuses.
 */
#include "internal/storage/seed.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/domain/records.h"
#include "internal/locale/locale_testing.h"
#include "internal/password/password.h"
#include "internal/storage/database.h"
#include "orm/crud/query.h"
#include "orm/crud/repo.h"
#include "orm/sql/storage_testing.h"

namespace storage {
namespace {

using locale::testsupport::LocaleEnv;
using orm::testsupport::StorageTest;

// The test's own copy of the banner's rule, 56 characters wide; a change of the width in the
// seeding code has to be repeated here.
const std::string kRule(56, '=');

class SeedTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so it has to be
    // asked for here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    db_.reset();  // storage opens its own handle
    auto d = Open(bg(), database().driver(), std::string(32, 'k'));
    ASSERT_TRUE(d) << d.error().text();
    db_ = std::move(*d);
    // Neither German nor the machine's own setting: tests that do not choose a locale get the
    // English banner and can look for the label "Password".
    env_.set(std::nullopt, std::nullopt, "C");
  }

  // Sorted by name, so after seeding admin is at index 0 and system at index 1; the tests rely on
  // that.
  std::vector<domain::User> users() {
    auto all = orm::Repo<domain::User>(db()).Query(bg()).OrderBy("Username", orm::Dir::Asc).All();
    // Not an ASSERT, which can only be used in functions that return void. Hence the empty list as
    // a fallback below.
    EXPECT_TRUE(all) << all.error().text();
    return all ? *all : std::vector<domain::User>{};
  }
  // False for a wrong password and also when the check itself fails; the latter is reported here,
  // so a test that expects false cannot pass because of it.
  bool passwordOf(const domain::User& u, std::string_view password) {
    auto ok = password::Check(bg(), password, u.PasswordHash);
    EXPECT_TRUE(ok) << ok.error().text();
    return ok && *ok;
  }

  LocaleEnv env_;
};

// The password that a banner shows, or empty when out is no banner.
std::string bannerPassword(const std::string& out, std::string_view label) {
  // With the label "Password" and the line "  Password: abc", the marker ends right before the a,
  // and the result is "abc".
  const std::string marker = "  " + std::string(label) + ": ";
  const auto at = out.find(marker);
  if (at == std::string::npos) return "";
  const auto start = at + marker.size();
  return out.substr(start, out.find('\n', start) - start);
}

TEST_P(SeedTest, FirstStartCreatesBothUsersOnce) {
  std::ostringstream out;
  auto seeded = Seed(bg(), db(), config::Config{}, out);
  ASSERT_TRUE(seeded);
  EXPECT_TRUE(*seeded);
  const auto all = users();
  ASSERT_EQ(all.size(), 2u);
  const domain::User& admin = all[0];
  const domain::User& system = all[1];

  EXPECT_EQ(system.Username, "system");
  EXPECT_EQ(system.FirstName, "System");
  EXPECT_EQ(system.LastName, "");
  EXPECT_TRUE(system.IsSystem);
  EXPECT_TRUE(system.Active);
  EXPECT_EQ(system.Roles, std::vector<std::string>{"system"});
  EXPECT_FALSE(system.Email.empty());

  EXPECT_EQ(admin.Username, "admin");
  EXPECT_EQ(admin.FirstName, "Administrator");
  EXPECT_FALSE(admin.IsSystem);
  EXPECT_TRUE(admin.Active);
  EXPECT_EQ(admin.Roles, std::vector<std::string>{"admin"});
  EXPECT_NE(admin.Email, system.Email);

  const std::string password = bannerPassword(out.str(), "Password");
  // 12 random bytes are 96 bits, which makes 16 characters of 6 bits each.
  ASSERT_EQ(password.size(), 16u) << out.str();
  // The 64 characters of URL-safe Base64, without padding.
  EXPECT_EQ(password.find_first_not_of(
                "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_"),
            std::string::npos);
  EXPECT_TRUE(passwordOf(admin, password));
  // The system user must have a password of its own, not the one on the banner.
  EXPECT_FALSE(passwordOf(system, password));
  // The stored value must not contain the password as plain text.
  EXPECT_EQ(admin.PasswordHash.find(password), std::string::npos);

  // A later start seeds nothing, a configured password included, and says so to its caller.
  std::ostringstream again;
  config::Config late;
  late.AdminInitialPassword = "set-after-the-first-start";
  seeded = Seed(bg(), db(), late, again);
  ASSERT_TRUE(seeded);
  EXPECT_FALSE(*seeded);
  EXPECT_EQ(again.str(), "");
  // Still the admin of the first start: the password configured later did not replace the stored
  // one.
  EXPECT_FALSE(passwordOf(users()[0], "set-after-the-first-start"));
  EXPECT_EQ(users().size(), 2u);
}

TEST_P(SeedTest, ConfiguredPasswordIsTakenAsItIsWithoutBanner) {
  config::Config cfg;
  cfg.AdminInitialPassword = " short ";  // no password rules here
  std::ostringstream out;
  ASSERT_TRUE(Seed(bg(), db(), cfg, out));
  EXPECT_EQ(out.str(), "");
  const auto all = users();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(passwordOf(all[0], " short "));
  // The spaces belong to the password. If they were trimmed on the way, this shorter form would
  // match.
  EXPECT_FALSE(passwordOf(all[0], "short"));
}

// Compares the whole banner, blank lines and rules included, so any change of its wording has to
// be made here as well.
TEST_P(SeedTest, BannerInTheLocalesLanguage) {
  struct Case {
    std::optional<std::string> lcAll, lang;
    std::vector<std::string> lines;  // with the password as {}
  };
  const Case cases[] = {
      {"de_DE.UTF-8",
       std::nullopt,
       {"  Erstes Seeding: Admin-Zugang angelegt", "  Benutzer: admin", "  Passwort: {}",
        "  (Bitte notieren -- wird nicht erneut angezeigt.)"}},
      {std::nullopt,
       "en_US.UTF-8",
       {"  Initial seeding: admin account created", "  Username: admin", "  Password: {}",
        "  (Write it down -- it will not be shown again.)"}},
  };
  for (const auto& c : cases) {
    // Seed does nothing while a user exists, so the users of the previous round have to go first.
    ASSERT_TRUE(orm::Repo<domain::User>(db()).Query(bg()).Delete());  // empty again
    // The German case sets the first value and leaves the last one unset, the English case the
    // other way round, so both ways to choose the language are used.
    env_.set(c.lcAll, std::nullopt, c.lang);
    std::ostringstream out;
    ASSERT_TRUE(Seed(bg(), db(), config::Config{}, out));
    // lcAll is set in the German case alone, so it also tells which label to look for.
    const std::string password = bannerPassword(out.str(), c.lcAll ? "Passwort" : "Password");
    ASSERT_EQ(password.size(), 16u) << out.str();
    std::string want = "\n" + kRule + "\n";
    // Only the password line has a {}; the others pass through format unchanged.
    for (const auto& line : c.lines) want += fmt::format(fmt::runtime(line), password) + "\n";
    want += kRule + "\n\n";
    EXPECT_EQ(out.str(), want);
  }
}

// The existing user is neither system nor admin, which shows that any row stops the seeding.
TEST_P(SeedTest, ExistingUserMeansNoSeeding) {
  domain::User someone{.Username = "someone", .PasswordHash = "x", .Active = true};
  ASSERT_TRUE(orm::Repo<domain::User>(db()).Insert(bg(), someone));
  std::ostringstream out;
  // Checks only that the call succeeded, which it also does when nothing is seeded. That nothing
  // happened is seen from the empty output and the single user.
  ASSERT_TRUE(Seed(bg(), db(), config::Config{}, out));
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(users().size(), 1u);
}

// Either user's insert fails: its error names which, neither user stays, and the next start
// seeds both.
TEST_P(SeedTest, FailedInsertLeavesNoUser) {
  // Each case names the user whose insert is refused and the prefix that its error must carry.
  struct Case {
    std::string username, prefix;
  } cases[] = {{"system", "system-user: "}, {"admin", "admin-user: "}};
  for (const auto& c : cases) {
    ASSERT_TRUE(orm::Repo<domain::User>(db()).Query(bg()).Delete());  // empty again
    // A trigger makes the database itself refuse one name. SQLite can raise the error inside the
    // trigger, while PostgreSQL needs a function for it. That function outlives the dropped
    // trigger, hence OR REPLACE for the second round.
    const std::vector<std::string> refuse =
        onSQLite()
            ? std::vector<std::string>{fmt::format(R"(CREATE TRIGGER refuse BEFORE INSERT ON "user"
               WHEN NEW."username" = '{}' BEGIN SELECT RAISE(ABORT, 'refused'); END)",
                                                   c.username)}
            : std::vector<std::string>{
                  R"(CREATE OR REPLACE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$
                   BEGIN RAISE EXCEPTION 'refused'; END $$)",
                  fmt::format(R"(CREATE TRIGGER refuse BEFORE INSERT ON "user" FOR EACH ROW
                   WHEN (NEW."username" = '{}') EXECUTE FUNCTION refuse())",
                              c.username)};
    for (const auto& sql : refuse) ASSERT_TRUE(db().q().exec(bg(), sql, {})) << sql;

    std::ostringstream out;
    auto st = Seed(bg(), db(), config::Config{}, out);
    ASSERT_FALSE(st) << c.username;
    // rfind with position 0 can match only at the start, so this asks whether the text begins with
    // the prefix.
    EXPECT_EQ(st.error().text().rfind(c.prefix, 0), 0u) << st.error().text();
    EXPECT_NE(st.error().text().find("refused"), std::string::npos) << st.error().text();
    EXPECT_EQ(out.str(), "") << c.username << ": no banner for a password that was not stored";
    // In the admin case the system user had already been inserted when the error came, so an empty
    // table proves the rollback.
    EXPECT_TRUE(users().empty()) << c.username;

    // PostgreSQL wants the table named when a trigger is dropped; SQLite's syntax has no such
    // part.
    ASSERT_TRUE(db().q().exec(
        bg(), R"(DROP TRIGGER refuse)" + std::string(onSQLite() ? "" : R"( ON "user")"), {}));
    // With the trigger gone, the same call succeeds: the failed attempt left nothing behind that
    // would count as seeded.
    ASSERT_TRUE(Seed(bg(), db(), config::Config{}, out)) << c.username;
    EXPECT_EQ(users().size(), 2u) << c.username;
  }
}

ORM_STORAGE_TESTS(SeedTest);

}  // namespace
}  // namespace storage
