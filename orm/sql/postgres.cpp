// The PostgreSQL driver on libpq: a pool of up to ten connections, parameters in text form (bytes
// in binary), results mapped by type OID, statements cancelled when their Context ends.

#include <libpq-fe.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <regex>
#include <stop_token>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orm/sql/driver.h"
#include "orm/sql/postgres_wire.h"

namespace orm {

namespace {

using namespace pg;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr int kMaxOpen = 10;
constexpr auto kMaxIdle = 5min;
constexpr auto kPingTimeout = 10s;
// How long a cancelled statement may take to give up before its connection is dropped.
constexpr auto kCancelGrace = 5s;
constexpr auto kConnectSlice = 50ms;

int pollMillis(SteadyClock::time_point until) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

class PgConn final : public Conn {
 public:
  static Result<std::unique_ptr<Conn>> open(const std::string& dsn, const Context& ctx) {
    const char* keys[] = {"dbname", "client_encoding", nullptr};
    const char* vals[] = {dsn.c_str(), "UTF8", nullptr};
    auto conn = std::unique_ptr<PgConn>(new PgConn(PQconnectStartParams(keys, vals, 1)));
    if (!conn->c_) return failf("orm: libpq: kein Speicher");
    if (auto st = conn->handshake(ctx); !st) return fail(st.error());
    // Server notices (such as those of DROP ... CASCADE) are not errors; nothing prints them.
    PQsetNoticeProcessor(
        conn->c_, [](void*, const char*) {}, nullptr);
    conn->cancel_ = PQgetCancel(conn->c_);
    conn->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!conn->cancel_ || conn->wake_ < 0) return failf("orm: PostgreSQL-Verbindung vorbereiten");
    return std::unique_ptr<Conn>(std::move(conn));
  }

  ~PgConn() override {
    if (cancel_) PQfreeCancel(cancel_);
    if (wake_ >= 0) ::close(wake_);
    PQfinish(c_);
  }

  Result<int64_t> exec(const Context& ctx, std::string_view sql, const Args& args) override {
    auto r = run(ctx, sql, args);
    if (!r) return fail(r.error());
    int64_t n = 0;
    const char* tuples = PQcmdTuples(r->get());
    std::from_chars(tuples, tuples + std::strlen(tuples), n);
    return n;
  }

  Result<std::unique_ptr<Cursor>> query(const Context& ctx, std::string_view sql,
                                        const Args& args) override {
    auto r = run(ctx, sql, args);
    if (!r) return fail(r.error());
    return std::unique_ptr<Cursor>(std::make_unique<PgCursor>(std::move(*r)));
  }

  Status begin(const Context& ctx) override {
    auto r = run(ctx, "BEGIN", {});
    if (!r) return fail(r.error());
    return {};
  }

  Status commit() override {
    auto r = run(Context::Background(), "COMMIT", {});
    if (!r) return fail(r.error());
    // A transaction that already failed answers COMMIT with ROLLBACK.
    if (std::string_view(PQcmdStatus(r->get())) == "ROLLBACK")
      return failf("commit unexpectedly resulted in rollback");
    return {};
  }

  Status rollback() override {
    if (PQtransactionStatus(c_) == PQTRANS_IDLE) return {};
    auto r = run(Context::Background(), "ROLLBACK", {});
    if (!r) return fail(r.error());
    return {};
  }

  bool reusable() const override {
    return !broken_ && PQstatus(c_) == CONNECTION_OK && PQtransactionStatus(c_) == PQTRANS_IDLE;
  }
  // A transaction in error stays open: the server refuses its statements until ROLLBACK.
  bool inTx() const override {
    auto t = PQtransactionStatus(c_);
    return t == PQTRANS_INTRANS || t == PQTRANS_INERROR || t == PQTRANS_ACTIVE;
  }

 private:
  explicit PgConn(PGconn* c) : c_(c) {}

