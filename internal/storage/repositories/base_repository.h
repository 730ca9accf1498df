#pragma once
// What the repositories of plain records do alike. A repository derives from Base privately and
// names with `using` the operations it offers, so each one's surface stays what it declares.
//
// Not-found: Update, Delete and FindByID give ErrNotFound for a missing row (the API answers
// 404); Create gives Tessarin's error unchanged.

#include <vector>

#include "internal/storage/repositories/errors.h"
#include "orm/crud/repo.h"
#include "orm/sql/db.h"

namespace repositories {

template <class T, orm::Dir Order = orm::Dir::Asc>
class Base {
 public:
  explicit Base(orm::DB& db) : db_(&db) {}

  orm::Status Create(const orm::Context& ctx, T& rec) const { return repo().Insert(ctx, rec); }
  orm::Status Update(const orm::Context& ctx, T& rec) const {
    return translate(repo().Update(ctx, rec));
  }
  orm::Status Delete(const orm::Context& ctx, const orm::ID& id) const {
    return translate(repo().Delete(ctx, id));
  }
  orm::Result<T> FindByID(const orm::Context& ctx, const orm::ID& id) const {
    return translate(repo().Get(ctx, id));
  }
  // By creation time, oldest first unless the repository says otherwise.
  orm::Result<std::vector<T>> FindAll(const orm::Context& ctx) const {
    return repo().Query(ctx).OrderBy("CreatedAt", Order).All();
  }

  // The handle's clock: queue times, expiries and the daily window are read from it, so a test
  // opens the database with a manual clock to place "now".
  const orm::Clock& clock() const { return db_->clock(); }

 protected:
  orm::Repository<T> repo() const { return orm::Repo<T>(*db_); }
  orm::DB& db() const { return *db_; }

 private:
  orm::DB* db_;
};

}  // namespace repositories
