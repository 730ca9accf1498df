/*
 * Carries rows of an old record type's table into the table of a new model during a schema
 * upgrade, and stores how far each step has come. compileReplace checks the pair of types and
 * builds the SQL once; queryOldRows reads old rows with it and transformAndUpsert writes each
 * result, while applyQueued joins the two for a single changed key. They depend on one column
 * order: the model's fields, then tenant_id if the model is tenanted, then geo. Progress is one
 * row per version and step, under the fixed geo "local".
 */
#include "orm/worker/replace.h"

#include "orm/base/clock.h"
#include "orm/base/text.h"
#include "orm/crud/repo_core.h"
#include "orm/model/codec.h"
#include "orm/model/resolve.h"

namespace orm {

namespace {

// False for empty text, so that a name ending in a bare "V" is not taken for a versioned one.
bool asciiDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

// Text may come back as a string or as bytes; any other value, null included, becomes empty text
// instead of an error.
std::string rawText(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* b = std::get_if<Bytes>(&v)) return toString(*b);
  return {};
}

// queryOldRows finds tenant and geo by position, so a change of this order has to be made there
// too.
std::string columnsOf(const Model& m, bool withTenant) {
  std::vector<std::string> cols;
  for (const auto& f : m.fields) cols.push_back(f.column);
  if (withTenant) cols.push_back("tenant_id");
  cols.push_back("geo");
  return quoteAll(cols);
}

}  // namespace

void BatchScript(DB& db, int version, std::string name, BatchFn fn) {
  auto step = std::make_shared<BatchScriptStep>();
  step->name = std::move(name);
  step->fn = std::move(fn);
  // Appended, so the steps of a version keep the order in which they were declared.
  workerState(db).migrations[version].push_back(std::move(step));
}

// A step without a stored row reads as an empty key, not as an error, so a script can use the
// result as its starting point straight away.
Result<std::string> Batch::Checkpoint(const Context& ctx) const {
  auto p = readProgress(d, ctx, d.q(), version, step);
  if (!p) return fail(p.error());
  return p->lastKey;
}

// Replaces the stored count and key and sets the state to "running", whatever it was before.
Status Batch::Checkpoint(const Context& ctx, int64_t rowsDone, std::string_view lastKey) const {
  return writeProgress(d, ctx, d.q(), version, step, rowsDone, lastKey, "running");
}

// "ContactV1" gives "contact". The whole name is kept when no digits follow the last "V"
// ("ContactV") or when nothing stands before it ("V2").
std::string oldTableName(std::string_view typeName) {
  const auto v = typeName.rfind('V');
  if (v != std::string_view::npos && v > 0 && asciiDigits(typeName.substr(v + 1)))
    return snakeCase(typeName.substr(0, v));
  return snakeCase(typeName);
}

