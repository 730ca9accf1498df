/*
 * Creates, changes, deletes and reads user accounts on top of the user repository. Input is
 * checked before anything is written, and the first failure is returned to the caller as an error
 * result. Changes to an existing account load the record first, because its system flag decides
 * whether they are allowed. Nothing is cached here, so each call reads through the repository with
 * the caller's context.
 */
#include "internal/core/services/user_service.h"

#include <algorithm>
#include <utility>

#include "internal/common/textutil.h"
#include "internal/core/domain/roles.h"
#include "internal/core/services/text_input.h"
#include "internal/storage/repositories/errors.h"

namespace services {

namespace {

constexpr std::size_t kMinUsername = 3;
constexpr std::size_t kMaxUsername = 32;
// Counted in bytes, so a UTF-8 "ü" counts as two towards the ten.
constexpr std::size_t kMinPassword = 10;

// Expects a name already trimmed and lowercased: " Bob_1 " arrives as "bob_1" and passes with 5
// bytes, while "al" is too short. Bytes of non-ASCII letters match no range and are refused.
bool validUsername(std::string_view name) {
  if (name.size() < kMinUsername || name.size() > kMaxUsername) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace

// Stops at the first unknown role and names it in the error. An empty list passes.
common::Status UserService::validateRoles(const std::vector<std::string>& roles) {
  for (const auto& role : roles)
    if (!domain::ValidRole(role))
      return common::fail(common::wrapf(ErrUnknownRole, "{}: {}", ErrUnknownRole.text(), role));
  return {};
}

common::Result<domain::User> UserService::CreateUser(
    const common::Context& ctx, std::string_view username, std::string_view email,
    std::string_view password, std::string_view firstName, std::string_view lastName,
    std::vector<std::string> roles) const {
  std::string name = common::ToLower(common::TrimSpace(username));
  if (!validUsername(name)) return common::fail(ErrInvalidUsername);
  if (password.size() < kMinPassword) return common::fail(ErrPasswordTooShort);
  if (auto st = CheckTexts({{"email", email}, {"first_name", firstName}, {"last_name", lastName}});
      !st)
    return common::fail(st.error());
  // Here a successful lookup is the failure. Only ErrNotFound lets creation go on; other
  // repository errors are passed up rather than read as a free name.
  if (auto existing = users_.FindByUsername(ctx, name); existing)
    return common::fail(ErrUsernameTaken);
  else if (!common::is(existing.error(), repositories::ErrNotFound))
    return common::fail(existing.error());
  if (auto st = validateRoles(roles); !st) return common::fail(st.error());

  // Hashing comes after the checks because each run takes 64 MiB and may wait for a slot.
  auto hash = HashPassword(password);
  if (!hash) return common::fail(common::wrap(hash.error(), "passwort hashen"));
  domain::User user{.Username = std::move(name),
                    .Email = std::string(email),
                    .PasswordHash = std::move(*hash),
                    .FirstName = std::string(firstName),
                    .LastName = std::string(lastName),
                    .IsSystem = false,
                    .Active = true,
                    .Roles = std::move(roles)};
  if (auto st = users_.Create(ctx, user); !st) return common::fail(st.error());
  return user;
}

common::Result<domain::User> UserService::UpdateUserRoles(const common::Context& ctx,
                                                          const orm::ID& id,
                                                          std::vector<std::string> roles) const {
  auto user = users_.FindByID(ctx, id);
  if (!user) return user;
  if (user->IsSystem) return common::fail(ErrSystemUser);
  if (auto st = validateRoles(roles); !st) return common::fail(st.error());
  // Replaces the whole list, so roles absent from the argument are lost.
  user->Roles = std::move(roles);
  if (auto st = users_.Update(ctx, *user); !st) return common::fail(st.error());
  return user;
}

common::Status UserService::DeleteUser(const common::Context& ctx, const orm::ID& id) const {
  auto user = users_.FindByID(ctx, id);
  if (!user) return common::fail(user.error());
  // The name "admin" is protected from deletion even when the record lacks the system flag.
  if (user->IsSystem || user->Username == "admin") return common::fail(ErrSystemUser);
  return users_.Delete(ctx, id);
}

common::Result<domain::User> UserService::GetUser(const common::Context& ctx,
                                                  const orm::ID& id) const {
  return users_.FindByID(ctx, id);
}

common::Result<std::vector<domain::User>> UserService::ListUsers(const common::Context& ctx) const {
  return users_.FindAll(ctx);
}

}  // namespace services
