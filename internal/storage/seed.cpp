/*
 * Fills an empty user table with two accounts. Seed stops early when any user exists; otherwise it
 * hashes both passwords, inserts both users in one transaction, and only after the commit prints a
 * generated admin password. Each step that can fail returns before the banner, so a password on
 * the console belongs to an account that is stored.
 */
#include "internal/storage/seed.h"

#include <fmt/format.h>

#include <string>

#include "internal/common/common.h"
#include "internal/domain/records.h"
#include "internal/locale/locale.h"
#include "internal/password/password.h"
#include "orm/crud/repo.h"

namespace storage {

namespace {

constexpr std::size_t kSystemPasswordBytes = 32;
// 12 random bytes come out as 16 characters to type, at 6 bits each.
constexpr std::size_t kAdminPasswordBytes = 12;
constexpr std::string_view kRule = "========================================================";

void printBanner(std::ostream& out, std::string_view password) {
  const bool de = locale::German();
  std::string text = fmt::format("\n{}\n", kRule);
  text += de ? "  Erstes Seeding: Admin-Zugang angelegt\n"
             : "  Initial seeding: admin account created\n";
  // The format string is chosen at run time, so fmt cannot check it while compiling and wants it
  // marked with fmt::runtime.
  text += fmt::format(fmt::runtime(de ? "  Benutzer: {}\n" : "  Username: {}\n"), "admin");
  text += fmt::format(fmt::runtime(de ? "  Passwort: {}\n" : "  Password: {}\n"), password);
  text += de ? "  (Bitte notieren -- wird nicht erneut angezeigt.)\n"
             : "  (Write it down -- it will not be shown again.)\n";
  text += fmt::format("{}\n\n", kRule);
  // Flushed at once, because the password is shown this one time and must not be left in a buffer.
  out << text << std::flush;
}

}  // namespace

orm::Result<bool> Seed(const orm::Context& ctx, orm::DB& db, const config::Config& cfg,
                       std::ostream& console) {
  auto count = orm::Repo<domain::User>(db).Query(ctx).Count();
  if (!count) return orm::fail(count.error());
  // Any user counts, not just an administrator. A configured password therefore has no effect once
  // the table has a row.
  if (*count > 0) return false;

  // The plain password is a temporary that ends with this statement; only its hash is kept.
  auto systemHash = password::Hash(common::RandomSecret(kSystemPasswordBytes));
  if (!systemHash) return orm::fail(systemHash.error());
  const bool generated = cfg.AdminInitialPassword.empty();
  const std::string adminPassword =
      generated ? common::RandomSecret(kAdminPasswordBytes) : cfg.AdminInitialPassword;
  // Both hashes are made before the transaction opens, so a failure here has nothing to roll back
  // and the transaction covers just the two inserts.
  auto adminHash = password::Hash(adminPassword);
  if (!adminHash) return orm::fail(adminHash.error());

  domain::User system{.Username = "system",
                      .Email = "system@localhost",
                      .PasswordHash = std::move(*systemHash),
                      .FirstName = "System",
                      .IsSystem = true,
                      .Active = true,
                      .Roles = {"system"}};
  domain::User admin{.Username = "admin",
                     .Email = "admin@localhost",
                     .PasswordHash = std::move(*adminHash),
                     .FirstName = "Administrator",
                     .IsSystem = false,
                     .Active = true,
                     .Roles = {"admin"}};
  // Both or neither: an installation with the system user alone would never be seeded again and
  // would have no login.
  auto st = db.Tx(ctx, [&](orm::Tx& tx) -> orm::Status {
    // Bound to tx, not db; otherwise the inserts would not be undone together.
    auto users = orm::Repo<domain::User>(tx);
    // The returned error rolls the transaction back, and its prefix tells which of the two inserts
    // failed.
    if (auto st = users.Insert(ctx, system); !st)
      return orm::fail(orm::wrap(st.error(), "system-user"));
    if (auto st = users.Insert(ctx, admin); !st)
      return orm::fail(orm::wrap(st.error(), "admin-user"));
    return {};
  });
  if (!st) return orm::fail(st.error());
  // A configured password is not printed, as whoever set it knows it already.
  if (generated) printBanner(console, adminPassword);
  return true;
}

}  // namespace storage
