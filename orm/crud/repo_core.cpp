/*
 * Carries out the CRUD operations on untyped records, using the registered model's field
 * descriptions and its prepared SQL. Every operation starts in tenantScope(), which settles
 * whether the model may be used here and which tenant applies; the code after it relies on m_
 * being set. Writes then fill in and check the record field by field, encoding the values into an
 * argument list whose order has to match the placeholders of the statement. Affected row counts
 * decide between success, a missing record and a version conflict.
 */
#include "orm/crud/repo_core.h"

#include <fmt/format.h>

#include "orm/base/clock.h"
#include "orm/base/text.h"
#include "orm/model/codec.h"
#include "orm/sql/geo.h"

namespace orm {

namespace {

// "%w: %s.%s" with the sentinel first, so it stays testable by identity.
Error fieldError(const Error& sentinel, const Model& m, const Field& f) {
  return wrapf(sentinel, "{}: {}.{}", sentinel.text(), m.name, f.name);
}

// The record's primary key; the zero ID when the model has none of type ID.
ID pkOf(const Model& m, const void* rec) {
  // Callers treat the zero ID as "no key"; update() refuses it before changing anything.
  if (!m.pk || !m.pk->declType->idOf) return ID{};
  return m.pk->declType->idOf(m.pk->in(rec));
}

void setVersion(const Field& f, void* rec, int64_t v) { f.declType->setInt(f.in(rec), v); }

}  // namespace

// Fields without an enum list or without a text form pass, as does a value that has no text. An
// empty text passes too unless the field is required; otherwise the value must equal one of the
// listed ones exactly.
Status checkEnum(const Model& m, const Field& f, const void* rec) {
  if (f.enumVals.empty() || !f.declType->textOf) return {};
  auto text = f.declType->textOf(f.in(rec));
  if (!text) return {};
  if (text->empty() && !f.required) return {};
  for (const auto& v : f.enumVals)
    if (v == *text) return {};
  return fail(wrapf(ErrEnumValue, "{}: {}.{} = {} (erlaubt: {})", ErrEnumValue.text(), m.name,
                    f.name, quote(*text), fmt::join(f.enumVals, "|")));
}

Error RepoCore::notRegistered() const {
  return Error(fmt::format("orm: Model {} ist nicht registriert", info_->qualified));
}

// The order matters: the null check has to come before m_ is read. A model without tenants gives
// an empty Tenant, which later code takes as "add no tenant term", whereas a tenanted model
// without a tenant in the context is an error and must not be confused with that.
Result<RepoCore::Tenant> RepoCore::tenantScope(const Context& ctx) const {
  if (!m_) return fail(notRegistered());
  if (m_->kind == ModelKind::EventSourced)
    return failf(
        "orm: {} ist event-sourced — orm.New/orm.Load/Append statt CRUD-Repository "
        "verwenden",
        m_->name);
  if (!m_->tenanted()) return Tenant{};
  auto t = tenantFrom(ctx);
  if (!t) return fail(ErrNoTenant);
  return t;
}

Result<bool> RepoCore::exists(const Context& ctx, std::string_view sql, const Args& args) const {
  auto rows = h_->q().query(ctx, sql, args);
  if (!rows) return fail(rows.error());
  // next() returns false both at the end and on a failure, so err() has to be asked before the
  // answer can be "no".
  if (rows->next()) return true;
  if (!rows->err()) return fail(rows->err().error());
  return false;
}

// Works out what a reference check has to bind. An empty optional means there is nothing to check:
// the field is no reference, or it is null or zero and may be so. The target's ID is the first
// argument, and the tenant follows when the target model has one, so a row of another tenant does
// not count as a target.
Result<std::optional<Args>> RepoCore::refArgs(const Field& f, const void* rec,
                                              const Tenant& tenant) const {
  const TypeOps& ops = *f.declType;
  if (f.refModel.empty() || !ops.idOf) return std::optional<Args>();
  const void* v = f.in(rec);
  if (f.nullable && ops.isZero(v)) return std::optional<Args>();
  const ID id = ops.idOf(v);
  if (id.IsZero()) {
    if (f.required) return fail(fieldError(ErrRequired, *m_, f));
    return std::optional<Args>();  // stored as NULL
  }
  Args args{id.String()};
  if (f.ref && f.ref->tenanted()) args.push_back(tenant.value_or(ID{}).String());
  return std::optional<Args>(std::move(args));
}

Status RepoCore::checkRef(const Context& ctx, const Field& f, const void* rec,
                          const Tenant& tenant) const {
  auto args = refArgs(f, rec, tenant);
  if (!args) return fail(args.error());
  if (!*args) return {};
  return checkRef(ctx, PendingRef{&f, std::move(**args)});
}

Status RepoCore::checkRef(const Context& ctx, const PendingRef& ref) const {
  auto found = exists(ctx, ref.field->refSQL, ref.args);
  if (!found) return fail(found.error());
  if (*found) return {};
  // Reads the ID for the message from args[0], which relies on refArgs() putting it first as text.
  return fail(wrapf(ErrRefTargetMissing, "{}: {}.{} → {}({})", ErrRefTargetMissing.text(), m_->name,
                    ref.field->name, ref.field->refModel, std::get<std::string>(ref.args[0])));
}

Status RepoCore::checkRefs(const Context& ctx, const std::vector<PendingRef>& refs) const {
  for (const PendingRef& ref : refs)
    if (auto st = checkRef(ctx, ref); !st) return st;
  return {};
}

// Brings the record into its final state and appends one argument per field in the order of
// m_->fields; callers add tenant, geo and replicas behind them. With deferredRefs the reference
// checks are collected for the caller, without it they are queried here one by one. The record is
// changed in place, so values filled in before an error remain in it.
Status RepoCore::prepareWrite(const Context& ctx, void* rec, const Tenant& tenant, Args& args,
                              std::vector<PendingRef>* deferredRefs) const {
  // Read once, so that the creation and update times of a new record are equal.
  const Time now = h_->db().clock().now();
  const KeyProvider* keys = h_->db().options().keys.get();
  for (const Field& f : m_->fields) {
    const TypeOps& ops = *f.declType;
    void* v = f.in(rec);
    // The automatic values come before the checks. A required field with a default passes when
    // left empty, and a default is itself checked against the enum list. Encoding comes last and
    // so sees the final value.
    if (f.pk && ops.idLike && !ops.nullable && ops.isZero(v)) *static_cast<ID*>(v) = NewID();
    if (f.autoCreate && ops.setTime && ops.isZero(v)) ops.setTime(v, now);
    if (f.autoUpdate && ops.setTime) ops.setTime(v, now);
    if (f.hasDefault && !f.nullable && ops.isZero(v)) {
      if (auto st = ops.setFromText(v, f.defaultVal); !st) return st;
    }
    if (f.required && ops.isZero(v)) return fail(fieldError(ErrRequired, *m_, f));
    if (auto st = checkEnum(*m_, f, rec); !st) return st;
    if (deferredRefs) {
      auto ref = refArgs(f, rec, tenant);
      if (!ref) return fail(ref.error());
      if (*ref) deferredRefs->push_back(PendingRef{&f, std::move(**ref)});
    } else if (auto st = checkRef(ctx, f, rec, tenant); !st) {
      return st;
    }
    auto enc = encodeField(keys, f, rec);
    if (!enc) return fail(enc.error());
    args.push_back(std::move(*enc));
  }
  return {};
}

// The model's INSERT that writes its row only while every reference target exists, so that the
// checks cost no round trips of their own: INSERT ... SELECT ?, ... WHERE EXISTS (...) AND ...
std::string RepoCore::insertIfRefsExist(const std::string& insert,
                                        const std::vector<PendingRef>& refs) {
  // "INSERT INTO t (a, b) VALUES (?, ?)" becomes "INSERT INTO t (a, b) SELECT ?, ? WHERE EXISTS
  // (...)". The last character is cut off as the closing parenthesis, so the model's insert has to
  // end with it. The arguments of the references must follow those of the row, in the order of
  // refs.
  static constexpr std::string_view kValues = " VALUES (";
  const std::size_t at = insert.rfind(kValues);
  const std::size_t marks = at + kValues.size();
  std::string sql;
  sql.reserve(insert.size() + refs.size() * 80);
  sql.append(insert, 0, at).append(" SELECT ");
  sql.append(insert, marks, insert.size() - marks - 1).append(" WHERE ");
  for (std::size_t i = 0; i < refs.size(); ++i)
    sql.append(i ? " AND EXISTS (" : "EXISTS (").append(refs[i].field->refSQL).append(")");
  return sql;
}

Status RepoCore::write(const Context& ctx, void* rec, bool upsert) const {
  auto tenant = tenantScope(ctx);
  if (!tenant) return fail(tenant.error());
  auto geo = dataGeo(h_->db(), ctx);
  if (!geo) return fail(geo.error());
  Args args;
  args.reserve(m_->fields.size() + 5);
  // An insert checks its references in its own statement; a refusal found before it still
  // reports a missing reference of an earlier field first, as checking in field order does.
  std::vector<PendingRef> refs;
  // An upsert leaves refs empty and has its references checked inside prepareWrite(), so the
  // checkRefs() calls below do nothing for it.
  std::vector<PendingRef>* deferred = upsert ? nullptr : &refs;
  if (auto st = prepareWrite(ctx, rec, *tenant, args, deferred); !st) {
    if (auto missing = checkRefs(ctx, refs); !missing) return missing;
    return st;
  }
  if (*tenant) {
    if (auto st = h_->db().tenants().verify(ctx, h_->q(), **tenant); !st) {
      if (auto missing = checkRefs(ctx, refs); !missing) return missing;
      return st;
    }
    args.push_back((*tenant)->String());
  }
  args.push_back(std::move(*geo));
  if (m_->opts.geoMode == GeoMode::Replicated) {
    auto replicas = dataReplicas(h_->db(), ctx);
    if (!replicas) return fail(replicas.error());
    args.push_back(std::move(*replicas));
  }
  if (!refs.empty()) {
    // Remembers where the row's own arguments end, so that those of the references can be cut off
    // again for the plain insert below.
    const std::size_t rowArgs = args.size();
    for (const PendingRef& ref : refs) args.insert(args.end(), ref.args.begin(), ref.args.end());
    auto n = h_->q().exec(ctx, insertIfRefsExist(m_->sqlc.insert, refs), args);
    if (!n) return fail(n.error());
    // The statement inserts at most one row, and zero rows mean that at least one EXISTS was false
    // when it ran.
    if (*n > 0) return {};
    // No row: name the missing target. A target that appeared since is taken as found.
    if (auto st = checkRefs(ctx, refs); !st) return st;
    args.resize(rowArgs);
  }
  auto n = h_->q().exec(ctx, upsert ? m_->sqlc.upsert : m_->sqlc.insert, args);
  if (!n) return fail(n.error());
  // The upsert's update is guarded by the tenant: a row of another tenant under the same ID is
  // left alone, which this tenant must not take for a successful write.
  if (!upsert || *n > 0) return {};
  if (!m_->updateFields.empty()) return fail(ErrNoRecord);
  // Nothing to update: the row under this ID stays as it is, and must be this tenant's.
  if (!*tenant) return {};
  auto mine = exists(ctx, m_->sqlc.getByPK, {pkOf(*m_, rec).String(), (*tenant)->String()});
  if (!mine) return fail(mine.error());
  if (!*mine) return fail(ErrNoRecord);
  return {};
}

Status RepoCore::insert(const Context& ctx, void* rec) const { return write(ctx, rec, false); }

// Only stores the number; insertMany() refuses values below 1.
BatchOption Chunk(int n) {
  return [n](BatchOptions& o) { o.chunk = n; };
}

Status RepoCore::insertMany(const Context& ctx, std::span<void* const> recs,
                            const BatchOptions& opts) const {
  auto tenant = tenantScope(ctx);
  if (!tenant) return fail(tenant.error());
  if (opts.chunk < 1)
    return failf("orm: InsertMany: Chunk muss mindestens 1 sein, nicht {}", opts.chunk);
  if (recs.empty()) return {};
  DB& db = h_->db();
  auto geo = dataGeo(db, ctx);
  if (!geo) return fail(geo.error());
  std::optional<std::string> replicas;
  if (m_->opts.geoMode == GeoMode::Replicated) {
    auto r = dataReplicas(db, ctx);
    if (!r) return fail(r.error());
    replicas = std::move(*r);
  }
  // The arguments of all records lie in one flat list, perRow values each. Every record is
  // prepared before the first insert, so an invalid one at the end stops the call with no row
  // written.
  Args args;
  std::size_t perRow = 0;
  for (void* rec : recs) {
    const std::size_t before = args.size();
    if (auto st = prepareWrite(ctx, rec, *tenant, args); !st) return st;
    if (*tenant) args.push_back((*tenant)->String());
    args.push_back(*geo);
    if (replicas) args.push_back(*replicas);
    perRow = args.size() - before;
  }
  if (*tenant)
    if (auto st = db.tenants().verify(ctx, h_->q(), **tenant); !st) return st;

  // SQLite's default limit of bound parameters is the lower of the two databases'.
  constexpr std::size_t kMaxParams = 32766;
  // With 9 arguments per row at most 32766 / 9 = 3640 rows fit into a statement, even if a larger
  // chunk is asked for. perRow is at least 1 because geo is added to every row, and the outer max
  // keeps the loop below advancing.
  const std::size_t chunk = std::max<std::size_t>(
      1, std::min<std::size_t>(static_cast<std::size_t>(opts.chunk), kMaxParams / perRow));
  const std::string& one = m_->sqlc.insert;
  const std::string row = one.substr(one.rfind(" VALUES ") + 8);  // "(?, ?, ...)"
  // Repeats the group of placeholders: for three rows "(?, ?)" becomes "(?, ?), (?, ?), (?, ?)".
  auto statementFor = [&](std::size_t rows) {
    std::string sql = one;
    sql.reserve(one.size() + (rows - 1) * (row.size() + 2));
    for (std::size_t i = 1; i < rows; ++i) sql.append(", ").append(row);
    return sql;
  };
  // The text for a full chunk is built once and reused. Ten records in chunks of 4 run as 4, 4 and
  // 2, and just the last, shorter one needs a text of its own.
  const std::size_t fullRows = std::min(chunk, recs.size());
  const std::string full = statementFor(fullRows);
  auto run = [&](Queryer& q) -> Status {
    for (std::size_t start = 0; start < recs.size(); start += chunk) {
      const std::size_t rows = std::min(chunk, recs.size() - start);
      // The slice is moved out of args, since no later chunk reads it again.
      Args part(std::make_move_iterator(args.begin() + static_cast<std::ptrdiff_t>(start * perRow)),
                std::make_move_iterator(args.begin() +
                                        static_cast<std::ptrdiff_t>((start + rows) * perRow)));
      auto n = q.exec(ctx, rows == fullRows ? full : statementFor(rows), part);
      if (!n) return fail(n.error());
    }
    return {};
  };
  // Inside a transaction its owner decides about commit and rollback. Otherwise one is opened
  // here, so that a failing chunk also undoes those before it.
  if (h_->inTx()) return run(h_->q());
  return db.Tx(ctx, [&](Tx& tx) { return run(tx.q()); });
}

Status RepoCore::setGeo(const Context& ctx, const ID& id, const std::string& geo,
                        const GeoScope& replicas) const {
  auto tenant = tenantScope(ctx);
  if (!tenant) return fail(tenant.error());
  DB& db = h_->db();
  // The region is checked before the statement is put together, so an unknown one is reported by
  // name and the row keeps its old region.
  if (!validGeo(db, geo))
    return fail(wrapf(ErrUnknownRegion, "{}: {}", ErrUnknownRegion.text(), quote(geo)));
  Args args{geo};
  std::string sql = fmt::format("UPDATE {} SET geo = ?", quoteIdent(m_->table));
  // The optional parts of the statement and their arguments are added in the same step, which
  // keeps placeholders and values in line: geo, replicas, ID, tenant.
  if (m_->opts.geoMode == GeoMode::Replicated) {
    auto list = replicasJSON(db, replicas);
    if (!list) return fail(list.error());
    sql += ", geo_replicas = ?";
    args.push_back(std::move(*list));
  }
  sql += fmt::format(" WHERE {} = ?", quoteIdent(m_->pk->column));
  args.push_back(id.String());
  if (*tenant) {
    sql += " AND tenant_id = ?";
    args.push_back((*tenant)->String());
  }
  auto n = h_->q().exec(ctx, sql, args);
  if (!n) return fail(n.error());
  if (*n == 0) return fail(ErrNoRecord);
  return {};
}

Status RepoCore::upsert(const Context& ctx, void* rec) const { return write(ctx, rec, true); }

Result<RecordPtr> RepoCore::fetch(const Context& ctx, const ID& id, const Tenant& tenant,
                                  bool forUpdate) const {
  Args args{id.String()};
  if (tenant) args.push_back(tenant->String());
  // Declared outside the branch because sql is a view and would otherwise point into a destroyed
  // string when the query runs.
  std::string locked;
  std::string_view sql = m_->sqlc.getByPK;
  if (forUpdate) {
    // A dialect without row locks returns an empty suffix, and the read then runs as a plain one.
    if (auto suffix = h_->db().dialect().forUpdate(); !suffix.empty()) {
      locked = fmt::format("{}{}", sql, suffix);
      sql = locked;
    }
  }
  auto rows = h_->q().query(ctx, sql, args);
  if (!rows) return fail(rows.error());
  auto recs = scanModelRows(*h_, *m_, std::move(*rows));
  if (!recs) return fail(recs.error());
  if (recs->empty()) return fail(ErrNoRecord);
  return std::move(recs->front());
}

Result<RecordPtr> RepoCore::get(const Context& ctx, const ID& id, bool forUpdate) const {
  auto tenant = tenantScope(ctx);
  if (!tenant) return fail(tenant.error());
  return fetch(ctx, id, *tenant, forUpdate);
}

Status RepoCore::update(const Context& ctx, void* rec) const {
  auto tenant = tenantScope(ctx);
  if (!tenant) return fail(tenant.error());
  const ID id = pkOf(*m_, rec);
  if (id.IsZero()) return fail(ErrNoRecord);
  const KeyProvider* keys = h_->db().options().keys.get();
  // Without a version field of an integer type the update goes by ID and tenant alone, and no
  // conflict can be reported.
  const Field* version = m_->version && m_->version->declType->intOf ? m_->version : nullptr;
  int64_t oldVersion = version ? version->declType->intOf(version->in(rec)) : 0;

  Args args;
  args.reserve(m_->updateFields.size() + 3);
  for (const Field* f : m_->updateFields) {
    const TypeOps& ops = *f->declType;
    void* v = f->in(rec);
    if (f->autoUpdate && ops.setTime) ops.setTime(v, h_->db().clock().now());
    // The record carries the new version while the old one goes into the condition. A record read
    // at version 4 writes 5 and matches only a row that still has 4.
    if (f->version && ops.intOf) {
      oldVersion = ops.intOf(v);
      ops.setInt(v, oldVersion + 1);
    }
    if (auto st = checkEnum(*m_, *f, rec); !st) return st;
    if (auto st = checkRef(ctx, *f, rec, *tenant); !st) return st;
    auto enc = encodeField(keys, *f, rec);
    if (!enc) return fail(enc.error());
    args.push_back(std::move(*enc));
  }
  // These follow the field values in the order ID, tenant, old version, as the model's update
  // statement has to expect them.
  args.push_back(id.String());
  if (*tenant) args.push_back((*tenant)->String());
  if (version) args.emplace_back(std::in_place_type<int64_t>, oldVersion);

  auto n = h_->q().exec(ctx, m_->sqlc.update, args);
  if (!n) return fail(n.error());
  if (*n > 0) return {};
  // No row matched. If the record can still be read under its ID, the version was what differed,
  // and rec gets back the version it came with.
  if (version && fetch(ctx, id, *tenant, false)) {
    setVersion(*version, rec, oldVersion);
    return fail(ErrVersionConflict);
  }
  return fail(ErrNoRecord);
}

Status RepoCore::remove(const Context& ctx, const ID& id) const {
  auto tenant = tenantScope(ctx);
  if (!tenant) return fail(tenant.error());
  const std::string idText = id.String();
  // Referrers of every tenant count: the row must not vanish under any of them.
  for (const auto& by : m_->referencedBy) {
    // References with another delete rule do not stop the removal here. The error names the
    // referring model and field, not the one being deleted.
    if (by.field->refOn != OnDelete::Restrict) continue;
    auto found = exists(ctx, by.field->restrictSQL, {idText});
    if (!found) return fail(found.error());
    if (*found) return fail(fieldError(ErrStillReferenced, *by.model, *by.field));
  }
  Args args{idText};
  if (*tenant) args.push_back((*tenant)->String());
  auto n = h_->q().exec(ctx, m_->sqlc.deleteByPK, args);
  if (!n) return fail(n.error());
  if (*n == 0) return fail(ErrNoRecord);
  return {};
}

}  // namespace orm
