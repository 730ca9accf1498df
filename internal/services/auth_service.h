#pragma once
// Password logins and the HS256 bearer tokens that follow them.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/common/common.h"
#include "internal/domain/records.h"
#include "internal/storage/repositories/user_repository.h"

namespace services {

inline const orm::Error ErrInvalidCredentials{"ungültiger Benutzername oder ungültiges Passwort"};
inline const orm::Error ErrUserDisabled{"benutzer ist deaktiviert"};
inline const orm::Error ErrInvalidToken{"ungültiges oder abgelaufenes Token"};

// The payload of a bearer token; times are whole Unix seconds.
struct Claims {
  std::string Username;
  std::string Issuer;
  std::string Subject;  // the user's ID text
  int64_t ExpiresAt = 0;
  int64_t IssuedAt = 0;
};

struct LoginResult {
  std::string Token;
  domain::User User;
};

class AuthService {
 public:
  // jwtSecret is taken byte for byte; tokens live tokenTTL.
  // Also makes the timing equaliser's hash once per process; a failure there throws.
  AuthService(repositories::UserRepository users, std::string jwtSecret, orm::Duration tokenTTL);

  // Logs in with the exact user name. An unknown name, a system user and a wrong password all
  // give ErrInvalidCredentials; a deactivated user with the right password ErrUserDisabled.
  orm::Result<LoginResult> Login(const orm::Context& ctx, std::string_view username,
                                 std::string_view password) const;
  // The active user of a bearer token; ErrInvalidToken for any token that does not hold up,
  // ErrUserDisabled for a deactivated user.
  orm::Result<domain::User> ValidateToken(const orm::Context& ctx, std::string_view token) const;

 private:
  std::string issueToken(const domain::User& user) const;

  repositories::UserRepository users_;
  std::string jwtSecret_;
  orm::Duration tokenTTL_;
};

namespace detail {
// The compact HS256 token of claims (keys in the order username, iss, sub, exp, iat).
std::string signToken(const Claims& claims, std::string_view secret);
// Checks form, algorithm (HS256 only), signature and the time claims against now.
orm::Result<Claims> parseToken(std::string_view token, std::string_view secret,
                               const orm::Time& now);
}  // namespace detail

}  // namespace services
