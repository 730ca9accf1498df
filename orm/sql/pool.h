#pragma once
// Connections and the pool that shares them: a maximum of open connections, idle connections
// closed after a while, and an acquire that gives up when the caller's Context ends.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "orm/sql/queryer.h"

namespace orm {

inline const Error ErrTxDone{"sql: transaction has already been committed or rolled back"};
// Waiting would never end: every connection of the pool is held by the waiting thread itself.
inline const Error ErrPoolHeldByCaller{
    "orm: alle Verbindungen des Pools sind von diesem Thread belegt (offene Rows zuerst lesen "
    "oder schließen)"};

// One database connection, used by one thread at a time.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Result<int64_t> exec(const Context& ctx, std::string_view sql, const Args& args) = 0;
  virtual Result<std::unique_ptr<Cursor>> query(const Context& ctx, std::string_view sql,
                                                const Args& args) = 0;
  virtual Status begin(const Context& ctx) = 0;
  // begin for a transaction whose commit need not wait for the disk: one that a power loss may
  // undo but not damage. Databases without such a commit begin as usual.
  virtual Status beginUnsynced(const Context& ctx) { return begin(ctx); }
  // Both leave the connection outside a transaction, also when they fail.
  virtual Status commit() = 0;
  virtual Status rollback() = 0;
  // False once the connection cannot be used again; the pool then closes it.
  virtual bool reusable() const = 0;
  // Whether a transaction is open; a failed or interrupted statement may have ended it.
  virtual bool inTx() const = 0;
};

using Connector = std::function<Result<std::unique_ptr<Conn>>(const Context&)>;

struct PoolConfig {
  int maxOpen = 0;                          // 0: no limit
  std::chrono::nanoseconds maxIdleTime{0};  // 0: idle connections stay open
};

class TxConn;

class Pool final : public Queryer {
 public:
  struct State;

  // A connection taken from the pool; going out of scope gives it back. A lease, and the Rows or
  // transaction holding one, belongs to the thread that took it.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& o) noexcept;
    ~Lease() { release(); }
    Conn* operator->() const { return conn_.get(); }
    Conn& operator*() const { return *conn_; }
    void release();

   private:
    friend class Pool;
    std::shared_ptr<State> st_;
    std::unique_ptr<Conn> conn_;
    std::thread::id owner_;
  };

  Pool(PoolConfig cfg, Connector connect);
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Result<int64_t> exec(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  Result<Rows> query(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  // Begins a transaction on a connection of its own (with unsynced, see Conn::beginUnsynced).
  Result<std::unique_ptr<TxConn>> begin(const Context& ctx, bool unsynced = false);
  Result<Lease> acquire(const Context& ctx);
  // Closes the idle connections now and the others when they come back; later acquires fail.
  Status close();

  int openConnections() const;
  int idleConnections() const;

 private:
  void cleanIdle(std::stop_token stop);

  std::shared_ptr<State> st_;
  std::jthread cleaner_;
};

// An open transaction on one connection. Rows it returned end with it.
class TxConn final : public Queryer {
 public:
  explicit TxConn(Pool::Lease lease);
  ~TxConn() override;
  TxConn(const TxConn&) = delete;
  TxConn& operator=(const TxConn&) = delete;

  Result<int64_t> exec(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  Result<Rows> query(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  Status commit();
  Status rollback();

 private:
  friend class TxCursor;
  struct Open;
  void finish();
  // Ends this object's side when the database ended the transaction by itself.
  bool ended();

  Pool::Lease lease_;
  std::shared_ptr<Open> open_;
};

}  // namespace orm
