#pragma once
// Brings the database up for the service: opens the handle with the service's options, registers
// the models and the submission events, migrates and starts the background worker.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orm/base/context.h"
#include "orm/sql/db.h"

namespace storage {

// The database holds sealed values (encrypted fields) that the configured key does not open:
// started anyway, every tenant's challenge and the admin lists would fail. Given as
// "encryption_key passt nicht zur datenbank: <table>.<column> lässt sich damit nicht
// entschlüsseln …".
inline const orm::Error ErrWrongKey{"encryption_key passt nicht zur datenbank"};
// The configuration has no encryption_key, but the database holds sealed values: a key made now
// could never open them.
inline const orm::Error ErrKeyMissing{
    "encryption_key fehlt, die datenbank enthält aber verschlüsselte werte: den bisherigen "
    "schlüssel in config.json eintragen (ein neu erzeugter könnte sie nicht öffnen)"};

// The handle on driver, migrated and with its worker running until ctx ends or the handle is
// closed. key is the 32-byte field-encryption key.
orm::Result<std::unique_ptr<orm::DB>> Open(const orm::Context& ctx,
                                           std::shared_ptr<const orm::Driver> driver,
                                           std::string key);

// Declares the schema version and registers the nine models in their fixed order.
void registerModels(orm::DB& db);

// Whether the database on driver holds any sealed value. Reads only; a database without the
// tables holds none.
orm::Result<bool> HoldsSealedValues(const orm::Context& ctx,
                                    std::shared_ptr<const orm::Driver> driver);

namespace detail {
using Registration = std::function<void(orm::DB&)>;
// Open with another registration in place of registerModels, and further open options after the
// service's own (tests and benchmarks).
orm::Result<std::unique_ptr<orm::DB>> openWith(const orm::Context& ctx,
                                               std::shared_ptr<const orm::Driver> driver,
                                               std::string key, const Registration& registration,
                                               std::vector<orm::Option> extra = {});
}  // namespace detail

}  // namespace storage
