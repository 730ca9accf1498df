#include "orm/sql/pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace orm {
namespace {
// Yields a waiter makes before sleeping; measured under load, more only takes CPU from the holder.
constexpr int kSpins = 64;
}  // namespace

using SteadyClock = std::chrono::steady_clock;

struct Pool::State {
  struct Idle {
    std::unique_ptr<Conn> conn;
    SteadyClock::time_point since;
  };

  PoolConfig cfg;
  Connector connect;
  mutable std::mutex mu;
  std::condition_variable_any freed;    // a connection came back or a slot opened
  std::condition_variable_any stopped;  // only the cleaner waits here, for its stop
  std::deque<Idle> idle;                // oldest first; acquire takes the newest
  int numOpen = 0;
  bool closed = false;
  uint64_t changes = 0;  // counts give-backs and freed slots, for waiters
  int sleepers = 0;      // threads waiting on freed
  // idle.size(), readable without mu: a waiter looks at it a little before going to sleep, and
  // takes mu before it trusts it.
  std::atomic<int> available{0};
  std::vector<std::thread::id> holders;

  bool expired(const Idle& i, SteadyClock::time_point now) const {
    return cfg.maxIdleTime.count() > 0 && now - i.since >= cfg.maxIdleTime;
  }

  // Under mu, after every change to idle.
  void countIdle() { available.store(static_cast<int>(idle.size()), std::memory_order_relaxed); }

  void dropHolder(std::thread::id owner) {
    auto it = std::find(holders.begin(), holders.end(), owner);
    if (it != holders.end()) holders.erase(it);
  }

  // Takes back a connection; returns it when it must be closed (outside the lock).
  std::unique_ptr<Conn> put(std::unique_ptr<Conn> c, std::thread::id owner) {
    std::unique_ptr<Conn> closing;
    bool wake;
    {
      std::lock_guard lk(mu);
      dropHolder(owner);
      if (closed || !c->reusable()) {
        --numOpen;
        closing = std::move(c);
      } else {
        idle.push_back(Idle{std::move(c), SteadyClock::now()});
        countIdle();
      }
      wake = bumpChanges();
    }
    // After unlocking: a waiter woken while mu is held would only block on it again.
    if (wake) freed.notify_one();
    return closing;
  }

  // One connection or slot wakes one waiter: waking them all would have every one of them queue
  // on mu for a single connection. A waiter that leaves without taking passes it on.
  void changed() {
    if (bumpChanges()) freed.notify_one();
  }

  // Under mu; whether a waiter sleeps and is to be woken.
  bool bumpChanges() {
    ++changes;
    return sleepers > 0;
  }

  // For what every waiter must see: the pool closed, or several slots opened at once.
  void changedForAll() {
    ++changes;
    freed.notify_all();
  }
};

Pool::Lease& Pool::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    release();
    st_ = std::move(o.st_);
    conn_ = std::move(o.conn_);
    owner_ = o.owner_;
  }
  return *this;
}

void Pool::Lease::release() {
  if (!conn_) return;
  auto close = st_->put(std::move(conn_), owner_);
  close.reset();
  st_.reset();
}

Pool::Pool(PoolConfig cfg, Connector connect) : st_(std::make_shared<State>()) {
  st_->cfg = cfg;
  st_->connect = std::move(connect);
  if (cfg.maxIdleTime.count() > 0)
    cleaner_ = std::jthread([this](std::stop_token stop) { cleanIdle(stop); });
}

Pool::~Pool() { (void)close(); }

