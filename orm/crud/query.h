#pragma once
// The fluent query over one model. QueryCore renders and runs the statements for any model;
// QueryBuilder<T> is the typed front door. Conditions, order terms and assignments name record
// members, never columns; a tenant-bound model is always filtered by the context's tenant.
//
//   auto due = orm::Query<OutboundMail>(db, ctx)
//                  .Where(orm::Eq("Status", "pending"))
//                  .OrderBy("NextAttemptAt", orm::Dir::Asc)
//                  .Limit(50)
//                  .All();

#include <algorithm>
#include <string>
#include <vector>

#include "orm/crud/cond.h"
#include "orm/crud/repo_core.h"

namespace orm {

struct OrderTerm {
  std::string field;
  Dir dir = Dir::Asc;
};

// A rendered statement and its arguments, in "?" form.
struct Statement {
  std::string sql;
  Args args;
};

class QueryCore {
 public:
  QueryCore(RepoCore r, Context ctx) : r_(r), ctx_(std::move(ctx)) {}

  void where(Cond c) { conds_.push_back(std::move(c)); }
  void orderBy(std::string field, Dir dir) { orders_.push_back({std::move(field), dir}); }
  void limit(int64_t n) { limit_ = n; }
  void offset(int64_t n) { offset_ = n; }

  // The SELECT that all() runs, rendered without running it.
  Result<Statement> selectSQL() const;
  Result<std::vector<RecordPtr>> all() const;
  // all() decoding each record in place at place(out) (records that are not event-sourced).
  Status allInto(PlaceRecord place, void* out) const;
  // The limit set, or 0.
  int64_t limitValue() const { return limit_; }
  // all() as a cursor: rows are read and decoded one at a time.
  RecordCursor iter() const;
  // Sets the limit to 1 for good, then runs all(); ErrNoRecord when there is no row.
  Result<RecordPtr> first();
  Result<int64_t> count() const;
  Result<int64_t> deleteRows() const;
  Result<int64_t> updateSet(const std::vector<Assignment>& set) const;
  Result<bool> exists() const;

 private:
  struct Built {
    std::string where;  // " WHERE ..." or empty
    Args args;
    std::string tail;  // ORDER BY, LIMIT, OFFSET
  };
  Result<Built> build() const;
  Result<Value> assignmentValue(const Field& f, const Assignment& a) const;

  RepoCore r_;
  Context ctx_;
  std::vector<Cond> conds_;
  std::vector<OrderTerm> orders_;
  int64_t limit_ = 0;
  int64_t offset_ = 0;
};

// A lazy sequence of records, each read and decoded when it is asked for:
//
//   auto it = orm::Query<T>(db, ctx).Where(...).Iter();
//   while (auto item = it.Next()) {
//     if (!*item) return fail(item->error());   // the last item
//     use(**item);
//   }
//
// While it is open it holds a connection: on SQLite's writer that is the only one, so finish
// (or destroy) it before the next statement on the same handle.
template <class T>
class RecordIter {
 public:
  explicit RecordIter(RecordCursor c) : c_(std::move(c)) {}
  std::optional<Result<RecordOf<T>>> Next() {
    auto p = c_.next();
    if (!p) return std::nullopt;
    if (!*p) return Result<RecordOf<T>>(fail(p->error()));
    return Result<RecordOf<T>>(takeRecord<T>(std::move(**p)));
  }

 private:
  RecordCursor c_;
};

// The setters change this one builder and return it, so calls accumulate; a builder is meant
// for one query and for one task.
template <class T>
class QueryBuilder {
 public:
  explicit QueryBuilder(QueryCore q) : q_(std::move(q)) {}

  QueryBuilder& Where(Cond c) {
    q_.where(std::move(c));
    return *this;
  }
  QueryBuilder& OrderBy(std::string field, Dir dir) {
    q_.orderBy(std::move(field), dir);
    return *this;
  }
  QueryBuilder& Limit(int64_t n) {
    q_.limit(n);
    return *this;
  }
  QueryBuilder& Offset(int64_t n) {
    q_.offset(n);
    return *this;
  }

  Result<std::vector<RecordOf<T>>> All() {
    if constexpr (!std::is_base_of_v<Aggregate, T>) {
      // A page is as large as its limit; reserving more on a guess would waste memory.
      constexpr int64_t kMaxReserve = 1000;
      std::vector<T> out;
      if (q_.limitValue() > 0)
        out.reserve(static_cast<std::size_t>(std::min(q_.limitValue(), kMaxReserve)));
      if (auto st = q_.allInto(&placeInVector<T>, &out); !st) return fail(st.error());
      return out;
    }
    auto recs = q_.all();
    if (!recs) return fail(recs.error());
    return takeRecords<T>(std::move(*recs));
  }
  Result<RecordOf<T>> First() {
    auto rec = q_.first();
    if (!rec) return fail(rec.error());
    return takeRecord<T>(std::move(*rec));
  }
  RecordIter<T> Iter() { return RecordIter<T>(q_.iter()); }
  Result<int64_t> Count() { return q_.count(); }
  Result<int64_t> Delete() { return q_.deleteRows(); }
  Result<int64_t> UpdateSet(const std::vector<Assignment>& set) { return q_.updateSet(set); }
  Result<bool> Exists() { return q_.exists(); }

  // The statement All would run.
  Result<Statement> toSQL() const { return q_.selectSQL(); }

 private:
  QueryCore q_;
};

// A builder over T's model (registered or not: an unregistered T fails when the query runs).
template <class T>
QueryBuilder<T> Query(Handle& h, const Context& ctx) {
  static_assert(OrmRecord<T>, "a model must declare its members with ORM_FIELDS");
  return QueryBuilder<T>(
      QueryCore(RepoCore(h, h.db().registry().find(typeid(T)), T::ormRecord()), ctx));
}

}  // namespace orm
