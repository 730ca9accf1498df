#include "orm/crud/scan.h"

#include "orm/model/aggregate_access.h"
#include "orm/model/codec.h"

namespace orm {

namespace {

// aggregate_seq as the drivers hand it out; anything unexpected reads as 0.
int64_t seqOf(const Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  return 0;
}

Status decodeFields(const Model& m, const KeyProvider* keys, const std::vector<Value>& raw,
                    void* rec) {
  for (std::size_t i = 0; i < m.fields.size(); ++i) {
    if (auto st = decodeField(keys, m.fields[i], rec, raw[i]); !st) return st;
  }
  return {};
}

Result<RecordPtr> scanModelRowInto(const Model& m, const KeyProvider* keys,
                                   const std::vector<Value>& raw,
                                   const std::shared_ptr<const EsRuntime>& rt) {
  RecordPtr rec = newRecord(*m.declType);
  if (auto st = decodeFields(m, keys, raw, rec.get()); !st) return fail(st.error());
  if (rt) {
    const std::size_t n = raw.size();
    ID id;
    if (auto st = id.Scan(raw[n - 2]); !st) return fail(st.error());
    if (Aggregate* a = m.declType->aggregateOf(rec.get()))
      AggregateAccess::wire(*a, rt, id, seqOf(raw[n - 1]), rec.get());
  }
  return rec;
}

}  // namespace

namespace {

// The columns of a row of m: its fields, and for an event-sourced model id and aggregate_seq.
std::size_t rowWidth(const Model& m) {
  return m.fields.size() + (m.kind == ModelKind::EventSourced ? 2 : 0);
}

Status checkWidth(const Model& m, const std::vector<Value>& raw) {
  const std::size_t n = rowWidth(m);
  if (raw.size() != n)
    return failf("sql: expected {} destination arguments in Scan, not {}", raw.size(), n);
  return {};
}

// Decodes each row only once the next one has been read: after the last row the connection has
// gone back to the pool, so reading a single row holds it only for the statement itself, not for
// the decoding and decryption too.
template <class Decode>
Status eachRow(const Model& m, Rows& rows, Decode&& decode) {
  std::vector<Value> raw;
  bool more = rows.next();
  while (more) {
    rows.swapRow(raw);
    more = rows.next();
    if (auto st = checkWidth(m, raw); !st) return st;
    if (auto st = decode(raw); !st) return st;
  }
  return rows.err();
}

std::shared_ptr<const EsRuntime> runtimeFor(Handle& h, const Model& m) {
  // One runtime for every record of the result.
  if (m.kind == ModelKind::EventSourced && m.declType->aggregateOf) return esRuntime(h, m);
  return nullptr;
}

}  // namespace

Result<std::vector<RecordPtr>> scanModelRows(Handle& h, const Model& m, Rows rows) {
  const KeyProvider* keys = h.db().options().keys.get();
  const auto rt = runtimeFor(h, m);
  std::vector<RecordPtr> out;
  auto st = eachRow(m, rows, [&](const std::vector<Value>& raw) -> Status {
    auto rec = scanModelRowInto(m, keys, raw, rt);
    if (!rec) return fail(rec.error());
    out.push_back(std::move(*rec));
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

Status scanModelRowsInto(Handle& h, const Model& m, Rows rows, PlaceRecord place, void* out) {
  if (runtimeFor(h, m))
    return failf("orm: {}: event-sourced Datensätze brauchen eigene Adressen", m.name);
  const KeyProvider* keys = h.db().options().keys.get();
  return eachRow(m, rows, [&](const std::vector<Value>& raw) {
    return decodeFields(m, keys, raw, place(out));
  });
}

RecordCursor::RecordCursor(Handle& h, const Model& m, Rows rows)
    : m_(&m), keys_(h.db().options().keys.get()), rows_(std::move(rows)), rt_(runtimeFor(h, m)) {}

std::optional<Result<RecordPtr>> RecordCursor::next() {
  if (err_) {
    Error e = std::move(*err_);
    err_.reset();
    rows_.reset();
    return Result<RecordPtr>(fail(std::move(e)));
  }
  if (!rows_) return std::nullopt;
  if (!rows_->next()) {
    auto st = rows_->err();
    rows_.reset();  // gives the connection back
    if (!st) return Result<RecordPtr>(fail(st.error()));
    return std::nullopt;
  }
  const auto& raw = rows_->row();
  Result<RecordPtr> rec = [&]() -> Result<RecordPtr> {
    if (auto st = checkWidth(*m_, raw); !st) return fail(st.error());
    return scanModelRowInto(*m_, keys_, raw, rt_);
  }();
  if (!rec) rows_.reset();
  return rec;
}

}  // namespace orm