Result<Pool::Lease> Pool::acquire(const Context& ctx) {
  if (auto e = ctx.err()) return fail(*e);
  State& s = *st_;
  const auto me = std::this_thread::get_id();
  std::unique_lock lk(s.mu);
  bool spun = false;
  while (true) {
    if (s.closed) return fail(ErrDBClosed);
    if (!s.idle.empty()) {
      State::Idle i = std::move(s.idle.back());
      s.idle.pop_back();
      s.countIdle();
      if (s.expired(i, SteadyClock::now())) {
        --s.numOpen;
        s.changed();
        lk.unlock();
        i.conn.reset();
        lk.lock();
        continue;
      }
      s.holders.push_back(me);
      Lease l;
      l.st_ = st_;
      l.conn_ = std::move(i.conn);
      l.owner_ = me;
      return l;
    }
    if (s.cfg.maxOpen <= 0 || s.numOpen < s.cfg.maxOpen) {
      ++s.numOpen;
      lk.unlock();
      auto c = s.connect(ctx);
      lk.lock();
      if (!c) {
        --s.numOpen;
        s.changed();
        return fail(c.error());
      }
      if (s.closed) {
        --s.numOpen;
        lk.unlock();
        c->reset();
        return fail(ErrDBClosed);
      }
      s.holders.push_back(me);
      Lease l;
      l.st_ = st_;
      l.conn_ = std::move(*c);
      l.owner_ = me;
      return l;
    }
    if (static_cast<int>(s.holders.size()) == s.numOpen &&
        std::all_of(s.holders.begin(), s.holders.end(), [&](auto id) { return id == me; }))
      return fail(ErrPoolHeldByCaller);
    // A connection is usually held for microseconds: look for it a little before sleeping,
    // since a sleeper's wake-up takes longer than that and leaves the connection unused.
    if (!spun) {
      spun = true;
      lk.unlock();
      for (int i = 0; i < kSpins && s.available.load(std::memory_order_relaxed) == 0; ++i)
        std::this_thread::yield();
      lk.lock();
      continue;
    }
    spun = false;
    const std::stop_token& tok = ctx.stopToken();
    const uint64_t seen = s.changes;
    auto changed = [&] { return s.changes != seen || s.closed; };
    ++s.sleepers;
    if (ctx.deadline())
      s.freed.wait_until(lk, tok, *ctx.deadline(), changed);
    else
      s.freed.wait(lk, tok, changed);
    --s.sleepers;
    if (auto e = ctx.err()) {
      if (s.changes != seen) s.changed();
      return fail(*e);
    }
  }
}

Result<int64_t> Pool::exec(const Context& ctx, std::string_view sql, const Args& args) {
  auto lease = acquire(ctx);
  if (!lease) return fail(lease.error());
  return (*lease)->exec(ctx, sql, args);
}

namespace {

// Keeps the connection out of the pool while its rows are read.
class LeasedCursor final : public Cursor {
 public:
  LeasedCursor(Pool::Lease lease, std::unique_ptr<Cursor> inner)
      : lease_(std::move(lease)), inner_(std::move(inner)) {}
  ColumnNames columns() override { return inner_->columns(); }
  Result<bool> next(std::vector<Value>& row) override { return inner_->next(row); }

 private:
  Pool::Lease lease_;  // destroyed last: the cursor lets go of the connection first
  std::unique_ptr<Cursor> inner_;
};

}  // namespace

Result<Rows> Pool::query(const Context& ctx, std::string_view sql, const Args& args) {
  auto lease = acquire(ctx);
  if (!lease) return fail(lease.error());
  auto cur = (*lease)->query(ctx, sql, args);
  if (!cur) return fail(cur.error());
  if (!(*cur)->holdsConnection()) return Rows(std::move(*cur));
  return Rows(std::make_unique<LeasedCursor>(std::move(*lease), std::move(*cur)));
}

Result<std::unique_ptr<TxConn>> Pool::begin(const Context& ctx, bool unsynced) {
  auto lease = acquire(ctx);
  if (!lease) return fail(lease.error());
  if (auto st = unsynced ? (*lease)->beginUnsynced(ctx) : (*lease)->begin(ctx); !st)
    return fail(st.error());
  return std::make_unique<TxConn>(std::move(*lease));
}

Status Pool::close() {
  std::deque<State::Idle> closing;
  {
    std::lock_guard lk(st_->mu);
    if (st_->closed) return {};
    st_->closed = true;
    closing.swap(st_->idle);
    st_->countIdle();
    st_->numOpen -= static_cast<int>(closing.size());
    st_->changedForAll();
  }
  if (cleaner_.joinable()) {
    cleaner_.request_stop();
    cleaner_.join();
  }
  closing.clear();
  return {};
}

