#pragma once
// The database handle: one per process, made by Open from a driver and options. It owns the
// pools, the dialect, the open options and the model registry, and holds the per-handle state of
// the layers above without knowing its types. Repositories and the event store
// take a Handle: the DB itself or the transaction handle that DB::Tx passes to its callback.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "orm/base/clock.h"
#include "orm/base/crypto.h"
#include "orm/base/id.h"
#include "orm/base/wake_queue.h"
#include "orm/model/aggregate_access.h"
#include "orm/model/registry.h"
#include "orm/sql/dialect.h"
#include "orm/sql/driver.h"
#include "orm/sql/pool.h"
#include "orm/sql/tenants.h"
#include "orm/sql/topology.h"

namespace orm {

// On SQLite the open transaction holds the only writer connection, so these would wait forever.
inline const Error ErrStatementInTx{
    "orm: Anweisung auf dem DB-Handle innerhalb einer Transaktion (Tx-Handle verwenden)"};
inline const Error ErrNestedTx{
    "orm: Tx auf dem DB-Handle innerhalb einer Transaktion (Transaktionen sind nicht "
    "schachtelbar)"};

struct OpenOptions {
  std::string instanceGeo = "local";
  // SQLite: projection transactions commit without waiting for the disk (synchronous=NORMAL).
  // Their read rows and checkpoint commit together, so a power loss only means projecting again.
  bool unsyncedProjections = true;
  int migrationRole = 0;
  std::string appVersion;
  int defaultSnapshotEach = 100;
  std::string eventTypePrefix;
  std::shared_ptr<const KeyProvider> keys;
  const Clock* clock = &systemClock();  // outlives the handle
};

using Option = std::function<void(OpenOptions&)>;

Option Encryption(std::shared_ptr<const KeyProvider> keys);
Option AppVersion(std::string version);
Option EventTypePrefix(std::string prefix);
// Where the handle and everything over it read the time (tests place a ManualClock).
Option WithClock(const Clock& clock);

class DB;

// A layer state whose making asks, directly or through other states, for itself.
struct LayerStateCycle : std::logic_error {
  LayerStateCycle()
      : std::logic_error("orm: Layer-Zustand fordert sich beim Anlegen selbst an (Zyklus)") {}
};

namespace detail {
// Migrate marks the handle migrated once it has completed (tests also clear the mark).
void setMigrated(DB& db, bool migrated);
// The options after Open, for tests that change one on a handle they already hold.
OpenOptions& testOptions(DB& db);
// A fresh index into each handle's layer slots, one per state type.
std::size_t nextLayerSlot();
inline constexpr std::size_t kLayerSlots = 16;  // the layers' states and the tests' own
}  // namespace detail

class Handle {
 public:
  virtual ~Handle() = default;
  virtual DB& db() = 0;
  // Whether statements run inside a transaction.
  virtual bool inTx() const = 0;
  virtual Queryer& q() = 0;
  // A transaction's handle: true until the transaction ended. Nothing for the DB.
  virtual std::shared_ptr<const std::atomic<bool>> txOpen() const { return nullptr; }
};

// The handle of an open transaction; it has no Tx of its own, so transactions do not nest.
class Tx : public Handle {};

class DB final : public Handle {
 public:
  ~DB() override;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  DB& db() override { return *this; }
  bool inTx() const override { return false; }
  Queryer& q() override { return mainQ_; }
  const Clock& clock() const { return *opts_.clock; }

  // Runs fn in a transaction: committed when fn succeeds, rolled back when it fails or throws
  // (the exception is rethrown). With unsynced the commit need not reach the disk (SQLite only;
  // for work that can be done again, never for what callers were told is stored).
  Status Tx(const Context& ctx, const std::function<Status(orm::Tx&)>& fn, bool unsynced = false);
  // Stops the background work, removes this instance's rows once migrated, closes the pools.
  Status Close();

  const Dialect& dialect() const { return *dial_; }
  const OpenOptions& options() const { return opts_; }
  // The models; written by Register before Migrate, only read afterwards.
  Registry& registry() { return reg_; }
  const Registry& registry() const { return reg_; }
  TenantRegistry& tenants() { return tenants_; }
  const ID& instanceID() const { return instanceID_; }
  const std::string& hostname() const { return hostname_; }
  WakeQueue& wake() { return wake_; }
  // Declared regions (none in the service); declared before Migrate, only read afterwards.
  const Topology& topology() const { return topo_; }
  Topology& topology() { return topo_; }
  Pool& pool() { return *sql_; }               // every write; every read except readQ's
  Pool* readPool() { return sqlRead_.get(); }  // SQLite's query-only pool, else none
  int schemaVersion() const { return schemaVersion_; }
  // Whether Migrate has completed on this handle.
  bool migrated() const { return migrated_; }

  // Runs fn when Close runs step: every StopWork hook first (the latest added first), then, when
  // Migrate has completed, every RemoveInstance hook; the pools close after them. Once Close has
  // begun, fn is refused with ErrDBClosed: it would never run.
  enum class CloseStep { StopWork, RemoveInstance };
  Status onClose(CloseStep step, std::function<void()> fn);

