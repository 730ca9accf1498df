#include "orm/sql/db.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace orm {

namespace {

// The DBs whose Tx callback runs on this thread.
thread_local std::vector<const DB*> tOpenTx;

class TxMark {
 public:
  explicit TxMark(const DB* db) : db_(db) { tOpenTx.push_back(db); }
  ~TxMark() {
    auto it = std::find(tOpenTx.rbegin(), tOpenTx.rend(), db_);
    if (it != tOpenTx.rend()) tOpenTx.erase(std::next(it).base());
  }
  TxMark(const TxMark&) = delete;
  TxMark& operator=(const TxMark&) = delete;

 private:
  const DB* db_;
};

// Statements through a transaction's handle after its callback returned.
class DoneQ final : public Queryer {
 public:
  Result<int64_t> exec(const Context&, std::string_view, const Args&) override {
    return fail(ErrTxDone);
  }
  Result<Rows> query(const Context&, std::string_view, const Args&) override {
    return fail(ErrTxDone);
  }
};

}  // namespace

// The handle that Tx passes to its callback. One per thread and DB, kept until the DB goes, so a
// reference kept past the callback still names an object: it then answers ErrTxDone. It belongs
// to its thread: from any other it answers ErrTxDone too, since there it could only reach a later
// transaction of its thread, on a connection that thread is using.
class DB::TxHandle final : public orm::Tx {
 public:
  explicit TxHandle(DB& parent) : parent_(parent), owner_(std::this_thread::get_id()) {}
  void bind(TxConn& tx) {
    q_.emplace(tx, *parent_.dial_);
    open_ = std::make_shared<std::atomic<bool>>(true);
  }
  void unbind() {
    open_->store(false);
    q_.reset();
  }
  DB& db() override { return parent_; }
  bool inTx() const override { return true; }
  Queryer& q() override {
    if (std::this_thread::get_id() != owner_ || !q_) return done_;
    return *q_;
  }
  std::shared_ptr<const std::atomic<bool>> txOpen() const override {
    if (std::this_thread::get_id() != owner_) return closed();
    return open_;
  }

 private:
  static std::shared_ptr<const std::atomic<bool>> closed() {
    static const auto flag = std::make_shared<const std::atomic<bool>>(false);
    return flag;
  }

  DB& parent_;
  const std::thread::id owner_;
  std::optional<DialQ> q_;
  DoneQ done_;
  std::shared_ptr<std::atomic<bool>> open_ = std::make_shared<std::atomic<bool>>(false);
};

