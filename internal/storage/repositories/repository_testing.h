#pragma once
// Test support for the repositories: a database brought up exactly as the service does it, on
// SQLite and on PostgreSQL, with a manual clock, and small helpers for records and times.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "internal/domain/records.h"
#include "internal/storage/database.h"
#include "internal/storage/repositories/repositories.h"
#include "orm/base/clock.h"
#include "orm/crud/query.h"
#include "orm/sql/storage_testing.h"

namespace repositories::testsupport {

class RepositoryTest : public orm::testsupport::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    db_.reset();  // the service opens its own handle
    auto d = openAnother();
    ASSERT_TRUE(d) << d.error().text();
    db_ = std::move(*d);
  }

  // A further handle on the same database, as another process of the service would open it,
  // reading the same clock.
  orm::Result<std::unique_ptr<orm::DB>> openAnother() {
    return storage::detail::openWith(bg(), database().driver(), std::string(32, 'k'),
                                     storage::registerModels, {orm::WithClock(clock_)});
  }

  // Sets a record's creation time after the fact; Tessarin stamps it from its own clock on
  // insert, which the background worker reads too.
  template <class T>
  void backdate(const orm::ID& id, const orm::Time& createdAt) {
    auto n = orm::Query<T>(db(), bg())
                 .Where(orm::Eq("ID", id))
                 .UpdateSet({orm::Set("CreatedAt", createdAt)});
    ASSERT_TRUE(n) << n.error().text();
    ASSERT_EQ(*n, 1);
  }

  // What the repositories and the services over them read as "now": it stands still until a
  // test sets or advances it.
  orm::ManualClock clock_;

  domain::Tenant tenant(std::string name, std::optional<orm::ID> route = std::nullopt) {
    domain::Tenant t{.Name = name,
                     .OrmTenantID = orm::NewID(),
                     .SiteKey = "site-" + name,
                     .SigningSecret = "secret-" + name,
                     .Recipient = name + "@example.org",
                     .RouteID = route,
                     .Active = true};
    auto st = TenantRepository(db()).Create(bg(), t);
    EXPECT_TRUE(st) << st.error().text();
    return t;
  }

  domain::SmtpRoute route(std::string name, bool shared = false) {
    domain::SmtpRoute r{.Name = name,
                        .Host = "smtp.example.org",
                        .Port = 587,
                        .Password = "pw-" + name,
                        .FromAddress = "noreply@example.org",
                        .Shared = shared};
    auto st = SmtpRouteRepository(db()).Create(bg(), r);
    EXPECT_TRUE(st) << st.error().text();
    return r;
  }

  domain::User user(std::string name) {
    domain::User u{.Username = name, .PasswordHash = "hash", .Active = true, .Roles = {"admin"}};
    auto st = UserRepository(db()).Create(bg(), u);
    EXPECT_TRUE(st) << st.error().text();
    return u;
  }
};

// A whole-second instant: stored times compare as text, where a fraction would sort before the
// same second without one.
inline orm::Time at(std::string_view rfc3339) {
  auto t = orm::parseTime(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : orm::Time{};
}

// Sets the process's time zone (a POSIX TZ text) until destroyed.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (previous_)
      ::setenv("TZ", previous_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace repositories::testsupport