// The old type is registered in a private registry and stays out of reg. The result holds that
// registry because oldM points into it; newM points into reg, which therefore has to outlive the
// result.
Result<std::shared_ptr<const CompiledReplace>> compileReplace(
    const Registry& reg, std::shared_ptr<const ReplaceStep> step) {
  const Model* newM = reg.find(step->newType);
  if (!newM)
    return failf("orm: ReplaceModel: Ziel-Model {} ist nicht registriert", step->newTypeName);
  if (newM->kind == ModelKind::EventSourced)
    return failf(
        "orm: ReplaceModel: {} ist event-sourced — ES-Umbauten laufen über Events/Upcaster",
        newM->name);

  auto scratch = std::make_shared<Registry>();
  registerModel(*scratch, *step->oldType, ModelKind::CRUD, {});
  if (!scratch->errs.empty())
    return fail(wrapf(joinErrs(scratch->errs), "orm: ReplaceModel: Alt-Struct {}: {}",
                      step->oldType->name, joinErrs(scratch->errs).text()));
  Model* oldM = scratch->ordered.front();
  // Set before the checks and before the SELECT is built, as both use this table name.
  oldM->table = oldTableName(step->oldType->name);
  // With one table for both, the copy would read rows it had just written, and deleteNew would
  // remove source rows.
  if (oldM->table == newM->table)
    return failf("orm: ReplaceModel: {} und {} bilden auf dieselbe Tabelle {} ab",
                 step->oldType->name, newM->name, quote(oldM->table));
  // The tenant is taken from the old row as it is, so a tenant_id on one side only would have no
  // source or no destination.
  if (oldM->tenanted() != newM->tenanted())
    return failf("orm: ReplaceModel: Tenant-Bindung von {} und {} muss übereinstimmen", oldM->name,
                 newM->name);

  auto r = std::make_shared<CompiledReplace>();
  r->name = fmt::format("replace:{}->{}", step->oldType->name, newM->name);
  r->selectOld =
      fmt::format("SELECT {} FROM {}", columnsOf(*oldM, oldM->tenanted()), quoteIdent(oldM->table));
  // The order of cols is the order in which transformAndUpsert binds its values.
  std::vector<std::string> cols, sets;
  for (const auto& f : newM->fields) cols.push_back(f.column);
  if (newM->tenanted()) cols.push_back("tenant_id");
  cols.push_back("geo");
  const std::string pk = newM->pkColumn();
  // Everything but the key is overwritten on conflict, so carrying a row over a second time
  // refreshes it instead of failing. geo was added above, which gives even a model with nothing
  // but a key something to set.
  for (const auto& c : cols)
    if (c != pk) sets.push_back(fmt::format("{} = excluded.{}", quoteIdent(c), quoteIdent(c)));
  r->upsertNew = fmt::format("{} ON CONFLICT ({}) DO UPDATE SET {}", insertSQL(newM->table, cols),
                             quoteIdent(pk), fmt::join(sets, ", "));
  r->deleteNew =
      fmt::format("DELETE FROM {} WHERE {} = ?", quoteIdent(newM->table), quoteIdent(pk));
  r->step = std::move(step);
  r->oldM = oldM;
  r->newM = newM;
  r->scratch = std::move(scratch);
  return std::shared_ptr<const CompiledReplace>(std::move(r));
}

// cond brings its own WHERE, with its placeholders filled from args; suffix is attached without a
// space and has to bring one. The key order lets a caller go on after the last pk it got.
Result<std::vector<OldRow>> queryOldRows(DB& db, const Context& ctx, Queryer& q,
                                         const CompiledReplace& r, std::string_view cond, int limit,
                                         const Args& args, std::string_view suffix) {
  const Model& m = *r.oldM;
  std::string sql = r.selectOld;
  if (!cond.empty()) fmt::format_to(std::back_inserter(sql), " {}", cond);
  fmt::format_to(std::back_inserter(sql), " ORDER BY {} LIMIT {}{}", quoteIdent(m.pkColumn()),
                 limit, suffix);
  auto rows = q.query(ctx, sql, args);
  if (!rows) return fail(rows.error());
  const KeyProvider* keys = db.options().keys.get();
  // With three fields a tenanted row has its tenant at 3 and its geo at 4; without a tenant, geo
  // is at 3 and tenantAt is not read.
  const std::size_t tenantAt = m.fields.size();
  const std::size_t geoAt = tenantAt + (m.tenanted() ? 1 : 0);
  std::vector<OldRow> out;
  while (rows->next()) {
    const auto& row = rows->row();
    OldRow o{newRecord(*m.declType), {}, {}, {}};
    for (std::size_t i = 0; i < m.fields.size(); ++i)
      if (auto st = decodeField(keys, m.fields[i], o.ptr.get(), row[i]); !st)
        return fail(st.error());
    o.pk = m.pk->declType->idOf(m.pk->in(o.ptr.get())).String();
    if (m.tenanted()) o.tenant = rawText(row[tenantAt]);
    o.geo = rawText(row[geoAt]);
    out.push_back(std::move(o));
  }
  // The loop also ends when reading fails; without this check a cut-off result would pass for a
  // complete one.
  if (!rows->err()) return fail(rows->err().error());
  return out;
}