namespace {

std::string readHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

Option Encryption(std::shared_ptr<const KeyProvider> keys) {
  return [keys = std::move(keys)](OpenOptions& o) { o.keys = keys; };
}
Option AppVersion(std::string version) {
  return [version = std::move(version)](OpenOptions& o) { o.appVersion = version; };
}
Option EventTypePrefix(std::string prefix) {
  return [prefix = std::move(prefix)](OpenOptions& o) { o.eventTypePrefix = prefix; };
}

Option WithClock(const Clock& clock) {
  return [c = &clock](OpenOptions& o) { o.clock = c; };
}

DB::DB(Connection main, std::unique_ptr<Pool> read, OpenOptions o)
    : sql_(std::move(main.pool)),
      sqlRead_(std::move(read)),
      dial_(std::move(main.dial)),
      opts_(std::move(o)),
      mainGuard_(*this, *sql_),
      mainQ_(mainGuard_, *dial_) {
  if (sqlRead_) {
    readGuard_.emplace(*this, *sqlRead_);
    readQ_.emplace(*readGuard_, *dial_);
  }
}

DB::~DB() {
  (void)Close();
  // A state goes before the ones it was made from.
  while (!layers_.empty()) layers_.pop_back();
}

DB::TxHandle& DB::txHandleHere() {
  std::lock_guard lk(txHandlesMu_);
  auto& slot = txHandles_[std::this_thread::get_id()];
  if (!slot) slot = std::make_unique<TxHandle>(*this);
  return *slot;
}

bool DB::txOpenHere() const {
  return std::find(tOpenTx.begin(), tOpenTx.end(), this) != tOpenTx.end();
}

Result<int64_t> DB::Guard::exec(const Context& ctx, std::string_view sql, const Args& args) {
  if (db_->txOpenHere()) return fail(ErrStatementInTx);
  return inner_->exec(ctx, sql, args);
}

Result<Rows> DB::Guard::query(const Context& ctx, std::string_view sql, const Args& args) {
  if (db_->txOpenHere()) return fail(ErrStatementInTx);
  return inner_->query(ctx, sql, args);
}

Status DB::Tx(const Context& ctx, const std::function<Status(orm::Tx&)>& fn, bool unsynced) {
  if (txOpenHere()) return fail(ErrNestedTx);
  auto tx = sql_->begin(ctx, unsynced);
  if (!tx) return fail(tx.error());
  TxConn& conn = **tx;
  TxHandle& handle = txHandleHere();
  Status result;
  {
    handle.bind(conn);
    struct Unbind {
      TxHandle& h;
      ~Unbind() { h.unbind(); }
    } unbind{handle};
    TxMark mark(this);
    try {
      result = fn(handle);
    } catch (...) {
      (void)conn.rollback();
      throw;
    }
  }
  if (!result) {
    (void)conn.rollback();
    return result;
  }
  // A Context that ended during the callback ends the transaction too.
  if (auto e = ctx.err()) {
    (void)conn.rollback();
    return fail(*e);
  }
  return conn.commit();
}

Status DB::Close() {
  std::vector<std::function<void()>> stopWork, removeInstance;
  {
    // With the hooks taken under the same lock, no hook added meanwhile is left behind.
    std::lock_guard lk(closeMu_);
    if (closed_) return {};
    closed_ = true;
    stopWork = std::exchange(stopWork_, {});
    removeInstance = std::exchange(removeInstance_, {});
  }
  for (auto it = stopWork.rbegin(); it != stopWork.rend(); ++it) (*it)();
  if (migrated_)
    for (const auto& remove : removeInstance) remove();
  if (sqlRead_) (void)sqlRead_->close();
  return sql_->close();
}

Status DB::onClose(CloseStep step, std::function<void()> fn) {
  std::lock_guard lk(closeMu_);
  if (closed_) return fail(ErrDBClosed);
  (step == CloseStep::StopWork ? stopWork_ : removeInstance_).push_back(std::move(fn));
  return {};
}

void* DB::makeLayerState(std::size_t slot, std::shared_ptr<void> (*make)(DB&)) const {
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock lk(layersMu_);
  while (makers_[slot] != std::thread::id()) {
    // Along the slot's maker, the slot it waits for, that one's maker...: reaching this thread
    // means that the wait would never end.
    for (std::size_t s = slot; makers_[s] != std::thread::id();) {
      if (makers_[s] == me) throw LayerStateCycle();
      auto next = waiting_.find(makers_[s]);
      if (next == waiting_.end()) break;
      s = next->second;
    }
    waiting_[me] = slot;
    layerMade_.wait(lk);
    waiting_.erase(me);
  }
  if (void* p = layerSlots_[slot].load(std::memory_order_relaxed)) return p;
  makers_[slot] = me;
  lk.unlock();
  struct Done {
    const DB& db;
    std::size_t slot;
    ~Done() {
      {
        std::lock_guard layers(db.layersMu_);
        db.makers_[slot] = {};
      }
      db.layerMade_.notify_all();
    }
  } done{*this, slot};
  // Made from the handle, which a layer state may keep (and add close hooks to).
  auto state = make(const_cast<DB&>(*this));
  std::lock_guard layers(layersMu_);
  layers_.push_back(state);
  layerSlots_[slot].store(state.get(), std::memory_order_release);
  return state.get();
}

namespace detail {
std::size_t nextLayerSlot() {
  static std::atomic<std::size_t> next{0};
  const std::size_t slot = next.fetch_add(1);
  // A fixed handful of layers keep state; more means a new one was added without room for it.
  if (slot >= kLayerSlots) {
    std::fprintf(stderr, "orm: mehr Layer-Zustandstypen als Plätze (%zu): kLayerSlots erhöhen\n",
                 kLayerSlots);
    std::fflush(stderr);
    std::abort();
  }
  return slot;
}

void setMigrated(DB& db, bool migrated) { db.migrated_ = migrated; }
OpenOptions& testOptions(DB& db) { return db.opts_; }
}  // namespace detail

Result<std::unique_ptr<DB>> Open(std::shared_ptr<const Driver> driver,
                                 std::vector<Option> options) {
  OpenOptions o;
  for (const auto& opt : options) opt(o);
  auto main = driver->connect();
  if (!main) return fail(main.error());
  std::unique_ptr<Pool> read;
  if (auto* rp = dynamic_cast<const ReadPooler*>(driver.get())) {
    auto r = rp->connectRead();
    if (!r) {
      (void)main->pool->close();
      return fail(r.error());
    }
    read = std::move(*r);
  }
  auto db = std::unique_ptr<DB>(new DB(std::move(*main), std::move(read), std::move(o)));
  db->hostname_ = readHostname();
  db->instanceID_ = NewID();
  return db;
}

void SchemaVersion(DB& db, int version) { db.schemaVersion_ = version; }

std::shared_ptr<const EsRuntime> esRuntime(Handle& h, const Model& m) {
  auto rt = std::make_shared<EsRuntime>();
  rt->h = &h;
  rt->m = &m;
  rt->txOpen = h.txOpen();
  rt->outside = &h.db();
  return rt;
}

namespace {
class PinnedTx final : public orm::Tx {
 public:
  PinnedTx(Handle& inner, std::shared_ptr<const std::atomic<bool>> open)
      : inner_(inner), open_(std::move(open)) {}
  DB& db() override { return inner_.db(); }
  bool inTx() const override { return true; }
  Queryer& q() override { return open_->load() ? inner_.q() : done_; }
  std::shared_ptr<const std::atomic<bool>> txOpen() const override { return open_; }

 private:
  Handle& inner_;
  std::shared_ptr<const std::atomic<bool>> open_;
  DoneQ done_;
};
}  // namespace

std::shared_ptr<Handle> pinTx(Handle& h) {
  auto open = h.txOpen();
  if (!open) return nullptr;
  return std::make_shared<PinnedTx>(h, std::move(open));
}

Queryer& readQ(Handle& h) {
  // A handle over the DB (one that counts or watches statements) keeps its reads.
  if (h.inTx() || &h != static_cast<Handle*>(&h.db())) return h.q();
  DB& db = h.db();
  return db.readQ_ ? static_cast<Queryer&>(*db.readQ_) : db.q();
}

}  // namespace orm
