// A single-row insert in its own transaction, through the database layer and through the raw C
// API with the same statement and connection settings. PostgreSQL runs when PELORIN_TEST_PG_DSN is
// set (make bench starts a throwaway server). On SQLite, sync:0 turns the fsync of every commit
// off on both sides, which leaves the layer's own cost visible.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include "orm/sql/db.h"
#include "orm/sql/db_testing.h"
#include "orm/sql/sqlite.h"

namespace {

using orm::testsupport::Backend;
using orm::testsupport::TestDatabase;

// Times one insert per transaction, with every function creating its own database and table and
// numbering its rows from 0. The layer's version serves both databases, while the raw side has one
// function for each C library. All of them share the table definition, the insert text and the
// payload, so the difference lies in the calls around them. The sync argument reaches the code as
// state.range(0) and exists only for the SQLite benchmarks.
constexpr const char* kTable = "CREATE TABLE bench (id TEXT PRIMARY KEY, n BIGINT, payload TEXT)";
constexpr const char* kInsert = "INSERT INTO bench (id, n, payload) VALUES (?, ?, ?)";
const std::string kPayload(100, 'p');

// Padding to 12 digits makes text order equal numeric order, so new keys go at the end of the
// index: 9 gives row-000000000009 and 10 gives row-000000000010, whereas unpadded row-10 would
// sort before row-9.
std::string rowID(int64_t i) { return fmt::format("row-{:012}", i); }

// On null the run is already marked as skipped, so callers just return.
std::unique_ptr<TestDatabase> makeDatabase(benchmark::State& state, Backend b) {
  if (b == Backend::Postgres && orm::testsupport::pgTestDSN().empty()) {
    state.SkipWithError("PELORIN_TEST_PG_DSN is not set");
    return nullptr;
  }
  auto d = TestDatabase::create(b);
  if (!d) {
    state.SkipWithError(d.error().text().c_str());
    return nullptr;
  }
  return std::move(*d);
}

constexpr const char* kNoSync = "PRAGMA synchronous = OFF";

void insertThroughLayer(benchmark::State& state, Backend b) {
  auto tmp = makeDatabase(state, b);
  if (!tmp) return;
  auto db = tmp->open();
  if (!db) return state.SkipWithError(db.error().text().c_str());
  const auto ctx = orm::Context::Background();
  if (!(*db)->q().exec(ctx, kTable)) return state.SkipWithError("create table");
  // The backend is tested first because the PostgreSQL benchmark is registered without an
  // argument, and range(0) would have nothing to read.
  if (b == Backend::SQLite && state.range(0) == 0) (void)(*db)->q().exec(ctx, kNoSync);
  int64_t i = 0;
  for (auto _ : state) {
    auto st = (*db)->Tx(ctx, [&](orm::Tx& tx) -> orm::Status {
      auto r = tx.q().exec(ctx, kInsert, {rowID(i), i, kPayload});
      if (!r) return orm::fail(r.error());
      return {};
    });
    if (!st) return state.SkipWithError(st.error().text().c_str());
    ++i;
  }
}

// The raw baseline prepares its statements once, as the layer's statement cache does.
void insertThroughSQLite(benchmark::State& state) {
  auto tmp = makeDatabase(state, Backend::SQLite);
  if (!tmp) return;
  sqlite3* db = nullptr;
  const std::string uri = orm::sqliteURI(tmp->path());
  sqlite3_open_v2(
      uri.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA foreign_keys = 1; PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, kTable, nullptr, nullptr, nullptr);
  if (state.range(0) == 0) sqlite3_exec(db, kNoSync, nullptr, nullptr, nullptr);
  sqlite3_stmt *begin, *insert, *commit;
  // BEGIN IMMEDIATE takes the write lock at once instead of at the first write.
  sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr);
  sqlite3_prepare_v2(db, kInsert, -1, &insert, nullptr);
  sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
  int64_t i = 0;
  for (auto _ : state) {
    sqlite3_step(begin);
    sqlite3_reset(begin);
    const std::string id = rowID(i);
    // SQLITE_STATIC means SQLite keeps the pointer without copying, so id has to live until the
    // insert has been stepped.
    sqlite3_bind_text(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 2, i);
    sqlite3_bind_text(insert, 3, kPayload.data(), static_cast<int>(kPayload.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) return state.SkipWithError(sqlite3_errmsg(db));
    // Binding to a statement that was stepped but not reset is refused, so this must happen before
    // the next iteration binds its values.
    sqlite3_reset(insert);
    if (sqlite3_step(commit) != SQLITE_DONE) return state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_reset(commit);
    ++i;
  }
  sqlite3_finalize(begin);
  sqlite3_finalize(insert);
  sqlite3_finalize(commit);
  sqlite3_close_v2(db);
}

void insertThroughLibpq(benchmark::State& state) {
  auto tmp = makeDatabase(state, Backend::Postgres);
  if (!tmp) return;
  // PQconnectdb returns an object even when the connection fails; it holds the error text and
  // still needs PQfinish.
  PGconn* c = PQconnectdb(tmp->dsn().c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    state.SkipWithError(PQerrorMessage(c));
    PQfinish(c);
    return;
  }
  auto run = [&](const char* sql, int n, const char* const* values) {
    // PQexecParams takes one command per call, so each row costs three round trips: BEGIN, the
    // insert and COMMIT.
    PGresult* r = PQexecParams(c, sql, n, nullptr, values, nullptr, nullptr, 0);
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    return ok;
  };
  run(kTable, 0, nullptr);
  // libpq expects $1, $2, $3 where the shared statement has question marks.
  const std::string insert = orm::rebindDollar(kInsert);
  int64_t i = 0;
  for (auto _ : state) {
    // The values array holds only pointers into these strings, so both must outlive the call. The
    // number travels as text and the server converts it.
    const std::string id = rowID(i), n = std::to_string(i);
    const char* values[] = {id.c_str(), n.c_str(), kPayload.c_str()};
    if (!run("BEGIN", 0, nullptr) || !run(insert.c_str(), 3, values) || !run("COMMIT", 0, nullptr))
      return state.SkipWithError(PQerrorMessage(c));
    ++i;
  }
  PQfinish(c);
}

void BM_SQLiteInsertTx_Layer(benchmark::State& s) { insertThroughLayer(s, Backend::SQLite); }
void BM_SQLiteInsertTx_Raw(benchmark::State& s) { insertThroughSQLite(s); }
void BM_PostgresInsertTx_Layer(benchmark::State& s) { insertThroughLayer(s, Backend::Postgres); }
void BM_PostgresInsertTx_Raw(benchmark::State& s) { insertThroughLibpq(s); }

// Real time is reported because waiting for the disk or the server uses hardly any CPU time of
// this process.
BENCHMARK(BM_SQLiteInsertTx_Raw)->ArgName("sync")->Arg(1)->Arg(0)->UseRealTime();
BENCHMARK(BM_SQLiteInsertTx_Layer)->ArgName("sync")->Arg(1)->Arg(0)->UseRealTime();
BENCHMARK(BM_PostgresInsertTx_Raw)->UseRealTime();
BENCHMARK(BM_PostgresInsertTx_Layer)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