  // The state a layer above keeps per handle, made on first use (from the DB when S takes one)
  // and kept until the handle goes; this layer holds it without knowing its type. Each layer
  // guards its own state against concurrent use. S's constructor may ask for the state of
  // another layer, not for its own, not even through others on other threads (LayerStateCycle is
  // thrown then, on at least one of them).
  template <class S>
  S& layerState() const {
    static const std::size_t slot = detail::nextLayerSlot();
    if (void* p = layerSlots_[slot].load(std::memory_order_acquire)) return *static_cast<S*>(p);
    return *static_cast<S*>(makeLayerState(slot, [](DB& db) -> std::shared_ptr<void> {
      if constexpr (std::is_constructible_v<S, DB&>)
        return std::make_shared<S>(db);
      else
        return std::make_shared<S>();
    }));
  }

 private:
  friend Result<std::unique_ptr<DB>> Open(std::shared_ptr<const Driver>, std::vector<Option>);
  friend Queryer& readQ(Handle& h);
  friend void SchemaVersion(DB& db, int version);
  friend void detail::setMigrated(DB& db, bool migrated);
  friend OpenOptions& detail::testOptions(DB& db);

  // Refuses statements on this DB from inside one of its transactions on the same thread.
  class Guard final : public Queryer {
   public:
    Guard(const DB& db, Queryer& inner) : db_(&db), inner_(&inner) {}
    Result<int64_t> exec(const Context& ctx, std::string_view sql, const Args& args) override;
    Result<Rows> query(const Context& ctx, std::string_view sql, const Args& args) override;

   private:
    const DB* db_;
    Queryer* inner_;
  };

  class TxHandle;

  DB(Connection main, std::unique_ptr<Pool> read, OpenOptions opts);
  bool txOpenHere() const;
  TxHandle& txHandleHere();

  std::unique_ptr<Pool> sql_;
  std::unique_ptr<Pool> sqlRead_;
  std::unique_ptr<const Dialect> dial_;
  OpenOptions opts_;
  Registry reg_;
  TenantRegistry tenants_{*this};
  int schemaVersion_ = 1;
  std::atomic<bool> migrated_{false};
  ID instanceID_;
  std::string hostname_;
  WakeQueue wake_;
  Topology topo_;
  std::mutex closeMu_;
  std::vector<std::function<void()>> stopWork_;        // run the latest first; guarded by closeMu_
  std::vector<std::function<void()>> removeInstance_;  // run in order; guarded by closeMu_
  // Layer states: owned here, reached through the slots without a lock once made. Each is made
  // by one thread with no lock held, so a state may ask for another one while it is made; a
  // thread that asks for a slot another thread is making waits for it, unless that wait would
  // close a circle (a state asking for itself, on one thread or across several).
  void* makeLayerState(std::size_t slot, std::shared_ptr<void> (*make)(DB&)) const;
  mutable std::mutex layersMu_;
  mutable std::condition_variable layerMade_;          // a maker has finished, or given up
  mutable std::vector<std::shared_ptr<void>> layers_;  // in the order made; guarded by layersMu_
  mutable std::array<std::thread::id, detail::kLayerSlots> makers_{};  // guarded by layersMu_
  mutable std::unordered_map<std::thread::id, std::size_t> waiting_;   // guarded by layersMu_
  mutable std::array<std::atomic<void*>, detail::kLayerSlots> layerSlots_{};

  Guard mainGuard_;
  DialQ mainQ_;
  std::optional<Guard> readGuard_;
  std::optional<DialQ> readQ_;
  bool closed_ = false;  // guarded by closeMu_
  // The handles Tx passes to callbacks, one per thread (transactions on one DB do not nest).
  std::mutex txHandlesMu_;
  std::unordered_map<std::thread::id, std::unique_ptr<TxHandle>> txHandles_;
};

// Applies the options in order, connects, and makes the handle. Touches no table.
Result<std::unique_ptr<DB>> Open(std::shared_ptr<const Driver> driver,
                                 std::vector<Option> options = {});

// The declared schema version (1 unless set).
void SchemaVersion(DB& db, int version);

// The runtime of records read or made through h: it outlives a transaction's handle.
std::shared_ptr<const EsRuntime> esRuntime(Handle& h, const Model& m);

// A handle over h that stays safe after h's transaction ended: it then answers ErrTxDone, also
// while a later transaction of the same thread runs. Null when h is not a transaction's.
std::shared_ptr<Handle> pinTx(Handle& h);

// For reads that may use the read pool: the handle's own queryer inside a transaction or when h
// is not the DB itself, else the read pool when there is one, else the main pool.
Queryer& readQ(Handle& h);

// Registers record type T as a model; problems are reported by the first Migrate.
template <class T>
void Register(DB& db, ModelKind kind, std::vector<ModelOption> opts = {}) {
  registerModel<T>(db.registry(), kind, std::move(opts));
}

}  // namespace orm
