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

Result<RecordPtr> scanModelRowInto(const Model& m, const KeyProvider* keys,
                                   const std::vector<Value>& raw,
                                   const std::shared_ptr<const EsRuntime>& rt) {
  RecordPtr rec = newRecord(*m.declType);
  for (std::size_t i = 0; i < m.fields.size(); ++i) {
    if (auto st = decodeField(keys, m.fields[i], rec.get(), raw[i]); !st) return fail(st.error());
  }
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

Result<std::vector<RecordPtr>> scanModelRows(Handle& h, const Model& m, Rows rows) {
  const bool es = m.kind == ModelKind::EventSourced && m.declType->aggregateOf;
  const std::size_t n = m.fields.size() + (m.kind == ModelKind::EventSourced ? 2 : 0);
  const KeyProvider* keys = h.db().opts.keys.get();
  // One runtime for every record of the result.
  std::shared_ptr<const EsRuntime> rt;
  if (es) rt = std::make_shared<const EsRuntime>(EsRuntime{&h, &m});

  std::vector<RecordPtr> out;
  while (rows.next()) {
    const auto& raw = rows.row();
    if (raw.size() != n)
      return failf("sql: expected {} destination arguments in Scan, not {}", raw.size(), n);
    auto rec = scanModelRowInto(m, keys, raw, rt);
    if (!rec) return fail(rec.error());
    out.push_back(std::move(*rec));
  }
  if (!rows.err()) return fail(rows.err().error());
  return out;
}

}  // namespace orm
