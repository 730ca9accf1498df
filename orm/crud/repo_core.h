#pragma once
// The generic CRUD core: every repository operation written once over the type-erased model and
// record description. Repository<T> (orm/repo.h) is the typed front door on top of it.

#include <functional>
#include <optional>
#include <span>

#include "orm/base/error.h"
#include "orm/crud/scan.h"
#include "orm/model/registry.h"
#include "orm/sql/db.h"
#include "orm/sql/tenants.h"

namespace orm {

inline const Error ErrRequired{"orm: required-Feld nicht gesetzt"};
inline const Error ErrEnumValue{"orm: Wert außerhalb der enum-Wertemenge"};
inline const Error ErrRefTargetMissing{"orm: Referenzziel existiert nicht oder fremder Tenant"};
inline const Error ErrStillReferenced{"orm: Datensatz wird noch referenziert"};
inline const Error ErrVersionConflict{"orm: Versionskonflikt (optimistisches Locking)"};

// Refuses a text outside the field's enum list; the empty text passes unless the field is
// required. An absent optional passes.
Status checkEnum(const Model& m, const Field& f, const void* rec);

// Settings of InsertMany, filled by BatchOption functions.
struct BatchOptions {
  int chunk = 100;  // records per INSERT statement
};
using BatchOption = std::function<void(BatchOptions&)>;
// At most n records per INSERT statement (fewer where the database's parameter limit needs it).
BatchOption Chunk(int n);

// A repository over one model: the handle it runs on, the model (absent when the record type was
// never registered) and the record type's description, which names it in that refusal.
class RepoCore {
 public:
  // Over a transaction's handle the repository holds on to that transaction only: kept past it,
  // it answers ErrTxDone.
  RepoCore(Handle& h, const Model* m, const RecordInfo& info)
      : pin_(pinTx(h)), h_(pin_ ? pin_.get() : &h), m_(m), info_(&info) {}

  Handle& handle() const { return *h_; }
  const Model* model() const { return m_; }
  const RecordInfo& info() const { return *info_; }

  // rec is a record of the model's type; generated values are written back into it.
  Status insert(const Context& ctx, void* rec) const;
  // As insert, through the model's upsert statement (which never overwrites another tenant's row).
  Status upsert(const Context& ctx, void* rec) const;
  // Inserts every record as insert does, in one transaction (the handle's, when it has one):
  // all are stored, or none. The checks of every record run before the first statement.
  Status insertMany(const Context& ctx, std::span<void* const> recs,
                    const BatchOptions& opts) const;
  // Moves the row to region geo; for a replicated model its replica list becomes the scope's.
  Status setGeo(const Context& ctx, const ID& id, const std::string& geo,
                const GeoScope& replicas) const;
  Status update(const Context& ctx, void* rec) const;
  Status remove(const Context& ctx, const ID& id) const;
  Result<RecordPtr> get(const Context& ctx, const ID& id, bool forUpdate) const;

  // The refusal of an unregistered record type.
  Error notRegistered() const;

 private:
  using Tenant = std::optional<ID>;

  Result<Tenant> tenantScope(const Context& ctx) const;
  Status write(const Context& ctx, void* rec, bool upsert) const;
  // A reference still to be checked: its field and the arguments of its existence check.
  struct PendingRef {
    const Field* field;
    Args args;
  };
  // Sets generated values, checks rec and appends its column values to args. References are
  // checked at once, or (with deferredRefs) collected there for the statement to check.
  Status prepareWrite(const Context& ctx, void* rec, const Tenant& tenant, Args& args,
                      std::vector<PendingRef>* deferredRefs = nullptr) const;
  // The arguments of f's reference check; nothing when rec's value needs none.
  Result<std::optional<Args>> refArgs(const Field& f, const void* rec, const Tenant& tenant) const;
  Status checkRef(const Context& ctx, const Field& f, const void* rec, const Tenant& tenant) const;
  Status checkRef(const Context& ctx, const PendingRef& ref) const;
  Status checkRefs(const Context& ctx, const std::vector<PendingRef>& refs) const;
  // The model's INSERT that writes its row only while every reference target exists.
  static std::string insertIfRefsExist(const std::string& insert,
                                       const std::vector<PendingRef>& refs);
  Result<RecordPtr> fetch(const Context& ctx, const ID& id, const Tenant& tenant,
                          bool forUpdate) const;
  Result<bool> exists(const Context& ctx, std::string_view sql, const Args& args) const;

  std::shared_ptr<Handle> pin_;
  Handle* h_;
  const Model* m_;
  const RecordInfo* info_;
};

}  // namespace orm
