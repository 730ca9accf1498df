/*
 * Applies the account rules in front of the user repository. Creating a user runs through name,
 * password length, text, free name and roles in that order, and the first broken rule decides the
 * error; hashing and writing come last. Changing roles and deleting load the user first, because
 * the protection of system users depends on the stored record. Repository errors are passed on
 * unchanged.
 */
#include "internal/services/user_service.h"

#include <algorithm>
#include <utility>

#include "internal/common/textutil.h"
#include "internal/domain/roles.h"
#include "internal/password/password.h"
#include "internal/services/text_input.h"
#include "internal/storage/repositories/errors.h"

namespace services {

namespace {

// Lengths are in bytes. For usernames that equals characters, as just ASCII is allowed; a password
// with umlauts reaches the minimum sooner.
constexpr std::size_t kMinUsername = 3;
constexpr std::size_t kMaxUsername = 32;
constexpr std::size_t kMinPassword = 10;

// Expects a name already trimmed and lower-cased; "Anna" fails here because capitals are outside
// the ranges.
bool validUsername(std::string_view name) {
  if (name.size() < kMinUsername || name.size() > kMaxUsername) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace

orm::Status UserService::validateRoles(const std::vector<std::string>& roles) {
  for (const auto& role : roles)
    if (!domain::ValidRole(role))
      return orm::fail(orm::wrapf(ErrUnknownRole, "{}: {}", ErrUnknownRole.text(), role));
  return {};
}

orm::Result<domain::User> UserService::CreateUser(const orm::Context& ctx,
                                                  std::string_view username, std::string_view email,
                                                  std::string_view password,
                                                  std::string_view firstName,
                                                  std::string_view lastName,
                                                  std::vector<std::string> roles) const {
  std::string name = common::ToLower(common::TrimSpace(username));
  if (!validUsername(name)) return orm::fail(ErrInvalidUsername);
  if (password.size() < kMinPassword) return orm::fail(ErrPasswordTooShort);
  // The username is not listed, since its own rule already limits it to ASCII, nor is the
  // password, of which only the hash is stored.
  if (auto st = CheckTexts({{"email", email}, {"first_name", firstName}, {"last_name", lastName}});
      !st)
    return orm::fail(st.error());
  // ErrNotFound is the good outcome here. Any other error must end the call, or a failed lookup
  // would pass for a free name.
  if (auto existing = users_.FindByUsername(ctx, name); existing)
    return orm::fail(ErrUsernameTaken);
  else if (!orm::is(existing.error(), repositories::ErrNotFound))
    return orm::fail(existing.error());
  if (auto st = validateRoles(roles); !st) return orm::fail(st.error());

  auto hash = password::Hash(password);
  if (!hash) return orm::fail(orm::wrap(hash.error(), "passwort hashen"));
  domain::User user{.Username = std::move(name),
                    .Email = std::string(email),
                    .PasswordHash = std::move(*hash),
                    .FirstName = std::string(firstName),
                    .LastName = std::string(lastName),
                    .IsSystem = false,
                    .Active = true,
                    .Roles = std::move(roles)};
  if (auto st = users_.Create(ctx, user); !st) return orm::fail(st.error());
  return user;
}

orm::Result<domain::User> UserService::UpdateUserRoles(const orm::Context& ctx, const orm::ID& id,
                                                       std::vector<std::string> roles) const {
  auto user = users_.FindByID(ctx, id);
  if (!user) return user;
  // Checked before the roles, so a system user is refused whatever list is sent.
  if (user->IsSystem) return orm::fail(ErrSystemUser);
  if (auto st = validateRoles(roles); !st) return orm::fail(st.error());
  user->Roles = std::move(roles);
  if (auto st = users_.Update(ctx, *user); !st) return orm::fail(st.error());
  return user;
}

orm::Status UserService::DeleteUser(const orm::Context& ctx, const orm::ID& id) const {
  auto user = users_.FindByID(ctx, id);
  if (!user) return orm::fail(user.error());
  // The name is checked too because the "admin" account need not carry the system flag.
  // UpdateUserRoles has no such check, so that account's roles can be changed.
  if (user->IsSystem || user->Username == "admin") return orm::fail(ErrSystemUser);
  return users_.Delete(ctx, id);
}

orm::Result<domain::User> UserService::GetUser(const orm::Context& ctx, const orm::ID& id) const {
  return users_.FindByID(ctx, id);
}

orm::Result<std::vector<domain::User>> UserService::ListUsers(const orm::Context& ctx) const {
  return users_.FindAll(ctx);
}

}  // namespace services
