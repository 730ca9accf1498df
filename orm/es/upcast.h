#pragma once
// Decoding stored payloads, and the upcasters that lift a payload from one version of an event
// to the next. The service registers no upcaster; they exist for events whose payload changes
// shape:
//
//   orm::Upcast<NoteV1, NoteV2>(db, "story.noted", 1, [](const NoteV1& in) -> orm::Result<NoteV2> {
//     return NoteV2{in.Text, "de"};
//   });

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "orm/base/error.h"
#include "orm/model/record.h"
#include "orm/model/registry.h"
#include "orm/model/upcaster.h"

namespace orm {

class DB;

// Registers the step of `event` from version `from`, replacing an earlier one. Before Migrate.
void addUpcaster(DB& db, std::string event, int64_t from, Upcaster step);

template <class In, class Out>
void Upcast(DB& db, std::string event, int64_t from, std::function<Result<Out>(const In&)> fn) {
  static_assert(OrmRecord<In> && OrmRecord<Out>, "payloads must declare ORM_FIELDS");
  Upcaster step{&In::ormRecord(), &Out::ormRecord(),
                [fn = std::move(fn)](const void* in) -> Result<std::shared_ptr<const void>> {
                  auto out = fn(*static_cast<const In*>(in));
                  if (!out) return fail(out.error());
                  return std::make_shared<const Out>(std::move(*out));
                }};
  addUpcaster(db, std::move(event), from, std::move(step));
}

struct DecodedPayload {
  std::shared_ptr<const void> value;  // an owned record of `type`
  // The record type of value: the declared payload type whenever validateUpcasters passed.
  const RecordInfo* type = nullptr;
  const CompiledEvent* decl = nullptr;
};

// Decodes stored payload JSON of full type name `type` into the declared payload record of
// model m, through the upcasters when it was stored in an older version.
Result<DecodedPayload> decodePayload(const DB& db, const Model& m, std::string_view type,
                                     std::string_view data);

// Checks that every stored version of a declared event can be lifted to the declared one.
Status validateUpcasters(const DB& db);

}  // namespace orm