int Pool::openConnections() const {
  std::lock_guard lk(st_->mu);
  return st_->numOpen;
}

int Pool::idleConnections() const {
  std::lock_guard lk(st_->mu);
  return static_cast<int>(st_->idle.size());
}

// Sleeps until the oldest idle connection expires. A connection that comes back later expires
// later, and when none is idle nothing can expire sooner than one idle time from now, so the
// cleaner needs no wake-up from give-backs (which would cost every statement a thread switch).
void Pool::cleanIdle(std::stop_token stop) {
  State& s = *st_;
  std::unique_lock lk(s.mu);
  while (!stop.stop_requested()) {
    auto now = SteadyClock::now();
    if (s.idle.empty() || !s.expired(s.idle.front(), now)) {
      auto until =
          s.idle.empty() ? now + s.cfg.maxIdleTime : s.idle.front().since + s.cfg.maxIdleTime;
      s.stopped.wait_until(lk, stop, until, [] { return false; });
      continue;
    }
    std::vector<std::unique_ptr<Conn>> closing;
    while (!s.idle.empty() && s.expired(s.idle.front(), now)) {
      closing.push_back(std::move(s.idle.front().conn));
      s.idle.pop_front();
      --s.numOpen;
    }
    s.countIdle();
    s.changedForAll();
    lk.unlock();
    closing.clear();
    lk.lock();
  }
}

// Cursors of a transaction read on its connection; they are closed when it ends so that none
// touches the connection after it went back to the pool.
class TxCursor;

struct TxConn::Open {
  bool done = false;
  std::vector<TxCursor*> cursors;
};

class TxCursor final : public Cursor {
 public:
  TxCursor(std::shared_ptr<TxConn::Open> open, std::unique_ptr<Cursor> inner)
      : open_(std::move(open)), inner_(std::move(inner)) {
    open_->cursors.push_back(this);
  }
  ~TxCursor() override {
    auto& v = open_->cursors;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }
  ColumnNames columns() override {
    return inner_ ? inner_->columns() : std::make_shared<const std::vector<std::string>>();
  }
  Result<bool> next(std::vector<Value>& row) override {
    if (!inner_) return fail(ErrTxDone);
    return inner_->next(row);
  }
  void end() { inner_.reset(); }

 private:
  std::shared_ptr<TxConn::Open> open_;
  std::unique_ptr<Cursor> inner_;
};

TxConn::TxConn(Pool::Lease lease) : lease_(std::move(lease)), open_(std::make_shared<Open>()) {}

TxConn::~TxConn() {
  if (!open_->done) (void)rollback();
}

// SQLite rolls a transaction back by itself when a statement in it is interrupted; what runs
// after that must not run (and commit) outside of it.
bool TxConn::ended() {
  if (open_->done) return true;
  if (lease_->inTx()) return false;
  finish();
  lease_.release();
  return true;
}

Result<int64_t> TxConn::exec(const Context& ctx, std::string_view sql, const Args& args) {
  if (ended()) return fail(ErrTxDone);
  return lease_->exec(ctx, sql, args);
}

Result<Rows> TxConn::query(const Context& ctx, std::string_view sql, const Args& args) {
  if (ended()) return fail(ErrTxDone);
  auto cur = lease_->query(ctx, sql, args);
  if (!cur) return fail(cur.error());
  if (!(*cur)->holdsConnection()) return Rows(std::move(*cur));
  return Rows(std::make_unique<TxCursor>(open_, std::move(*cur)));
}

void TxConn::finish() {
  open_->done = true;
  for (auto* c : open_->cursors) c->end();
}

Status TxConn::commit() {
  if (ended()) return fail(ErrTxDone);
  finish();
  auto st = lease_->commit();
  lease_.release();
  return st;
}

Status TxConn::rollback() {
  if (open_->done) return fail(ErrTxDone);
  finish();
  auto st = lease_->rollback();
  lease_.release();
  return st;
}

}  // namespace orm
