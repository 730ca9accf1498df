#pragma once
// Typed CRUD access to one registered model:
//
//   auto users = orm::Repo<User>(db);
//   User u{.Username = "anna"};
//   if (auto st = users.Insert(ctx, u); !st) ...   // u.ID and its automatic times are set
//   auto again = users.Get(ctx, u.ID);
//
// A repository is cheap to make (a handle and a model); make one per operation. Event-sourced
// models are refused here: they are written through the event store and read through Query.

#include "orm/crud/query.h"
#include "orm/crud/repo_core.h"
#include "orm/sql/geo.h"

namespace orm {

template <class T>
class Repository {
 public:
  explicit Repository(RepoCore r) : r_(r) {}

  Status Delete(const Context& ctx, const ID& id) const { return r_.remove(ctx, id); }
  Result<RecordOf<T>> Get(const Context& ctx, const ID& id) const {
    return take(r_.get(ctx, id, false));
  }
  // Get with a row lock on databases that have one (PostgreSQL), for use inside a transaction.
  Result<RecordOf<T>> GetForUpdate(const Context& ctx, const ID& id) const {
    return take(r_.get(ctx, id, true));
  }
  // Sets a zero ID, automatic times and defaults in rec, checks it and stores it.
  Status Insert(const Context& ctx, T& rec) const { return r_.insert(ctx, &rec); }
  // Inserts every record as Insert does, all in one transaction (the handle's when it is one),
  // a chunk of records per statement: all are stored, or none.
  Status InsertMany(const Context& ctx, std::vector<T>& recs,
                    const std::vector<BatchOption>& opts = {}) const {
    BatchOptions o;
    for (const auto& opt : opts) opt(o);
    std::vector<void*> ptrs;
    ptrs.reserve(recs.size());
    for (auto& r : recs) ptrs.push_back(&r);
    return r_.insertMany(ctx, ptrs, o);
  }
  QueryBuilder<T> Query(const Context& ctx) const { return QueryBuilder<T>(QueryCore(r_, ctx)); }
  // Moves the row to region geo (an active declared region, or "local" when none is declared);
  // a replicated model's replica list is set from the options.
  Status SetGeo(const Context& ctx, const ID& id, const std::string& geo,
                const std::vector<GeoOption>& opts = {}) const {
    GeoScope scope;
    for (const auto& opt : opts) opt(scope);
    return r_.setGeo(ctx, id, geo, scope);
  }
  // Writes every updatable field; with a version field only over the version rec holds.
  Status Update(const Context& ctx, T& rec) const { return r_.update(ctx, &rec); }
  // Insert, or on an existing ID of this tenant an update of every updatable field.
  Status Upsert(const Context& ctx, T& rec) const { return r_.upsert(ctx, &rec); }

 private:
  static Result<RecordOf<T>> take(Result<RecordPtr> p) {
    if (!p) return fail(p.error());
    return takeRecord<T>(std::move(*p));
  }

  RepoCore r_;
};

// The repository of T on h; an unregistered T fails on every operation.
template <class T>
Repository<T> Repo(Handle& h) {
  static_assert(OrmRecord<T>, "a model must declare its members with ORM_FIELDS");
  return Repository<T>(RepoCore(h, h.db().registry().find(typeid(T)), T::ormRecord()));
}

}  // namespace orm
