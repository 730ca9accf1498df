// The SQLite driver on the C API: a writer pool of one connection and a query-only read pool.

#include "orm/sql/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orm/base/hex.h"
#include "orm/sql/driver.h"

namespace orm {

namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr int kProgressEvery = 1000;  // VM steps between checks of the statement's Context
constexpr std::size_t kStmtCacheSize = 64;

bool canEnd(const Context& ctx) { return ctx.stopToken().stop_possible() || ctx.deadline(); }

bool ended(const Context& ctx) {
  if (ctx.stopToken().stop_requested()) return true;
  return ctx.deadline() && Context::Clock::now() >= *ctx.deadline();
}

DbErrorKind classify(int ext) {
  switch (ext) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY:
      return DbErrorKind::Unique;
    case SQLITE_CONSTRAINT_FOREIGNKEY:
      return DbErrorKind::ForeignKey;
    case SQLITE_CONSTRAINT_NOTNULL:
      return DbErrorKind::NotNull;
    case SQLITE_CONSTRAINT_CHECK:
      return DbErrorKind::Check;
    default:
      return DbErrorKind::Other;
  }
}

Error dbError(sqlite3* db) {
  DbErrorInfo info;
  info.sqliteCode = sqlite3_extended_errcode(db);
  info.kind = classify(info.sqliteCode);
  return Error::withDetail(sqlite3_errmsg(db), std::move(info));
}

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class SqliteConn;

// A prepared statement kept by its connection for reuse.
struct CachedStmt {
  sqlite3_stmt* stmt = nullptr;
  bool busy = false;
  ColumnNames names;
  int reprepares = -1;  // SQLite's re-prepare count when names were read
};

// A statement borrowed for one execution; reset (cached) or finalised (uncached) afterwards.
class Stmt {
 public:
  Stmt(sqlite3_stmt* s, CachedStmt* entry) : s_(s), entry_(entry) {}
  Stmt(Stmt&& o) noexcept : s_(std::exchange(o.s_, nullptr)), entry_(o.entry_) {}
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt() {
    if (!s_) return;
    if (entry_) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
      entry_->busy = false;
    } else {
      sqlite3_finalize(s_);
    }
  }
  sqlite3_stmt* get() const { return s_; }

  ColumnNames columns() {
    int reprepares = sqlite3_stmt_status(s_, SQLITE_STMTSTATUS_REPREPARE, 0);
    if (entry_ && entry_->names && entry_->reprepares == reprepares) return entry_->names;
    auto names = std::make_shared<std::vector<std::string>>();
    int n = sqlite3_column_count(s_);
    names->reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(s_, i);
      names->emplace_back(name ? name : "");
    }
    if (entry_) {
      entry_->names = names;
      entry_->reprepares = reprepares;
    }
    return names;
  }

 private:
  sqlite3_stmt* s_;
  CachedStmt* entry_;
};

class SqliteConn final : public Conn {
 public:
  static Result<std::unique_ptr<Conn>> open(const std::string& uri, bool reader) {
    // Without memory statistics SQLite's allocations take no process-wide lock, which every
    // connection's statements would otherwise queue on. Possible only before SQLite starts.
    [[maybe_unused]] static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(
        uri.c_str(), &db,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
        nullptr);
    if (rc != SQLITE_OK) {
      Error e = db ? dbError(db) : Error(sqlite3_errstr(rc));
      sqlite3_close_v2(db);
      return fail(e);
    }
    auto conn = std::unique_ptr<SqliteConn>(new SqliteConn(db));
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_handler(db, &SqliteConn::onBusy, conn.get());
    // Durable commits (synchronous=FULL) unless a transaction asks otherwise.
    static const std::vector<const char*> kWriter = {
        "PRAGMA foreign_keys = 1", "PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL"};
    static const std::vector<const char*> kReader = {"PRAGMA query_only = 1"};
    for (const char* pragma : reader ? kReader : kWriter) {
      // Switching a new file to WAL while another process does the same reports "locked" at
      // once, without the busy handler; the other switch is over within moments.
      int prc = SQLITE_OK;
      for (int attempt = 0; attempt < 200; ++attempt) {
        prc = sqlite3_exec(db, pragma, nullptr, nullptr, nullptr);
        if ((prc & 0xff) != SQLITE_BUSY) break;
        sqlite3_sleep(10);
      }
      if (prc != SQLITE_OK) return fail(dbError(db));
    }
    sqlite3_progress_handler(db, kProgressEvery, &SqliteConn::onProgress, conn.get());
    return std::unique_ptr<Conn>(std::move(conn));
  }

