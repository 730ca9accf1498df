#pragma once
// Test support for the account services (users, logins, API keys): the repository fixture on
// SQLite and PostgreSQL, plus users with cheap password hashes so that logins in tests do not pay
// 64 MiB per check.

#include <argon2.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/storage/repositories/repository_testing.h"

namespace services::testsupport {

// An Argon2id hash with minimal parameters; checks read them from the text.
inline std::string cheapHash(std::string_view password) {
  const std::string salt = "0123456789abcdef";
  char out[256];
  const int rc = argon2id_hash_encoded(1, 8, 1, password.data(), password.size(), salt.data(),
                                       salt.size(), 32, out, sizeof out);
  EXPECT_EQ(rc, ARGON2_OK);
  return out;
}

class AccountServiceTest : public repositories::testsupport::RepositoryTest {
 protected:
  repositories::UserRepository users() { return repositories::UserRepository(db()); }
  repositories::APIKeyRepository keys() { return repositories::APIKeyRepository(db()); }

  struct NewUser {
    std::string name;
    std::string password = "password-123";
    bool active = true;
    bool system = false;
    std::vector<std::string> roles = {"admin"};
  };
  domain::User addUser(const NewUser& u) {
    domain::User rec{.Username = u.name,
                     .Email = u.name + "@example.org",
                     .PasswordHash = cheapHash(u.password),
                     .IsSystem = u.system,
                     .Active = u.active,
                     .Roles = u.roles};
    auto st = users().Create(bg(), rec);
    EXPECT_TRUE(st) << st.error().text();
    return rec;
  }
  domain::User stored(const orm::ID& id) {
    auto u = users().FindByID(bg(), id);
    EXPECT_TRUE(u) << u.error().text();
    return u ? *u : domain::User{};
  }
};

}  // namespace services::testsupport
