/*
 * Turns a filled Registry into models that can be queried. resolve stops at registration errors,
 * wires the references of all models next, and builds SQL only when none was refused, so a failed
 * call leaves the prepared statements untouched. sortedByDeps walks the Field::ref pointers set
 * there and therefore needs a resolved registry, while checksum reads only declared values and
 * also works before resolve.
 */
#include "orm/model/resolve.h"

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>

#include "orm/base/digest.h"
#include "orm/base/text.h"

namespace orm {

namespace {

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Keeps declaration order, which the placeholders of the statements built from it follow. The two
// spare places fit the columns selectList appends; buildSQL may append three, and the vector then
// grows.
std::vector<std::string> columnsOf(const Model& m) {
  std::vector<std::string> cols;
  cols.reserve(m.fields.size() + 2);
  for (const auto& f : m.fields) cols.push_back(f.column);
  return cols;
}

const char* tf(bool b) { return b ? "true" : "false"; }

// Starts with a space because callers put it directly after "= ?". The tenant is thus bound right
// after the key.
std::string tenantCond(const Model& m) { return m.tenanted() ? " AND tenant_id = ?" : ""; }

// Checks one reference and wires it; returns the error text of a refusal.
std::optional<Error> resolveRef(Registry& reg, Model& m, Field& f) {
  auto it = reg.byName.find(f.refModel);
  if (it == reg.byName.end())
    return Error(fmt::format("orm: {}.{}: ref-Ziel {} ist nicht registriert", m.name, f.name,
                             quote(f.refModel)));
  Model* target = it->second;
  // The reference check of a tenant-bound target has a tenant_id placeholder, and a tenant-free
  // row has no tenant to bind there. The opposite direction is allowed.
  if (!m.tenanted() && target->tenanted())
    return Error(fmt::format(
        "orm: {}.{}: TenantFree-Model darf nicht auf tenant-gebundenes Model {} verweisen", m.name,
        f.name, quote(f.refModel)));
  if (f.refOn == OnDelete::SetNull && !f.nullable)
    return Error(
        fmt::format("orm: {}.{}: ondelete=setnull erfordert ein Pointer-Feld", m.name, f.name));
  // Wiring starts only after all checks, so a refused field adds no back reference. The back
  // reference points into m.fields, which must not reallocate afterwards.
  f.ref = target;
  target->referencedBy.push_back(ReferencedBy{&m, &f});
  f.refSQL = fmt::format("SELECT 1 FROM {} WHERE {} = ?{}", quoteIdent(target->table),
                         quoteIdent(target->pkColumn()), tenantCond(*target));
  // Finds out whether a row still refers to a given key; one hit is enough.
  f.restrictSQL = fmt::format("SELECT 1 FROM {} WHERE {} = ? LIMIT 1", quoteIdent(m.table),
                              quoteIdent(f.column));
  return std::nullopt;
}

// Any change to this format or to the numeric values of the enums changes the checksum of
// unchanged models. Fields are written in declaration order, so reordering them counts as a
// change.
std::string checksumLine(const Model& m) {
  std::string line = fmt::format("{}|table={}|kind={}|tenantfree={}|geo={}", m.name, m.table,
                                 static_cast<int>(m.kind), tf(m.opts.tenantFree),
                                 static_cast<int>(m.opts.geoMode));
  for (const auto& g : m.opts.uniques) line += "|unique=" + joined(g, "+");
  for (const auto& g : m.opts.indexes) line += "|index=" + joined(g, "+");
  for (const auto& f : m.fields) {
    line +=
        fmt::format("|f:{}:{}:{}:pk={}:null={}:json={}:enum={}:def={}:ref={}:od={}:dep={}:enc={}",
                    f.name, f.column, f.declType->typeText, tf(f.pk), tf(f.nullable), tf(f.json),
                    joined(f.enumVals, "|"), f.defaultVal, f.refModel, static_cast<int>(f.refOn),
                    tf(f.deprecated), tf(f.encrypted));
  }
  return line;
}

}  // namespace

Error joinErrs(const std::vector<Error>& errs) {
  std::string text;
  for (std::size_t i = 0; i < errs.size(); ++i) {
    if (i) text += "; ";
    text += errs[i].text();
  }
  return Error(std::move(text));
}

std::string selectList(const Model& m) {
  if (!m.sqlc.selectList.empty()) return m.sqlc.selectList;
  auto cols = columnsOf(m);
  if (m.kind == ModelKind::EventSourced) {
    cols.push_back("id");
    cols.push_back("aggregate_seq");
  }
  return quoteAll(cols);
}

void buildSQL(Model& m) {
  // Must come before selectList, which returns a stored list if there is one and would otherwise
  // keep an outdated one.
  m.sqlc = SqlC{};
  m.sqlc.selectList = selectList(m);
  m.updateFields.clear();
  if (m.kind == ModelKind::EventSourced) return;

  const std::string table = quoteIdent(m.table);
  const std::string pk = quoteIdent(m.pkColumn());
  const std::string tenant = tenantCond(m);

  auto cols = columnsOf(m);
  if (m.tenanted()) cols.push_back("tenant_id");
  cols.push_back("geo");
  if (m.opts.geoMode == GeoMode::Replicated) cols.push_back("geo_replicas");
  m.sqlc.insert = insertSQL(m.table, cols);

  m.sqlc.getByPK =
      fmt::format("SELECT {} FROM {} WHERE {} = ?{}", m.sqlc.selectList, table, pk, tenant);

  std::vector<std::string> sets, upserts;
  for (const auto& f : m.fields) {
    if (f.pk || f.immutable) continue;
    // Filled in step with sets, so updateFields gives the order in which the values of UPDATE are
    // bound.
    m.updateFields.push_back(&f);
    const std::string col = quoteIdent(f.column);
    sets.push_back(col + " = ?");
    upserts.push_back(fmt::format("{} = excluded.{}", col, col));
  }

  m.sqlc.update =
      fmt::format("UPDATE {} SET {} WHERE {} = ?{}", table, joined(sets, ", "), pk, tenant);
  // The version is bound twice, as the new value in SET and last as the expected one; a row with
  // another version matches nothing.
  if (m.version) m.sqlc.update += fmt::format(" AND {} = ?", quoteIdent(m.version->column));

  if (upserts.empty()) {
    m.sqlc.upsert = fmt::format("{} ON CONFLICT ({}) DO NOTHING", m.sqlc.insert, pk);
  } else {
    m.sqlc.upsert = fmt::format("{} ON CONFLICT ({}) DO UPDATE SET {}", m.sqlc.insert, pk,
                                joined(upserts, ", "));
    // An ID of another tenant's row must not let this tenant overwrite it.
    if (m.tenanted())
      m.sqlc.upsert += fmt::format(" WHERE {}.tenant_id = excluded.tenant_id", table);
  }

  m.sqlc.deleteByPK = fmt::format("DELETE FROM {} WHERE {} = ?{}", table, pk, tenant);
}

Status resolve(Registry& reg) {
  if (!reg.errs.empty()) return fail(joinErrs(reg.errs));
  // Without this a second resolve would enter each back reference twice.
  for (Model* m : reg.ordered) m->referencedBy.clear();
  std::vector<Error> errs;
  for (Model* m : reg.ordered) {
    for (auto& f : m->fields) {
      if (f.refModel.empty()) continue;
      if (auto e = resolveRef(reg, *m, f)) errs.push_back(*e);
    }
  }
  if (!errs.empty()) return fail(joinErrs(errs));
  for (Model* m : reg.ordered) buildSQL(*m);
  return {};
}

Result<std::vector<Model*>> sortedByDeps(const Registry& reg) {
  enum class Mark { None, InProgress, Done };
  std::map<const Model*, Mark> marks;
  std::vector<Model*> out;
  out.reserve(reg.ordered.size());
  std::optional<Error> cycle;

  // Depth-first walk: a model is appended after its targets, and meeting one still InProgress
  // means a cycle. Each path that returns false has set cycle first.
  auto visit = [&](auto& self, Model* m) -> bool {
    Mark& mark = marks[m];
    if (mark == Mark::Done) return true;
    if (mark == Mark::InProgress) {
      cycle = Error(fmt::format("orm: zyklische Referenzen um Model {}", m->name));
      return false;
    }
    mark = Mark::InProgress;
    for (const auto& f : m->fields) {
      // A self-reference puts no demand on the order and would otherwise count as a cycle.
      if (!f.ref || f.ref == m) continue;
      if (!self(self, f.ref)) return false;
    }
    marks[m] = Mark::Done;
    out.push_back(m);
    return true;
  };
  for (Model* m : reg.ordered)
    if (!visit(visit, m)) return fail(*cycle);
  return out;
}

std::string checksum(const Registry& reg) {
  std::vector<std::string> lines;
  lines.reserve(reg.ordered.size());
  for (const Model* m : reg.ordered) lines.push_back(checksumLine(*m));
  // Makes the result independent of registration order.
  std::sort(lines.begin(), lines.end());
  return sha256Hex(joined(lines, "\n"));
}

}  // namespace orm
