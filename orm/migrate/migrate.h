#pragma once
// Migrate: brings a database to what the registered models and the declared schema version
// require. Called once at start-up, after registration and before any write.

#include <string>
#include <vector>

#include "orm/base/context.h"
#include "orm/base/error.h"

namespace orm {

class DB;
class Queryer;

inline const Error ErrModelsChanged{"orm: Modelle geändert ohne SchemaVersion-Erhöhung"};

struct MigrateOptions {
  std::string Mode;  // read by nothing
  int BatchSize = 0;
  int RowsPerSecond = 0;
};

Status Migrate(DB& db, const Context& ctx, std::vector<MigrateOptions> opts = {});

// The stored schema state.
struct SchemaState {
  int current = 0;
  int target = 0;
  std::string phase = "idle";
  std::string checksum;
};

Result<SchemaState> readSchemaState(DB& db, const Context& ctx);
Status writeSchemaState(DB& db, const Context& ctx, Queryer& q, int current, int target,
                        const std::string& phase, const std::string& checksum);
// Moves the state to a new phase and records the change.
Status setPhase(DB& db, const Context& ctx, SchemaState& st, const std::string& to);

}  // namespace orm
