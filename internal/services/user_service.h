#pragma once
// Administrator accounts: creation with the rules for names and passwords, roles, deletion.

#include <string>
#include <string_view>
#include <vector>

#include "internal/common/common.h"
#include "internal/domain/records.h"
#include "internal/storage/repositories/user_repository.h"

namespace services {

inline const orm::Error ErrInvalidUsername{
    "benutzername muss 3-32 Zeichen lang sein (a-z, 0-9, _, -)"};
inline const orm::Error ErrPasswordTooShort{"passwort muss mindestens 10 Zeichen lang sein"};
inline const orm::Error ErrUsernameTaken{"benutzername ist bereits vergeben"};
// Always given wrapped with the role's name: "unbekannte Rolle: <name>".
inline const orm::Error ErrUnknownRole{"unbekannte Rolle"};
inline const orm::Error ErrSystemUser{
    "system-benutzer können nicht verändert oder gelöscht werden"};

class UserService {
 public:
  explicit UserService(repositories::UserRepository users) : users_(users) {}

  // The name is trimmed and lower-cased before its rules apply; e-mail and names are kept as
  // given. Every rule is checked before anything is written.
  orm::Result<domain::User> CreateUser(const orm::Context& ctx, std::string_view username,
                                       std::string_view email, std::string_view password,
                                       std::string_view firstName, std::string_view lastName,
                                       std::vector<std::string> roles) const;
  // Replaces the role list; system users are refused.
  orm::Result<domain::User> UpdateUserRoles(const orm::Context& ctx, const orm::ID& id,
                                            std::vector<std::string> roles) const;
  // System users and the user named "admin" are refused; so is (by the database) a user who owns
  // an API key.
  orm::Status DeleteUser(const orm::Context& ctx, const orm::ID& id) const;
  orm::Result<domain::User> GetUser(const orm::Context& ctx, const orm::ID& id) const;
  // Oldest first.
  orm::Result<std::vector<domain::User>> ListUsers(const orm::Context& ctx) const;

 private:
  static orm::Status validateRoles(const std::vector<std::string>& roles);

  repositories::UserRepository users_;
};

}  // namespace services
