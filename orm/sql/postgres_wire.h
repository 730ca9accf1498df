#pragma once
// What crosses the wire to PostgreSQL: parameters in text form (bytes in binary), result values
// mapped by type OID, the cursor over a result held in memory, and database errors.

#include <libpq-fe.h>

#include <cstddef>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "orm/base/db_value.h"
#include "orm/base/error.h"
#include "orm/sql/queryer.h"

namespace orm::pg {

constexpr Oid kOidBool = 16, kOidBytea = 17, kOidInt8 = 20, kOidInt2 = 21, kOidInt4 = 23,
              kOidOid = 26, kOidFloat4 = 700, kOidFloat8 = 701;

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultFree>;

std::string trimmed(const char* msg);

// "ERROR: <message> (SQLSTATE <code>)", with SQLSTATE and constraint attached.
Error resultError(const PGresult* r);

Bytes decodeBytea(const char* v, std::size_t len);
void readValue(const PGresult* r, int row, int col, Oid oid, Value& out);

// Text parameters (libpq reads them up to their NUL) and bytes in binary form.
class Params {
 public:
  static Result<Params> of(const Args& args) {
    Params p;
    const std::size_t n = args.size();
    p.types_.assign(n, 0);
    p.values_.assign(n, nullptr);
    p.lengths_.assign(n, 0);
    p.formats_.assign(n, 0);
    p.texts_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (auto st = p.set(i, args[i]); !st) return fail(st.error());
    }
    return p;
  }
  int size() const { return static_cast<int>(values_.size()); }
  const Oid* types() const { return types_.data(); }
  const char* const* values() const { return values_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  Status set(std::size_t i, const Value& v);

  std::vector<Oid> types_;
  std::vector<const char*> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
  std::vector<std::string> texts_;  // sized once: its elements do not move
};

// The whole result is in memory, so the connection is free again as soon as it arrived.
class PgCursor final : public Cursor {
 public:
  explicit PgCursor(PgResult r) : r_(std::move(r)), rows_(PQntuples(r_.get())) {
    const int n = PQnfields(r_.get());
    oids_.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) oids_.push_back(PQftype(r_.get(), i));
  }
  ColumnNames columns() override {
    auto names = std::make_shared<std::vector<std::string>>();
    for (int i = 0; i < PQnfields(r_.get()); ++i) names->emplace_back(PQfname(r_.get(), i));
    return names;
  }
  Result<bool> next(std::vector<Value>& row) override {
    if (at_ >= rows_) return false;
    row.resize(oids_.size());
    for (std::size_t c = 0; c < oids_.size(); ++c)
      readValue(r_.get(), at_, static_cast<int>(c), oids_[c], row[c]);
    ++at_;
    return true;
  }
  bool holdsConnection() const override { return false; }

 private:
  PgResult r_;
  int rows_;
  int at_ = 0;
  std::vector<Oid> oids_;
};

}  // namespace orm::pg
