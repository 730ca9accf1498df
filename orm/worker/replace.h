#pragma once
// Replace steps and batch scripts of a schema upgrade. A replace step moves the rows of an old
// record type's table into the table of a new, registered CRUD model through a function of the
// program; a batch script is named work of its own. Both are declared for the schema version
// whose upgrade runs them:
//
//   orm::ReplaceModel<ContactV1, Contact>(db, 2, [](const orm::Context&, const ContactV1& o)
//       -> orm::Result<Contact> { return Contact{.ID = o.ID, .Name = o.First + " " + o.Last}; });
//   orm::BatchScript(db, 2, "fill-counters", [](const orm::Context& ctx, orm::Batch& b) { ... });
//
// What both steps share with the dual-write drain lives here: compiling a replace, reading old
// rows, and transforming one old row into an upsert of the new table.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orm/base/context.h"
#include "orm/base/error.h"
#include "orm/crud/scan.h"
#include "orm/model/registry.h"
#include "orm/sql/db.h"
#include "orm/worker/worker_state.h"

namespace orm {

// One step of an upgrade: a replace or a batch script.
struct MigrationStep {
  virtual ~MigrationStep() = default;
};

// Transforms an old record (of the step's old type) into a new record (of its new type).
using ReplaceFn = std::function<Result<RecordPtr>(const Context&, const void* old)>;

struct ReplaceStep final : MigrationStep {
  const RecordInfo* oldType = nullptr;  // not looked up among the registered models
  std::type_index newType = typeid(void);
  std::string newTypeName;
  ReplaceFn fwd;
};

// What a batch script receives: the database, the version whose upgrade runs it and its step
// name, under which its own progress is kept.
class Batch {
 public:
  Batch(DB& db, int version, std::string step) : d(db), version(version), step(std::move(step)) {}

  // The last key the script stored with Checkpoint, empty before the first.
  Result<std::string> Checkpoint(const Context& ctx) const;
  // Stores the script's progress; it survives the marking of the script as done.
  Status Checkpoint(const Context& ctx, int64_t rowsDone, std::string_view lastKey) const;

  DB& d;
  const int version;
  const std::string step;
};

using BatchFn = std::function<Status(const Context&, Batch&)>;

struct BatchScriptStep final : MigrationStep {
  std::string name;
  BatchFn fn;
};

// Declares that the upgrade to `version` replaces Old's table by New's through fwd. Old's table
// is Old's name without a trailing "V" and version number ("ContactV1" reads "contact").
template <class Old, class New>
void ReplaceModel(DB& db, int version,
                  std::function<Result<RecordOf<New>>(const Context&, const Old&)> fwd) {
  static_assert(OrmRecord<Old> && OrmRecord<New>, "both types must declare ORM_FIELDS");
  auto step = std::make_shared<ReplaceStep>();
  step->oldType = &Old::ormRecord();
  step->newType = typeid(New);
  step->newTypeName = New::ormRecord().name;
  step->fwd = [fwd = std::move(fwd)](const Context& ctx, const void* old) -> Result<RecordPtr> {
    auto made = fwd(ctx, *static_cast<const Old*>(old));
    if (!made) return fail(made.error());
    const RecordDeleter del{New::ormRecord().destroy};
    if constexpr (std::is_base_of_v<Aggregate, New>) {
      if (!*made) return failf("orm: Transformation ohne Ergebnis");
      return RecordPtr(made->release(), del);
    } else {
      return RecordPtr(new New(std::move(*made)), del);
    }
  };
  workerState(db).migrations[version].push_back(std::move(step));
}

// Declares a named batch script for the upgrade to `version`.
void BatchScript(DB& db, int version, std::string name, BatchFn fn);

// A replace step checked against the registry, with its statements prepared.
struct CompiledReplace {
  std::shared_ptr<const ReplaceStep> step;
  std::shared_ptr<Registry> scratch;  // owns oldM
  const Model* oldM = nullptr;
  const Model* newM = nullptr;
  std::string name;       // "replace:<Old>-><New>"
  std::string selectOld;  // "SELECT <columns> FROM <old table>"
  std::string upsertNew;
  std::string deleteNew;
};

// The replaces of the running upgrade, by old table name.
struct ActiveReplaces {
  std::map<std::string, std::shared_ptr<const CompiledReplace>, std::less<>> byTable;
};

// The table of an old record type: its name without a trailing "V" and digits, in snake case.
std::string oldTableName(std::string_view typeName);

Result<std::shared_ptr<const CompiledReplace>> compileReplace(
    const Registry& reg, std::shared_ptr<const ReplaceStep> step);

struct OldRow {
  RecordPtr ptr;
  std::string pk;
  std::string tenant;
  std::string geo;
};

// Old rows in primary-key order: "<select> <cond> ORDER BY pk LIMIT n<suffix>"; suffix may lock
// the rows (the dialect's forUpdate).
Result<std::vector<OldRow>> queryOldRows(DB& db, const Context& ctx, Queryer& q,
                                         const CompiledReplace& r, std::string_view cond, int limit,
                                         const Args& args, std::string_view suffix = {});

// Transforms one old record and upserts the result into the new table through q.
Status transformAndUpsert(DB& db, const Context& ctx, Queryer& q, const CompiledReplace& r,
                          const void* old, const std::string& oldKey, const std::string& tenant,
                          const std::string& geo);

// Carries one queued change of the old table over to the new one.
Status applyQueued(DB& db, const Context& ctx, const CompiledReplace& r, const std::string& pk,
                   std::string_view op);

// The stored progress of one step of an upgrade.
struct Progress {
  std::string lastKey;
  int64_t rowsDone = 0;
  std::string state;
};

Result<Progress> readProgress(DB& db, const Context& ctx, Queryer& q, int version,
                              std::string_view step);
Status writeProgress(DB& db, const Context& ctx, Queryer& q, int version, std::string_view step,
                     int64_t rowsDone, std::string_view lastKey, std::string_view state);

}  // namespace orm