  Status handshake(const Context& ctx) {
    if (PQstatus(c_) == CONNECTION_BAD) return failf("{}", trimmed(PQerrorMessage(c_)));
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) return failf("{}", trimmed(PQerrorMessage(c_)));
      const short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
      if (auto w = waitConnecting(events, ctx); !w) return w;
      st = PQconnectPoll(c_);
    }
    return {};
  }

  // Cancellation cannot interrupt a connection attempt, so the wait is sliced.
  Status waitConnecting(short events, const Context& ctx) {
    while (true) {
      if (auto e = ctx.err()) return fail(*e);
      auto until = SteadyClock::now() + kConnectSlice;
      if (ctx.deadline() && *ctx.deadline() < until) until = *ctx.deadline();
      pollfd p{PQsocket(c_), events, 0};
      int n = ::poll(&p, 1, pollMillis(until));
      if (n > 0) return {};
      if (n < 0 && errno != EINTR) return failf("poll: {}", std::strerror(errno));
    }
  }

  Result<PgResult> run(const Context& ctx, std::string_view sql, const Args& args) {
    if (auto e = ctx.err()) return fail(*e);
    auto params = Params::of(args);
    if (!params) return fail(params.error());
    auto name = prepared(ctx, sql, *params);
    if (!name) return fail(name.error());
    if (!*name) {
      const std::string text(sql);
      if (!PQsendQueryParams(c_, text.c_str(), params->size(), params->types(), params->values(),
                             params->lengths(), params->formats(), 0))
        return fail(connectionError());
      return await(ctx);
    }
    if (!PQsendQueryPrepared(c_, (*name)->c_str(), params->size(), params->values(),
                             params->lengths(), params->formats(), 0))
      return fail(connectionError());
    return await(ctx);
  }

  // Data statements are prepared once per connection: planning a statement over a partitioned
  // table costs more than running it. The key carries the parameter types, which a prepared
  // statement fixes. A statement the server refuses to prepare fails as it would have run.
  Result<const std::string*> prepared(const Context& ctx, std::string_view sql,
                                      const Params& params) {
    static constexpr std::string_view kCached[] = {"SELECT", "INSERT", "UPDATE", "DELETE", "WITH"};
    bool cacheable = false;
    for (auto kw : kCached)
      if (sql.size() >= kw.size() && strncasecmp(sql.data(), kw.data(), kw.size()) == 0)
        cacheable = true;
    if (!cacheable) return static_cast<const std::string*>(nullptr);
    std::string key(sql);
    key.push_back('\0');
    for (int i = 0; i < params.size(); ++i) key += params.types()[i] == 0 ? 't' : 'b';
    if (auto it = statements_.find(key); it != statements_.end()) return &it->second;
    if (statements_.size() >= kMaxPrepared || PQtransactionStatus(c_) == PQTRANS_INERROR)
      return static_cast<const std::string*>(nullptr);
    std::string name = fmt::format("tsrn_{}", statements_.size() + 1);
    const std::string text(sql);
    if (!PQsendPrepare(c_, name.c_str(), text.c_str(), params.size(), params.types()))
      return fail(connectionError());
    if (auto r = await(ctx); !r) return fail(r.error());
    return &statements_.emplace(std::move(key), std::move(name)).first->second;
  }

  static constexpr std::size_t kMaxPrepared = 512;
  std::unordered_map<std::string, std::string> statements_;

  Error connectionError() {
    if (PQstatus(c_) == CONNECTION_BAD) broken_ = true;
    return Error(trimmed(PQerrorMessage(c_)));
  }

  // Waits for the statement's result. When the Context ends first, the server is asked to cancel
  // it; a statement that still does not stop costs its connection.
  Result<PgResult> await(const Context& ctx) {
    std::atomic<bool> stopped{false};
    auto onStop = [&] {
      stopped = true;
      const uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    };
    std::optional<std::stop_callback<decltype(onStop)>> cb;
    if (ctx.stopToken().stop_possible()) cb.emplace(ctx.stopToken(), onStop);

    bool cancelSent = false;
    SteadyClock::time_point giveUp{};
    while (PQisBusy(c_)) {
      const bool due = stopped || (ctx.deadline() && SteadyClock::now() >= *ctx.deadline());
      if (due && !cancelSent) {
        char buf[256];
        PQcancel(cancel_, buf, sizeof buf);
        cancelSent = true;
        giveUp = SteadyClock::now() + kCancelGrace;
      }
      int timeout = -1;
      if (cancelSent)
        timeout = pollMillis(giveUp);
      else if (ctx.deadline())
        timeout = pollMillis(*ctx.deadline());
      if (cancelSent && timeout == 0) {
        broken_ = true;
        return fail(ctx.err().value_or(ErrCanceled));
      }
      pollfd fds[2] = {{PQsocket(c_), POLLIN, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(fds, 2, timeout);
      if (n < 0 && errno != EINTR) {
        broken_ = true;
        return failf("poll: {}", std::strerror(errno));
      }
      if (n > 0 && (fds[1].revents & POLLIN)) {
        uint64_t drained;
        (void)!::read(wake_, &drained, sizeof drained);
      }
      if (n > 0 && fds[0].revents && !PQconsumeInput(c_)) return fail(connectionError());
    }
    cb.reset();

    PgResult first;
    while (PGresult* r = PQgetResult(c_)) {
      if (!first)
        first.reset(r);
      else
        PQclear(r);
    }
    if (!first) return fail(connectionError());
    const auto status = PQresultStatus(first.get());
    const bool ok =
        status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY;
    if (cancelSent) {
      const char* state = PQresultErrorField(first.get(), PG_DIAG_SQLSTATE);
      // A cancel that found nothing to stop could hit this connection's next statement.
      if (!state || std::string_view(state) != "57014") broken_ = true;
      if (!ok) return fail(ctx.err().value_or(ErrCanceled));
    }
    if (!ok) {
      if (PQstatus(c_) == CONNECTION_BAD) broken_ = true;
      return fail(resultError(first.get()));
    }
    return first;
  }

  PGconn* c_;
  PGcancel* cancel_ = nullptr;
  int wake_ = -1;
  bool broken_ = false;
};

// The values libpq would use for host, hostaddr, port and dbname: the connection string's own,
// else its defaults (the PG* environment variables among them). Nothing else is read.
struct PgTarget {
  std::string host, hostaddr, port, dbname, user, service;
};

PgTarget pgTarget(const std::string& dsn) {
  PgTarget t;
  auto take = [&t](PQconninfoOption* opts) {
    for (auto* o = opts; o && o->keyword; ++o) {
      if (!o->val || !*o->val) continue;
      const std::string_view k = o->keyword;
      std::string* into = k == "host"       ? &t.host
                          : k == "hostaddr" ? &t.hostaddr
                          : k == "port"     ? &t.port
                          : k == "dbname"   ? &t.dbname
                          : k == "user"     ? &t.user
                          : k == "service"  ? &t.service
                                            : nullptr;
      if (into && into->empty()) *into = o->val;
    }
  };
  if (PQconninfoOption* given = PQconninfoParse(dsn.c_str(), nullptr)) {
    take(given);
    PQconninfoFree(given);
  }
  if (PQconninfoOption* defaults = PQconndefaults()) {
    take(defaults);
    PQconninfoFree(defaults);
  }
  return t;
}

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t comma; (comma = s.find(',', start)) != std::string::npos; start = comma + 1)
    out.push_back(s.substr(start, comma - start));
  out.push_back(s.substr(start));
  return out;
}