  ~SqliteConn() override {
    for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
    sqlite3_close_v2(db_);
  }

  Result<int64_t> exec(const Context& ctx, std::string_view sql, const Args& args) override {
    if (auto e = ctx.err()) return fail(*e);
    auto st = prepare(sql);
    if (!st) return fail(st.error());
    if (auto b = bind(st->get(), args, SQLITE_STATIC); !b) return fail(b.error());
    const int64_t before = sqlite3_total_changes64(db_);
    int rc;
    {
      Watch w(this, ctx);
      while ((rc = sqlite3_step(st->get())) == SQLITE_ROW) {
      }
    }
    if (rc != SQLITE_DONE) return fail(stepError(ctx));
    // DDL and queries leave sqlite3_changes at the last DML's count.
    return sqlite3_total_changes64(db_) == before ? 0 : sqlite3_changes64(db_);
  }

  Result<std::unique_ptr<Cursor>> query(const Context& ctx, std::string_view sql,
                                        const Args& args) override;

  Status begin(const Context& ctx) override {
    if (auto e = ctx.err()) return fail(*e);
    Watch w(this, ctx);  // the wait for the write lock ends with ctx
    if (auto st = run("BEGIN IMMEDIATE"); !st) {
      if (auto e = ctx.err()) return fail(*e);
      return st;
    }
    return {};
  }

  // synchronous=NORMAL for this one transaction: in WAL mode its commit is not synced, yet the
  // database stays intact; the next synced commit syncs it along. The level can only change
  // outside a transaction, so it is set before BEGIN and put back after the end.
  Status beginUnsynced(const Context& ctx) override {
    if (auto st = run("PRAGMA synchronous = NORMAL"); !st) return st;
    unsynced_ = true;
    auto st = begin(ctx);
    if (!st) resync();
    return st;
  }

  Status commit() override {
    auto st = run("COMMIT");
    if (!st && !sqlite3_get_autocommit(db_)) (void)run("ROLLBACK");
    resync();
    return st;
  }

  Status rollback() override {
    // An interrupted or failed statement may have ended the transaction already.
    Status st;
    if (!sqlite3_get_autocommit(db_)) st = run("ROLLBACK");
    resync();
    return st;
  }

  // A connection whose durable level could not be put back is closed, not reused.
  bool reusable() const override { return sqlite3_get_autocommit(db_) != 0 && !unsynced_; }
  bool inTx() const override { return sqlite3_get_autocommit(db_) == 0; }

  // Sets the Context that the progress handler checks while a statement steps.
  class Watch {
   public:
    Watch(SqliteConn* c, const Context& ctx) : c_(c), prev_(c->ctx_) {
      if (canEnd(ctx)) c_->ctx_ = &ctx;
    }
    ~Watch() { c_->ctx_ = prev_; }

   private:
    SqliteConn* c_;
    const Context* prev_;
  };

  Error stepError(const Context& ctx) {
    int ext = sqlite3_extended_errcode(db_);
    if ((ext & 0xff) == SQLITE_INTERRUPT || (ext & 0xff) == SQLITE_BUSY)
      if (auto e = ctx.err()) return *e;
    return dbError(db_);
  }

 private:
  explicit SqliteConn(sqlite3* db) : db_(db) {}

  // Waits for another connection's lock in the steps sqlite3_busy_timeout takes, for as long,
  // but gives up as soon as the statement's Context ends (a worker being stopped must not wait
  // out another process's write).
  static int onBusy(void* p, int count) {
    static constexpr int kDelaysMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    constexpr int kSteps = static_cast<int>(std::size(kDelaysMs));
    int waited = 0;
    for (int i = 0; i < std::min(count, kSteps); ++i) waited += kDelaysMs[i];
    if (count > kSteps) waited += (count - kSteps) * kDelaysMs[kSteps - 1];
    int delay = std::min(count < kSteps ? kDelaysMs[count] : kDelaysMs[kSteps - 1],
                         kBusyTimeoutMs - waited);
    if (delay <= 0) return 0;
    auto* c = static_cast<SqliteConn*>(p);
    if (!c->ctx_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      return 1;
    }
    return c->ctx_->sleepFor(std::chrono::milliseconds(delay)) ? 1 : 0;
  }

