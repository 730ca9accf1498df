#pragma once
// First-start seeding: the system user and the first administrator of an empty installation.

#include <iostream>

#include "internal/config/config.h"
#include "orm/base/context.h"
#include "orm/sql/db.h"

namespace storage {

// When no user exists, creates "system" (a random password nobody sees) and "admin" (the
// configured admin_initial_password, else a generated one) in one transaction, so a failure
// leaves no user and the next start tries again. Only a generated password is shown, once, as a
// banner on console. True when it seeded; false when users existed and nothing was done.
orm::Result<bool> Seed(const orm::Context& ctx, orm::DB& db, const config::Config& cfg,
                       std::ostream& console = std::cout);

}  // namespace storage
