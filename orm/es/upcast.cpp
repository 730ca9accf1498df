/*
 * Decodes stored event payloads and lifts older versions step by step to the version the model
 * declares. Upcasters live in the handle's event-store state, keyed by event name and the version
 * they start from, each leading to the next version. decodePayload splits the type name, decodes
 * the JSON into the record type of the stored version and runs the remaining steps.
 * validateUpcasters walks the same chains for the names in the dictionary without touching a
 * payload, so gaps and mismatched types show up before events are read. Both rely on the prefix
 * set by bootstrapEventTypes.
 */
#include "orm/es/upcast.h"

#include "orm/base/text.h"
#include "orm/es/eventtypes.h"
#include "orm/es/state.h"
#include "orm/model/json.h"
#include "orm/sql/db.h"

namespace orm {

namespace {

// The pointer leads into the handle's own map, so it is valid only while that entry stays in
// place.
const Upcaster* findUpcaster(const DB& db, std::string_view event, int64_t from) {
  const Upcasters& upcasters = esState(db).upcasters;
  auto byEvent = upcasters.find(event);
  if (byEvent == upcasters.end()) return nullptr;
  auto step = byEvent->second.find(from);
  return step == byEvent->second.end() ? nullptr : &step->second;
}

// A new record of `info` filled from JSON text with the decoding rules of orm/json.h.
Result<std::shared_ptr<const void>> decodeRecord(const RecordInfo& info, std::string_view data) {
  auto j = jsonParse(data);
  if (!j) return fail(j.error());
  // The deleter comes from the same RecordInfo as the record, so it is destroyed correctly through
  // a void pointer, also on the error paths below.
  std::shared_ptr<void> rec(info.create(), info.destroy);
  // A JSON null counts as an empty payload and yields the record just as created.
  if (j->is_null()) return rec;
  if (!j->is_object()) return fail(jsonTypeError(*j, info.qualified));
  if (auto st = detail::recordFromJson(*j, rec.get(), info); !st) return fail(st.error());
  return rec;
}

Error missingUpcaster(std::string_view event, int64_t v) {
  return Error(fmt::format("orm: Upcaster für {} v{} fehlt", event, v));
}

// Lifts `value` (of the first step's input type) from version s to d.
Result<DecodedPayload> upcast(const DB& db, std::string_view event, int64_t s, int64_t d,
                              std::shared_ptr<const void> value) {
  // type and decl start out null: the loop sets type, and decodePayload adds decl afterwards.
  DecodedPayload out{std::move(value), nullptr, nullptr};
  for (int64_t v = s; v < d; ++v) {
    const Upcaster* step = findUpcaster(db, event, v);
    if (!step) return fail(missingUpcaster(event, v));
    // A step gets an untyped pointer and cannot check what it points to; matching types along the
    // chain is what checkChain verifies.
    auto next = step->fn(out.value.get());
    if (!next)
      return fail(
          wrapf(next.error(), "orm: Upcast {} v{}→v{}: {}", event, v, v + 1, next.error().text()));
    // The previous record is given up only now, after the step has finished reading it.
    out.value = std::move(*next);
    out.type = step->outType;
  }
  return out;
}

// The upcaster chain of one stored version s of a declared event.
Status checkChain(const DB& db, const Model& m, const CompiledEvent& decl, int64_t s) {
  const std::string& event = decl.name;
  const int64_t d = decl.version;
  if (s > d)
    return failf("orm: {}: DB enthält {} in v{}, deklariert ist nur v{} — App-Version zu alt?",
                 m.name, event, s, d);
  const Upcaster* prev = nullptr;
  // From v1 to a declared v3 this visits the steps from 1 and from 2. With s equal to d it visits
  // none, prev stays null and the check passes.
  for (int64_t v = s; v < d; ++v) {
    const Upcaster* step = findUpcaster(db, event, v);
    if (!step)
      return failf("orm: {}: Upcaster für Event {} v{}→v{} fehlt (orm.Upcast registrieren)", m.name,
                   quote(event), v, v + 1);
    // What one step returns is what the next one reads, so the two record types must be identical.
    if (prev && prev->outType->type != step->inType->type)
      return failf("orm: {}: Upcaster-Kette für {} bricht bei v{} — Eingangstyp {}, erwartet {}",
                   m.name, quote(event), v, step->inType->qualified, prev->outType->qualified);
    prev = step;
  }
  // The last step has to end at the declared payload type, because decodePayload hands out its
  // result together with that declaration.
  if (prev && prev->outType->type != decl.payload->type)
    return failf(
        "orm: {}: letzter Upcaster für {} liefert {} statt des deklarierten Payload-Typs {}",
        m.name, quote(event), prev->outType->qualified, decl.payload->qualified);
  return {};
}

}  // namespace

void addUpcaster(DB& db, std::string event, int64_t from, Upcaster step) {
  // Registering the same event and start version again replaces the earlier step.
  esState(db).upcasters[std::move(event)][from] = std::move(step);
}

Result<DecodedPayload> decodePayload(const DB& db, const Model& m, std::string_view type,
                                     std::string_view data) {
  const EsInfo& es = *m.es;
  auto parsed = parseType(es.prefix, type);
  if (!parsed) return failf("orm: Event-Typ {} passt nicht zum Präfix von {}", quote(type), m.name);
  auto at = es.byName.find(parsed->name);
  if (at == es.byName.end())
    return failf("orm: Event {} ist auf {} nicht deklariert", quote(parsed->name), m.name);
  // byName holds the position in decls, not the declaration itself.
  const CompiledEvent& decl = es.decls[at->second];
  const int64_t s = parsed->version, d = decl.version;
  const std::string& event = decl.name;
  if (s > d)
    return failf("orm: Event {} liegt in v{} vor, deklariert ist nur v{}", quote(event), s, d);

  // The current version needs no upcaster and is decoded straight into the declared payload type.
  if (s == d) {
    auto value = decodeRecord(*decl.payload, data);
    if (!value)
      return fail(
          wrapf(value.error(), "orm: Payload {} dekodieren: {}", event, value.error().text()));
    return DecodedPayload{std::move(*value), decl.payload, &decl};
  }

  // The first step is looked up before decoding because its input type says which record the old
  // JSON has to fill.
  const Upcaster* first = findUpcaster(db, event, s);
  if (!first) return fail(missingUpcaster(event, s));
  auto value = decodeRecord(*first->inType, data);
  if (!value)
    return fail(
        wrapf(value.error(), "orm: Payload {} v{} dekodieren: {}", event, s, value.error().text()));
  auto lifted = upcast(db, event, s, d, std::move(*value));
  if (!lifted) return fail(lifted.error());
  lifted->decl = &decl;
  return lifted;
}

Status validateUpcasters(const DB& db) {
  // Fails with ErrMigrateFirst until bootstrapEventTypes has installed a dictionary.
  auto dict = typeDict(db);
  if (!dict) return fail(dict.error());
  const std::vector<std::string> names = (*dict)->names();
  for (const Model* m : db.registry().ordered) {
    if (m->kind != ModelKind::EventSourced || !m->es) continue;
    const EsInfo& es = *m->es;
    for (const std::string& name : names) {
      auto parsed = parseType(es.prefix, name);
      // The dictionary covers all models, so names under another prefix are passed over here, and
      // events this model does not declare just below.
      if (!parsed) continue;
      auto at = es.byName.find(parsed->name);
      if (at == es.byName.end()) continue;
      if (auto st = checkChain(db, *m, es.decls[at->second], parsed->version); !st) return st;
    }
  }
  return {};
}

}  // namespace orm