  static int onProgress(void* p) {
    auto* c = static_cast<SqliteConn*>(p);
    return c->ctx_ && ended(*c->ctx_) ? 1 : 0;
  }

  void resync() {
    if (unsynced_ && sqlite3_get_autocommit(db_) && run("PRAGMA synchronous = FULL"))
      unsynced_ = false;
  }

  Status run(const char* sql) {
    auto st = prepare(sql);
    if (!st) return fail(st.error());
    if (sqlite3_step(st->get()) != SQLITE_DONE) return fail(dbError(db_));
    return {};
  }

  Result<Stmt> prepare(std::string_view sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end() && !it->second.busy) {
      it->second.busy = true;
      return Stmt(it->second.stmt, &it->second);
    }
    sqlite3_stmt* s = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &s, &tail) != SQLITE_OK)
      return fail(dbError(db_));
    if (auto st = checkSingle(sql, tail); !st) {
      sqlite3_finalize(s);
      return fail(st.error());
    }
    if (!s) return failf("orm: leere SQL-Anweisung");
    if (it != cache_.end()) return Stmt(s, nullptr);  // the cached one is in use
    if (cache_.size() >= kStmtCacheSize) evictOne();
    if (cache_.size() >= kStmtCacheSize) return Stmt(s, nullptr);
    auto [pos, _] = cache_.emplace(std::string(sql), CachedStmt{s, true, nullptr, -1});
    return Stmt(s, &pos->second);
  }

  // A second statement in the same text would otherwise be skipped silently.
  Status checkSingle(std::string_view sql, const char* tail) {
    if (!tail) return {};
    std::string_view rest = sql.substr(static_cast<std::size_t>(tail - sql.data()));
    if (rest.find_first_not_of(" \t\r\n;") == std::string_view::npos) return {};
    sqlite3_stmt* extra = nullptr;
    sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &extra, nullptr);
    if (!extra) return {};
    sqlite3_finalize(extra);
    return failf("orm: mehrere SQL-Anweisungen in einem Aufruf");
  }

  void evictOne() {
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->second.busy) continue;
      sqlite3_finalize(it->second.stmt);
      cache_.erase(it);
      return;
    }
  }

  static Status bind(sqlite3_stmt* s, const Args& args, sqlite3_destructor_type lifetime) {
    const int want = sqlite3_bind_parameter_count(s);
    if (static_cast<std::size_t>(want) != args.size())
      return failf("sql: expected {} arguments, got {}", want, args.size());
    for (int i = 0; i < want; ++i) {
      const Value& v = args[static_cast<std::size_t>(i)];
      const int at = i + 1;
      int rc = std::visit(
          [&](const auto& x) -> int {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Null>)
              return sqlite3_bind_null(s, at);
            else if constexpr (std::is_same_v<T, int64_t>)
              return sqlite3_bind_int64(s, at, x);
            else if constexpr (std::is_same_v<T, double>)
              return sqlite3_bind_double(s, at, x);
            else if constexpr (std::is_same_v<T, bool>)
              return sqlite3_bind_int64(s, at, x ? 1 : 0);
            else if constexpr (std::is_same_v<T, std::string>)
              return sqlite3_bind_text64(s, at, x.data(), x.size(), lifetime, SQLITE_UTF8);
            else if (x.empty())
              return sqlite3_bind_zeroblob(s, at, 0);  // not NULL
            else
              return sqlite3_bind_blob64(s, at, x.data(), x.size(), lifetime);
          },
          v);
      if (rc != SQLITE_OK) return fail(dbError(sqlite3_db_handle(s)));
    }
    return {};
  }

  sqlite3* db_;
  bool unsynced_ = false;  // synchronous=NORMAL is set and not yet put back
  std::unordered_map<std::string, CachedStmt, StringHash, std::equal_to<>> cache_;
  const Context* ctx_ = nullptr;

  friend class SqliteCursor;
};

