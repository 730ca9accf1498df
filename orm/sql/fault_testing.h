#pragma once
// Test support: a driver over a real one whose connections fail on demand, as a database that
// goes away or an answer lost on the way do. The faults are switched by the test while the code
// under test runs; header-only, like the other storage test helpers.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "orm/sql/db_testing.h"
#include "orm/sql/driver.h"
#include "orm/sql/pool.h"

namespace orm::testsupport {

inline const Error ErrInjectedDown{"test: database unreachable"};
inline const Error ErrInjectedLostCommit{"test: connection lost after the commit was sent"};

// What the connections of a FaultyDriver do wrong; safe to change from any thread.
class Faults {
 public:
  // While down, connecting and every statement, begin and commit fail before they reach the
  // database (a transaction open meanwhile is rolled back there), and a connection that met the
  // fault is not used again.
  void setDown(bool down) { down_.store(down); }
  bool down() const { return down_.load(); }

  // The next n transactions that ran a statement containing sqlPart are committed, but their
  // committer is told that the connection failed, as when the answer to COMMIT never arrives.
  void loseCommits(int n, std::string sqlPart) { markCommits(n, std::move(sqlPart), true); }
  // The same, but those transactions are rolled back: the database went away before the commit
  // reached it.
  void refuseCommits(int n, std::string sqlPart) { markCommits(n, std::move(sqlPart), false); }
  // Whether the marked commits are carried out before their committer is told they failed.
  bool commitsGoThrough() const {
    std::lock_guard lock(mu_);
    return commitsGoThrough_;
  }
  // Whether a statement's text makes its transaction's commit one to lose.
  bool marks(std::string_view sql) const {
    std::lock_guard lock(mu_);
    return lostCommits_ > 0 && sql.find(lostCommitPart_) != std::string_view::npos;
  }
  bool takeLostCommit() {
    std::lock_guard lock(mu_);
    if (lostCommits_ <= 0) return false;
    --lostCommits_;
    return true;
  }
  int lostCommitsLeft() const {
    std::lock_guard lock(mu_);
    return lostCommits_;
  }

 private:
  void markCommits(int n, std::string sqlPart, bool goThrough) {
    std::lock_guard lock(mu_);
    lostCommits_ = n;
    lostCommitPart_ = std::move(sqlPart);
    commitsGoThrough_ = goThrough;
  }

  std::atomic<bool> down_{false};
  mutable std::mutex mu_;
  int lostCommits_ = 0;           // guarded by mu_
  std::string lostCommitPart_;    // guarded by mu_
  bool commitsGoThrough_ = true;  // guarded by mu_
};

namespace detail {

// One real connection, held through a pool of its own that the real driver made.
class FaultyConn final : public Conn {
 public:
  FaultyConn(std::unique_ptr<Pool> pool, Pool::Lease lease, std::shared_ptr<Faults> faults)
      : pool_(std::move(pool)), lease_(std::move(lease)), faults_(std::move(faults)) {}

  Result<int64_t> exec(const Context& ctx, std::string_view sql, const Args& args) override {
    if (auto st = reach(sql); !st) return fail(st.error());
    return lease_->exec(ctx, sql, args);
  }
  Result<std::unique_ptr<Cursor>> query(const Context& ctx, std::string_view sql,
                                        const Args& args) override {
    if (auto st = reach(sql); !st) return fail(st.error());
    return lease_->query(ctx, sql, args);
  }
  Status begin(const Context& ctx) override {
    if (auto st = reach({}); !st) return st;
    marked_ = false;
    return lease_->begin(ctx);
  }
  Status beginUnsynced(const Context& ctx) override {
    if (auto st = reach({}); !st) return st;
    marked_ = false;
    return lease_->beginUnsynced(ctx);
  }
  Status commit() override {
    if (faults_->down()) {
      broken_ = true;
      (void)lease_->rollback();
      return fail(ErrInjectedDown);
    }
    const bool lose = marked_ && faults_->takeLostCommit();
    marked_ = false;
    if (lose && !faults_->commitsGoThrough()) {
      broken_ = true;
      (void)lease_->rollback();
      return fail(ErrInjectedDown);
    }
    auto st = lease_->commit();
    if (!st || !lose) return st;
    broken_ = true;
    return fail(ErrInjectedLostCommit);
  }
  Status rollback() override {
    marked_ = false;
    if (faults_->down()) broken_ = true;
    return lease_->rollback();
  }
  bool reusable() const override { return !broken_ && lease_->reusable(); }
  bool inTx() const override { return lease_->inTx(); }

 private:
  Status reach(std::string_view sql) {
    if (faults_->down()) {
      broken_ = true;
      return fail(ErrInjectedDown);
    }
    if (lease_->inTx() && faults_->marks(sql)) marked_ = true;
    return {};
  }

  std::unique_ptr<Pool> pool_;  // declared first: the lease goes back before the pool closes
  Pool::Lease lease_;
  std::shared_ptr<Faults> faults_;
  bool broken_ = false;
  bool marked_ = false;  // the open transaction ran a statement whose commit is to be lost
};

}  // namespace detail

// inner's connections behind the faults. The pools keep the real driver's sizes: one writer and
// four readers on SQLite, ten on PostgreSQL.
class FaultyDriver final : public Driver, public ReadPooler {
 public:
  FaultyDriver(const TestDatabase& database, std::shared_ptr<Faults> faults)
      : inner_(database.driver()),
        sqlite_(database.backend() == Backend::SQLite),
        faults_(std::move(faults)) {}

  Result<Connection> connect() const override {
    auto probe = inner_->connect();
    if (!probe) return fail(probe.error());
    (void)probe->pool->close();
    Connection c;
    c.dial = std::move(probe->dial);
    c.pool = std::make_unique<Pool>(PoolConfig{sqlite_ ? 1 : 10, {}}, connector(false));
    return c;
  }

  std::string Describe() const override { return inner_->Describe(); }

  Result<std::unique_ptr<Pool>> connectRead() const override {
    if (!sqlite_) return std::unique_ptr<Pool>();
    return std::make_unique<Pool>(PoolConfig{4, {}}, connector(true));
  }

 private:
  Connector connector(bool reader) const {
    return [inner = inner_, faults = faults_,
            reader](const Context& ctx) -> Result<std::unique_ptr<Conn>> {
      if (faults->down()) return fail(ErrInjectedDown);
      std::unique_ptr<Pool> pool;
      if (reader) {
        auto r = dynamic_cast<const ReadPooler&>(*inner).connectRead();
        if (!r) return fail(r.error());
        pool = std::move(*r);
      } else {
        auto c = inner->connect();
        if (!c) return fail(c.error());
        pool = std::move(c->pool);
      }
      auto lease = pool->acquire(ctx);
      if (!lease) return fail(lease.error());
      return std::unique_ptr<Conn>(
          std::make_unique<detail::FaultyConn>(std::move(pool), std::move(*lease), faults));
    };
  }

  std::shared_ptr<const Driver> inner_;
  bool sqlite_;
  std::shared_ptr<Faults> faults_;
};

}  // namespace orm::testsupport