// "PostgreSQL 127.0.0.1:5432/pelorin"; several hosts each with their port, joined by ","; or
// "PostgreSQL service gw".
std::string describePostgres(std::string_view product, const std::string& dsn) {
  const PgTarget t = pgTarget(dsn);
  // A service's host and database are in its file, which only libpq's connect reads: name it.
  if (!t.service.empty()) return fmt::format("{} service {}", product, t.service);
  const auto hosts = splitList(t.host.empty() ? t.hostaddr : t.host);
  const auto ports = splitList(t.port.empty() ? "5432" : t.port);
  std::string out = fmt::format("{} ", product);
  for (size_t i = 0; i < hosts.size(); ++i) {
    std::string host = hosts[i].empty() ? "unix-socket" : hosts[i];
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    const std::string& port = ports.size() == hosts.size() ? ports[i] : ports[0];
    out += fmt::format("{}{}:{}", i ? "," : "", host, port.empty() ? "5432" : port);
  }
  // Without a database name libpq connects to the one named like the user.
  return out + "/" + (t.dbname.empty() ? t.user : t.dbname);
}

// libpq's errors may quote the connection string or a value it split wrongly: the whole URI, or
// the piece of an unencoded password that it took for a port or a keyword. Every text that may
// be (part of) a password is masked: a URI's user information up to its last "@", a password
// parameter, and the rest of the string after password=, each also percent-decoded and in its
// pieces between separators.
Error withoutPassword(const Error& err, const std::string& dsn) {
  static const std::regex places[] = {std::regex(R"(^postgres(?:ql)?://[^:@/]*:(.*)@)"),
                                      std::regex(R"([?&]password=([^&]*))"),
                                      std::regex(R"(\bpassword\s*=\s*(.*))")};
  std::vector<std::string> secrets;
  auto add = [&secrets](const std::string& s) {
    if (s.size() < 3) return;
    secrets.push_back(s);
    size_t start = 0;
    for (size_t end; start < s.size(); start = end + 1) {
      end = s.find_first_of(" \t\n/@:?&=',;\\\"", start);
      if (end == std::string::npos) end = s.size();
      if (end - start >= 3 && end - start < s.size())
        secrets.push_back(s.substr(start, end - start));
    }
  };
  for (const auto& re : places) {
    std::smatch m;
    if (!std::regex_search(dsn, m, re)) continue;
    const std::string raw = m[1].str();
    add(raw);
    std::string decoded;
    for (size_t i = 0; i < raw.size(); ++i) {
      unsigned byte = 0;
      if (raw[i] == '%' && i + 2 < raw.size() &&
          std::from_chars(raw.data() + i + 1, raw.data() + i + 3, byte, 16).ptr ==
              raw.data() + i + 3) {
        decoded.push_back(static_cast<char>(byte));
        i += 2;
      } else {
        decoded.push_back(raw[i]);
      }
    }
    if (decoded != raw) add(decoded);
  }
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string text = err.text();
  for (const auto& secret : secrets)
    for (size_t at; (at = text.find(secret)) != std::string::npos;)
      text.replace(at, secret.size(), "***");
  if (text == err.text()) return err;
  return Error(text, err);
}

