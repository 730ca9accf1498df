#pragma once
// After registration: reference checks, the prepared SQL of every model, the dependency order
// of the tables and the checksum of all model declarations.

#include <string>
#include <vector>

#include "orm/base/error.h"
#include "orm/model/registry.h"

namespace orm {

// Reports the registration errors, wires the references and prepares every model's statements.
Status resolve(Registry& reg);
// Prepares one model's statements (references must be resolved).
void buildSQL(Model& m);
// The column list of a model's SELECTs.
std::string selectList(const Model& m);
// The models so that each comes after the models it references.
Result<std::vector<Model*>> sortedByDeps(const Registry& reg);
// SHA-256 (lower-case hex) over one line per model, the lines sorted by byte order.
std::string checksum(const Registry& reg);
// One new error whose text is all texts joined by "; ".
Error joinErrs(const std::vector<Error>& errs);

}  // namespace orm