// One sqlite3_column_value per column: the sqlite3_column_* accessors each take and release the
// connection's state, which on wide pages cost as much as reading the values.
void readColumn(sqlite3_stmt* s, int i, Value& out) {
  sqlite3_value* v = sqlite3_column_value(s, i);
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      out = static_cast<int64_t>(sqlite3_value_int64(v));
      break;
    case SQLITE_FLOAT:
      out = sqlite3_value_double(v);
      break;
    case SQLITE_TEXT: {
      auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
      std::string_view text(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
      if (auto* str = std::get_if<std::string>(&out))
        str->assign(text);
      else
        out = std::string(text);
      break;
    }
    case SQLITE_BLOB: {
      auto* p = static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
      auto n = static_cast<std::size_t>(sqlite3_value_bytes(v));
      if (auto* b = std::get_if<Bytes>(&out))
        b->assign(p, p + n);
      else
        out = Bytes(p, p + n);
      break;
    }
    default:
      out = Null{};
  }
}

class SqliteCursor final : public Cursor {
 public:
  SqliteCursor(SqliteConn* conn, Stmt stmt, const Context& ctx)
      : conn_(conn), stmt_(std::move(stmt)), ctx_(ctx) {}

  ColumnNames columns() override { return stmt_.columns(); }

  Result<bool> next(std::vector<Value>& row) override {
    if (done_) return false;
    int rc;
    {
      SqliteConn::Watch w(conn_, ctx_);
      rc = sqlite3_step(stmt_.get());
    }
    if (rc == SQLITE_DONE) {
      done_ = true;
      return false;
    }
    if (rc != SQLITE_ROW) {
      done_ = true;
      return fail(conn_->stepError(ctx_));
    }
    const int n = sqlite3_column_count(stmt_.get());
    row.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) readColumn(stmt_.get(), i, row[static_cast<std::size_t>(i)]);
    return true;
  }

 private:
  SqliteConn* conn_;
  Stmt stmt_;
  Context ctx_;
  bool done_ = false;
};

Result<std::unique_ptr<Cursor>> SqliteConn::query(const Context& ctx, std::string_view sql,
                                                  const Args& args) {
  if (auto e = ctx.err()) return fail(*e);
  auto st = prepare(sql);
  if (!st) return fail(st.error());
  // The rows are stepped after the caller's arguments may be gone.
  if (auto b = bind(st->get(), args, SQLITE_TRANSIENT); !b) return fail(b.error());
  return std::unique_ptr<Cursor>(std::make_unique<SqliteCursor>(this, std::move(*st), ctx));
}

class SqliteDriver final : public Driver, public ReadPooler {
 public:
  explicit SqliteDriver(std::string path) : path_(std::move(path)), uri_(sqliteURI(path_)) {}

  Result<Connection> connect() const override {
    Connection c;
    c.pool = std::make_unique<Pool>(PoolConfig{1, {}}, connector(false, "orm: SQLite öffnen"));
    c.dial = sqliteDialect();
    return c;
  }

  std::string Describe() const override { return "SQLite " + path_; }

  Result<std::unique_ptr<Pool>> connectRead() const override {
    if (path_ == ":memory:") return std::unique_ptr<Pool>();
    return std::make_unique<Pool>(PoolConfig{4, {}},
                                  connector(true, "orm: SQLite-Lese-Pool öffnen"));
  }

 private:
  Connector connector(bool reader, const char* prefix) const {
    return [uri = uri_, reader, prefix](const Context&) -> Result<std::unique_ptr<Conn>> {
      auto c = SqliteConn::open(uri, reader);
      if (!c) return fail(wrap(c.error(), prefix));
      return c;
    };
  }

  std::string path_;
  std::string uri_;
};

}  // namespace

std::string sqliteURI(std::string_view path) {
  std::string out = "file:";
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      appendHexByte(out, c, /*upper=*/true);
    }
  }
  return out;
}

std::shared_ptr<const Driver> SQLite(std::string path) {
  return std::make_shared<SqliteDriver>(std::move(path));
}

}  // namespace orm
