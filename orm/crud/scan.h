#pragma once
// Row scanning: result rows of a model's select list back into records. Written once over the
// type-erased record description; the typed front doors only take the finished records over.

#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "orm/model/registry.h"
#include "orm/sql/db.h"
#include "orm/sql/queryer.h"

namespace orm {

struct RecordDeleter {
  void (*destroy)(void*) = nullptr;
  void operator()(void* p) const { destroy(p); }
};
// A record made by its RecordInfo, destroyed by it.
using RecordPtr = std::unique_ptr<void, RecordDeleter>;

inline RecordPtr newRecord(const RecordInfo& info) {
  return RecordPtr(info.create(), RecordDeleter{info.destroy});
}

// Reads every row into a new record of m, decoding (and decrypting) each field in declaration
// order. For an event-sourced model the two trailing columns (id, aggregate_seq) wire each
// record's aggregate to h and m, so it can be appended to directly. The rows are closed when
// this returns; any error gives no records.
Result<std::vector<RecordPtr>> scanModelRows(Handle& h, const Model& m, Rows rows);

// Where scanModelRowsInto decodes a row: a new zero record of m's type inside out, which the
// function owns. Records that are not event-sourced need no address of their own, so a page of
// them is decoded in place into the caller's vector instead of one allocation each.
using PlaceRecord = void* (*)(void* out);
// scanModelRows for a model that is not event-sourced; on an error out may hold some records.
Status scanModelRowsInto(Handle& h, const Model& m, Rows rows, PlaceRecord place, void* out);

// Reads rows into records one at a time, as scanModelRows does for all of them at once.
class RecordCursor {
 public:
  RecordCursor(Handle& h, const Model& m, Rows rows);
  // A cursor that yields err once.
  explicit RecordCursor(Error err) : err_(std::move(err)) {}

  // The next record, an error (which ends the cursor), or nothing at the end.
  std::optional<Result<RecordPtr>> next();

 private:
  const Model* m_ = nullptr;
  const KeyProvider* keys_ = nullptr;
  std::optional<Rows> rows_;
  std::shared_ptr<const EsRuntime> rt_;
  std::optional<Error> err_;
};

// How a typed front door hands out a record: by value, or behind a unique_ptr for event-sourced
// records, whose aggregate points back at the record and so must not move.
template <class T>
using RecordOf = std::conditional_t<std::is_base_of_v<Aggregate, T>, std::unique_ptr<T>, T>;

// Takes over a record that T's RecordInfo made.
template <class T>
RecordOf<T> takeRecord(RecordPtr p) {
  if constexpr (std::is_base_of_v<Aggregate, T>)
    return std::unique_ptr<T>(static_cast<T*>(p.release()));
  else
    return std::move(*static_cast<T*>(p.get()));
}

// The PlaceRecord of a std::vector<T>.
template <class T>
void* placeInVector(void* out) {
  return &static_cast<std::vector<T>*>(out)->emplace_back();
}

template <class T>
std::vector<RecordOf<T>> takeRecords(std::vector<RecordPtr> ps) {
  std::vector<RecordOf<T>> out;
  out.reserve(ps.size());
  for (auto& p : ps) out.push_back(takeRecord<T>(std::move(p)));
  return out;
}

}  // namespace orm