class PgDriver final : public Driver {
 public:
  PgDriver(std::string dsn, bool yb) : dsn_(std::move(dsn)), yb_(yb) {}

  std::string Describe() const override {
    return describePostgres(yb_ ? "YugabyteDB" : "PostgreSQL", dsn_);
  }

  Result<Connection> connect() const override {
    const std::string_view product = yb_ ? "YugabyteDB" : "PostgreSQL";
    char* err = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(dsn_.c_str(), &err);
    if (!parsed) {
      Error cause(trimmed(err ? err : "ungültiger Verbindungs-String"));
      if (err) PQfreemem(err);
      return fail(wrap(withoutPassword(cause, dsn_), fmt::format("orm: {} öffnen", product)));
    }
    PQconninfoFree(parsed);

    Connection c;
    c.pool =
        std::make_unique<Pool>(PoolConfig{kMaxOpen, kMaxIdle},
                               [dsn = dsn_](const Context& ctx) { return PgConn::open(dsn, ctx); });
    if (auto st = ping(*c.pool); !st) {
      (void)c.pool->close();
      return fail(
          wrap(withoutPassword(st.error(), dsn_), fmt::format("orm: {} erreichen", product)));
    }
    c.dial = pgDialect(yb_);
    return c;
  }

 private:
  static Status ping(Pool& pool) {
    const Context ctx = Context::Background().withTimeout(kPingTimeout);
    auto r = pool.exec(ctx, ";");
    if (!r) return fail(r.error());
    return {};
  }

  std::string dsn_;
  bool yb_;
};

}  // namespace

std::shared_ptr<const Driver> Postgres(std::string dsn) {
  return std::make_shared<PgDriver>(std::move(dsn), false);
}

}  // namespace orm