// Runs the program's function, settles the key, then checks and encodes each field before the one
// write. An error at any earlier point leaves the new table untouched.
Status transformAndUpsert(DB& db, const Context& ctx, Queryer& q, const CompiledReplace& r,
                          const void* old, const std::string& oldKey, const std::string& tenant,
                          const std::string& geo) {
  auto made = r.step->fwd(ctx, old);
  if (!made)
    return fail(wrapf(made.error(), "orm: Transformation {} ({}): {}", r.name, oldKey,
                      made.error().text()));
  void* rec = made->get();
  const Model& m = *r.newM;
  // A function that leaves the key unset gets the old one. The new row then stays reachable under
  // the key by which applyQueued later updates or deletes it.
  if (m.pk->declType->idOf(m.pk->in(rec)).IsZero()) {
    auto id = ParseID(oldKey);
    if (!id) return fail(id.error());
    if (auto st = m.pk->declType->decode(m.pk->in(rec), id->String(), m.pk->column); !st) return st;
  }
  Args args;
  args.reserve(m.fields.size() + 2);
  const KeyProvider* keys = db.options().keys.get();
  for (const auto& f : m.fields) {
    // A required field left empty by the function stops the row here, with the replace named in
    // the error.
    if (f.required && f.declType->isZero(f.in(rec)))
      return fail(wrapf(ErrRequired, "{}: {}.{} (Backfill {})", ErrRequired.text(), m.name, f.name,
                        r.name));
    if (auto st = checkEnum(m, f, rec); !st) return st;
    auto v = encodeField(keys, f, rec);
    if (!v) return fail(v.error());
    args.push_back(std::move(*v));
  }
  // Tenant and geo come last, matching the column list of upsertNew.
  if (m.tenanted()) args.emplace_back(tenant);
  args.emplace_back(geo);
  auto done = q.exec(ctx, r.upsertNew, args);
  if (!done) return fail(done.error());
  return {};
}

// The queue entry supplies only the key and the kind of change; the content is read from the old
// table as it is now. Several queued changes of one key thus lead to the same final row. Any op
// other than "delete" is treated as a write.
Status applyQueued(DB& db, const Context& ctx, const CompiledReplace& r, const std::string& pk,
                   std::string_view op) {
  auto remove = [&]() -> Status {
    auto done = db.q().exec(ctx, r.deleteNew, {pk});
    if (!done) return fail(done.error());
    return {};
  };
  if (op == "delete") return remove();
  auto rows = queryOldRows(db, ctx, db.q(), r,
                           fmt::format("WHERE {} = ?", quoteIdent(r.oldM->pkColumn())), 1, {pk});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return remove();  // deleted meanwhile
  const OldRow& o = rows->front();
  return transformAndUpsert(db, ctx, db.q(), r, o.ptr.get(), o.pk, o.tenant, o.geo);
}

Result<Progress> readProgress(DB& /*db*/, const Context& ctx, Queryer& q, int version,
                              std::string_view step) {
  auto row = q.queryRow(ctx,
                        "SELECT last_key, rows_done, state FROM tsrn_migration_progress WHERE "
                        "version = ? AND step = ? AND geo = ?",
                        {int64_t{version}, std::string(step), std::string("local")});
  if (!row) {
    // No row means the step has not stored anything yet: empty key, zero rows, empty state.
    if (is(row.error(), ErrNoRows)) return Progress{};
    return fail(row.error());
  }
  Progress p;
  Status st = detail::decodeTextValue((*row)[0], "last_key", p.lastKey);
  // Each decode runs only if the one before succeeded, so the first error is the one returned.
  if (st) st = detail::decodeIntValue((*row)[1], "rows_done", p.rowsDone);
  if (st) st = detail::decodeTextValue((*row)[2], "state", p.state);
  if (!st) return fail(st.error());
  return p;
}

// rowsDone is a total, not an increment: storing 500 and then 800 leaves 800.
Status writeProgress(DB& db, const Context& ctx, Queryer& q, int version, std::string_view step,
                     int64_t rowsDone, std::string_view lastKey, std::string_view state) {
  auto done =
      q.exec(ctx,
             "INSERT INTO tsrn_migration_progress (version, step, geo, last_key, rows_done, "
             "state, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (version, step, geo) "
             "DO UPDATE SET last_key = excluded.last_key, rows_done = excluded.rows_done, "
             "state = excluded.state, updated_at = excluded.updated_at",
             {int64_t{version}, std::string(step), std::string("local"), std::string(lastKey),
              rowsDone, std::string(state), db.clock().now().storedText()});
  if (!done) return fail(done.error());
  return {};
}

}  // namespace orm
