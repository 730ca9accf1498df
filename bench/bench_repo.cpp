// Insert, Get and a 50-row Query of a tenant-bound model through the repository, against the same
// statements through the database layer's queryer and through the raw C API (libsqlite3, libpq),
// each producing the same record values (new IDs and times on insert; IDs and times parsed on
// reads). PostgreSQL runs when PELORIN_TEST_PG_DSN is set. On SQLite synchronous is OFF on every
// side, so the fsync of each write does not hide the layers' own cost.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <charconv>

#include "orm/base/clock.h"
#include "orm/crud/repo.h"
#include "orm/migrate/schema.h"
#include "orm/migrate/systables.h"
#include "orm/model/resolve.h"
#include "orm/sql/db_testing.h"
#include "orm/sql/sqlite.h"

namespace {

using orm::testsupport::Backend;
using orm::testsupport::TestDatabase;

// The field order matters beyond this struct. The readers below take columns by position, from ID
// at 0 to Confirmation at 7, and the insert binds its values in the same order. A field added or
// moved here means changing insertArgs, fromValues and the raw readers and binders too.
struct Outbox {
  orm::ID ID;
  orm::Time CreatedAt;
  orm::Time UpdatedAt;
  std::string Recipient;
  std::string Subject;
  std::string Status;
  int64_t Attempts = 0;
  bool Confirmation = false;
  ORM_FIELDS(Outbox, ORM_F(ID, "pk"), ORM_F(CreatedAt, "autocreate"),
             ORM_F(UpdatedAt, "autoupdate"), ORM_F(Recipient, "required"), ORM_M(Subject),
             ORM_F(Status, "enum=pending|sent|failed,default=pending"), ORM_M(Attempts),
             ORM_M(Confirmation))
};

constexpr int kRows = 1000;  // rows present for Get
// Must not exceed kRows, or no page could fill up and each query benchmark would stop at its size
// check.
constexpr int kPage = 50;

// Leaves the ID, both times and Status unset: the repository's Insert or prepare supplies them.
// Attempts runs through 0 to 4, so i = 7 gives 2.
Outbox sample(int64_t i) {
  Outbox o;
  o.Recipient = "empfaenger@example.org";
  o.Subject = fmt::format("Neue Nachricht {}", i);
  o.Attempts = i % 5;
  return o;
}

// The model is bound to a tenant, so its calls need a context that carries one. It is built on
// first use and then shared, which keeps its cost out of the loops.
const orm::Context& ctx() {
  static const orm::Context c = orm::WithTenant(orm::Context::Background(), orm::SingleTenant);
  return c;
}

// A migrated database with kRows rows, and the model's statements.
struct Fixture {
  // Declared before db so that the handle is destroyed first, while the temporary database is
  // still there.
  std::unique_ptr<TestDatabase> tmp;
  std::unique_ptr<orm::DB> db;
  // Keys of the inserted rows in insertion order; the Get benchmarks cycle through them.
  std::vector<orm::ID> ids;
  // The model's statements (kept apart from the handle, which the raw SQLite side closes).
  std::string insert, get, page;

  // Builds everything a benchmark needs before its timed loop starts. On failure it has already
  // marked the state as skipped and returns null, so the caller has only to return. The library
  // may call a benchmark function several times while it settles the iteration count, and each
  // call gets a fresh database.
  static std::unique_ptr<Fixture> make(benchmark::State& state, Backend b) {
    if (b == Backend::Postgres && orm::testsupport::pgTestDSN().empty()) {
      state.SkipWithError("PELORIN_TEST_PG_DSN is not set");
      return nullptr;
    }
    auto f = std::make_unique<Fixture>();
    // Returns a plain nullptr, which converts to the empty unique_ptr that make returns.
    auto skip = [&](const orm::Error& e) {
      state.SkipWithError(e.text().c_str());
      return nullptr;
    };
    auto d = TestDatabase::create(b);
    if (!d) return skip(d.error());
    f->tmp = std::move(*d);
    auto db = f->tmp->open();
    if (!db) return skip(db.error());
    f->db = std::move(*db);
    orm::DB& h = *f->db;
    const auto bg = orm::Context::Background();
    // The order counts: the model is registered before resolve works on the registry, and the
    // schema is applied before the first row goes in. The model's statements are read after
    // resolve as well.
    orm::Register<Outbox>(h, orm::ModelKind::CRUD);
    if (auto st = orm::bootstrapSystemTables(h, bg); !st) return skip(st.error());
    if (auto st = h.tenants().bootstrap(bg); !st) return skip(st.error());
    if (auto st = orm::resolve(h.registry()); !st) return skip(st.error());
    if (auto st = orm::applySchema(h, bg); !st) return skip(st.error());
    // This setting belongs to the connection and is not stored in the file, which is why
    // RawSQLite::open sets it again.
    if (b == Backend::SQLite) (void)h.q().exec(bg, "PRAGMA synchronous = OFF");
    const orm::Model* m = h.registry().find(typeid(Outbox));
    f->insert = m->sqlc.insert;
    f->get = m->sqlc.getByPK;
    auto repo = orm::Repo<Outbox>(h);
    for (int i = 0; i < kRows; ++i) {
      Outbox o = sample(i);
      if (auto st = repo.Insert(ctx(), o); !st) return skip(st.error());
      // Taken after Insert, because sample gives the row no ID.
      f->ids.push_back(o.ID);
    }
    // Renders the same builder that repoQuery runs, so the queryer and raw sides execute the
    // repository's own statement.
    auto q = pageQuery(h).toSQL();
    if (!q) return skip(q.error());
    f->page = q->sql;
    return f;
  }

  // The first 50 rows in key order: the key's index serves it, so the database's share stays
  // small against the layers'.
  static orm::QueryBuilder<Outbox> pageQuery(orm::DB& h) {
    auto q = orm::Query<Outbox>(h, ctx());
    q.OrderBy("ID", orm::Dir::Asc).Limit(kPage);
    return q;
  }

  // The values the repository binds for o.
  orm::Args insertArgs(const Outbox& o) const {
    // The order must match the placeholders of the insert statement. The last two values belong to
    // no field of Outbox: the tenant and the text local. Confirmation is bound as the integer 0 or
    // 1.
    return {o.ID.String(),
            o.CreatedAt.storedText(),
            o.UpdatedAt.storedText(),
            o.Recipient,
            o.Subject,
            o.Status,
            o.Attempts,
            int64_t{o.Confirmation},
            orm::SingleTenant.String(),
            std::string("local")};
  }
};

// What a hand-written insert does before binding: a new ID, one time reading, the default.
void prepare(Outbox& o) {
  o.ID = orm::NewID();
  // Both times come from one clock reading, so a new row has equal values in the two columns.
  o.CreatedAt = o.UpdatedAt = orm::systemClock().now();
  if (o.Status.empty()) o.Status = "pending";
}

// ---- through the repository

void repoInsert(benchmark::State& state, Backend b) {
  auto f = Fixture::make(state, b);
  if (!f) return;
  int64_t i = 0;
  // Making the sample is inside the timing here and in the other insert loops, so it adds the same
  // cost to each. The numbering starts at 0 again and repeats subjects from the fixture, but new
  // IDs keep the keys distinct.
  for (auto _ : state) {
    Outbox o = sample(i++);
    if (auto st = orm::Repo<Outbox>(*f->db).Insert(ctx(), o); !st)
      return state.SkipWithError(st.error().text().c_str());
  }
}

void repoGet(benchmark::State& state, Backend b) {
  auto f = Fixture::make(state, b);
  if (!f) return;
  std::size_t i = 0;
  for (auto _ : state) {
    // The modulo wraps the counter over the 1000 stored keys: call 1000 reads the first ID again.
    // A different row is asked for on each call within a round.
    auto o = orm::Repo<Outbox>(*f->db).Get(ctx(), f->ids[i++ % f->ids.size()]);
    if (!o) return state.SkipWithError(o.error().text().c_str());
    benchmark::DoNotOptimize(o->Attempts);
  }
}

void repoQuery(benchmark::State& state, Backend b) {
  auto f = Fixture::make(state, b);
  if (!f) return;
  for (auto _ : state) {
    // The builder is made anew in each iteration, so its cost is part of this figure; the queryer
    // and raw sides start from the finished text.
    auto page = Fixture::pageQuery(*f->db).All();
    if (!page || page->size() != kPage) return state.SkipWithError("query");
    benchmark::DoNotOptimize(page->back().Attempts);
  }
}

// ---- the same statements through the database layer's queryer

orm::Result<Outbox> fromValues(const std::vector<orm::Value>& r) {
  // Expects the columns in Outbox's field order. A bad ID or time comes back as an error, while a
  // value of another type than expected makes std::get throw.
  Outbox o;
  if (auto st = o.ID.Scan(r[0]); !st) return orm::fail(st.error());
  auto created = orm::parseTime(std::get<std::string>(r[1]));
  auto updated = orm::parseTime(std::get<std::string>(r[2]));
  if (!created || !updated) return orm::fail(orm::Error("time"));
  o.CreatedAt = *created;
  o.UpdatedAt = *updated;
  o.Recipient = std::get<std::string>(r[3]);
  o.Subject = std::get<std::string>(r[4]);
  o.Status = std::get<std::string>(r[5]);
  o.Attempts = std::get<int64_t>(r[6]);
  // The flag may arrive as a bool or as an integer, so both forms are accepted, with any non-zero
  // integer meaning true.
  o.Confirmation =
      std::holds_alternative<bool>(r[7]) ? std::get<bool>(r[7]) : std::get<int64_t>(r[7]) != 0;
  return o;
}

void queryerInsert(benchmark::State& state, Backend b) {
  auto f = Fixture::make(state, b);
  if (!f) return;
  int64_t i = 0;
  for (auto _ : state) {
    Outbox o = sample(i++);
    // Does by hand what the repository does within Insert, so both sides store the same kind of
    // row.
    prepare(o);
    if (auto r = f->db->q().exec(ctx(), f->insert, f->insertArgs(o)); !r)
      return state.SkipWithError(r.error().text().c_str());
  }
}

void queryerGet(benchmark::State& state, Backend b) {
  auto f = Fixture::make(state, b);
  if (!f) return;
  std::size_t i = 0;
  for (auto _ : state) {
    // The statement takes the key first and the tenant second; the raw versions bind in the same
    // order.
    const orm::Args args{f->ids[i++ % f->ids.size()].String(), orm::SingleTenant.String()};
    auto rows = f->db->q().query(ctx(), f->get, args);
    if (!rows || !rows->next()) return state.SkipWithError("get");
    auto o = fromValues(rows->row());
    if (!o) return state.SkipWithError(o.error().text().c_str());
    benchmark::DoNotOptimize(o->Attempts);
  }
}

void queryerQuery(benchmark::State& state, Backend b) {
  auto f = Fixture::make(state, b);
  if (!f) return;
  for (auto _ : state) {
    // The tenant is the one argument: the limit of 50 is already part of the statement's text.
    auto rows = f->db->q().query(ctx(), f->page, {orm::SingleTenant.String()});
    if (!rows) return state.SkipWithError(rows.error().text().c_str());
    std::vector<Outbox> page;
    while (rows->next()) {
      auto o = fromValues(rows->row());
      if (!o) return state.SkipWithError(o.error().text().c_str());
      page.push_back(std::move(*o));
    }
    // A short page would mean less work was measured, so it ends the run instead of yielding a
    // time that looks too good.
    if (page.size() != kPage) return state.SkipWithError("query");
    benchmark::DoNotOptimize(page.back().Attempts);
  }
}

// ---- raw SQLite, statements prepared once

struct RawSQLite {
  // The null defaults let the destructor run after a failed open, or with no open at all, since
  // SQLite's finalize and close calls do nothing for null.
  sqlite3* db = nullptr;
  sqlite3_stmt *insert = nullptr, *get = nullptr, *page = nullptr;

  // Statements belong to the connection, so they are finalized ahead of closing it.
  ~RawSQLite() {
    sqlite3_finalize(insert);
    sqlite3_finalize(get);
    sqlite3_finalize(page);
    sqlite3_close_v2(db);
  }

  // Opens the fixture's file after its own handle is closed.
  bool open(Fixture& f) {
    // From here on f.db is null. The fixture's path, IDs and statement texts remain usable, which
    // is why the texts are kept as copies.
    f.db.reset();
    const std::string uri = orm::sqliteURI(f.tmp->path());
    // NOMUTEX drops SQLite's lock on the connection, so it must be used by one thread at a time,
    // as the benchmarks here do. Even a failed open can leave a handle, which the destructor
    // closes.
    if (sqlite3_open_v2(uri.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
      return false;
    sqlite3_busy_timeout(db, 5000);
    // Both settings start afresh on a new connection. Without the second one, this side would pay
    // for syncs that the other sides avoid.
    sqlite3_exec(db, "PRAGMA foreign_keys = 1; PRAGMA synchronous = OFF", nullptr, nullptr,
                 nullptr);
    // The persistent flag tells SQLite that a statement will be kept and reused many times. The
    // chain stops at the first failure, and the statements not reached stay null for the
    // destructor.
    return sqlite3_prepare_v3(db, f.insert.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &insert,
                              nullptr) == SQLITE_OK &&
           sqlite3_prepare_v3(db, f.get.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &get, nullptr) ==
               SQLITE_OK &&
           sqlite3_prepare_v3(db, f.page.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &page, nullptr) ==
               SQLITE_OK;
  }

  // SQLITE_TRANSIENT makes SQLite copy the text before the call returns. Callers pass temporaries
  // such as o.ID.String(), which are gone by the time the statement runs. Parameter numbers start
  // at 1, unlike column numbers, which start at 0.
  static void text(sqlite3_stmt* s, int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  // The text is fetched before its length, so that the length is that of the UTF-8 form. NULL
  // gives an empty view. The view points into SQLite's memory and ends with the next step or
  // reset, so read copies the strings into o.
  static std::string_view column(sqlite3_stmt* s, int i) {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    return {p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i))};
  }
  static bool read(sqlite3_stmt* s, Outbox& o) {
    auto id = orm::ParseID(column(s, 0));
    auto created = orm::parseTime(column(s, 1));
    auto updated = orm::parseTime(column(s, 2));
    if (!id || !created || !updated) return false;
    o.ID = *id;
    o.CreatedAt = *created;
    o.UpdatedAt = *updated;
    o.Recipient = column(s, 3);
    o.Subject = column(s, 4);
    o.Status = column(s, 5);
    o.Attempts = sqlite3_column_int64(s, 6);
    o.Confirmation = sqlite3_column_int64(s, 7) != 0;
    return true;
  }
};

void rawSQLiteInsert(benchmark::State& state) {
  auto f = Fixture::make(state, Backend::SQLite);
  // Declared after f, so it is destroyed first and its connection closes before the temporary
  // database goes.
  RawSQLite raw;
  if (!f) return;
  if (!raw.open(*f)) return state.SkipWithError("open");
  const std::string tenant = orm::SingleTenant.String();
  int64_t i = 0;
  for (auto _ : state) {
    Outbox o = sample(i++);
    prepare(o);
    // Parameters 1 to 10 follow the order of insertArgs. Being numbered from 1, each is one above
    // its position there: Attempts is the value at index 6 and parameter 7.
    sqlite3_stmt* s = raw.insert;
    RawSQLite::text(s, 1, o.ID.String());
    RawSQLite::text(s, 2, o.CreatedAt.storedText());
    RawSQLite::text(s, 3, o.UpdatedAt.storedText());
    RawSQLite::text(s, 4, o.Recipient);
    RawSQLite::text(s, 5, o.Subject);
    RawSQLite::text(s, 6, o.Status);
    sqlite3_bind_int64(s, 7, o.Attempts);
    sqlite3_bind_int64(s, 8, o.Confirmation ? 1 : 0);
    RawSQLite::text(s, 9, tenant);
    // The literal lives as long as the program, so SQLite may keep the pointer and needs no copy.
    // The 5 is its length in bytes.
    sqlite3_bind_text(s, 10, "local", 5, SQLITE_STATIC);
    if (sqlite3_step(s) != SQLITE_DONE) return state.SkipWithError(sqlite3_errmsg(raw.db));
    // A statement that has been stepped refuses new values until it is reset. The old values stay
    // bound, but the next round overwrites all ten.
    sqlite3_reset(s);
  }
}

void rawSQLiteGet(benchmark::State& state) {
  auto f = Fixture::make(state, Backend::SQLite);
  RawSQLite raw;
  if (!f) return;
  if (!raw.open(*f)) return state.SkipWithError("open");
  const std::string tenant = orm::SingleTenant.String();
  std::size_t i = 0;
  for (auto _ : state) {
    sqlite3_stmt* s = raw.get;
    RawSQLite::text(s, 1, f->ids[i++ % f->ids.size()].String());
    RawSQLite::text(s, 2, tenant);
    Outbox o;
    // The columns are read only if the step gave a row. That must happen before the reset, which
    // ends the life of the column text.
    if (sqlite3_step(s) != SQLITE_ROW || !RawSQLite::read(s, o)) return state.SkipWithError("get");
    sqlite3_reset(s);
    benchmark::DoNotOptimize(o.Attempts);
  }
}

void rawSQLiteQuery(benchmark::State& state) {
  auto f = Fixture::make(state, Backend::SQLite);
  RawSQLite raw;
  if (!f) return;
  if (!raw.open(*f)) return state.SkipWithError("open");
  const std::string tenant = orm::SingleTenant.String();
  for (auto _ : state) {
    sqlite3_stmt* s = raw.page;
    RawSQLite::text(s, 1, tenant);
    std::vector<Outbox> page;
    // The loop ends on any result but a row, an error included; the size check below then catches
    // a page that was cut short.
    while (sqlite3_step(s) == SQLITE_ROW) {
      Outbox o;
      if (!RawSQLite::read(s, o)) return state.SkipWithError("row");
      page.push_back(std::move(o));
    }
    sqlite3_reset(s);
    if (page.size() != kPage) return state.SkipWithError("query");
    benchmark::DoNotOptimize(page.back().Attempts);
  }
}

// ---- raw libpq, text parameters and results, as the driver sends them

struct RawPG {
  // PQfinish accepts null, so the destructor also works when open was never called.
  PGconn* c = nullptr;
  std::string insert, get, page;

  ~RawPG() { PQfinish(c); }

  bool open(const Fixture& f) {
    // A failed connection normally still yields an object, which holds the error text the callers
    // report. Success therefore shows in the status and not in the pointer. The fixture's own
    // handle stays open beside this one.
    c = PQconnectdb(f.tmp->dsn().c_str());
    // PostgreSQL wants numbered placeholders such as $1 and $2, so the texts are converted once
    // here, outside the timed loops.
    insert = orm::rebindDollar(f.insert);
    get = orm::rebindDollar(f.get);
    page = orm::rebindDollar(f.page);
    return PQstatus(c) == CONNECTION_OK;
  }

  static bool read(const PGresult* r, int row, Outbox& o) {
    auto id = orm::ParseID(PQgetvalue(r, row, 0));
    auto created = orm::parseTime(PQgetvalue(r, row, 1));
    auto updated = orm::parseTime(PQgetvalue(r, row, 2));
    if (!id || !created || !updated) return false;
    o.ID = *id;
    o.CreatedAt = *created;
    o.UpdatedAt = *updated;
    o.Recipient = PQgetvalue(r, row, 3);
    o.Subject = PQgetvalue(r, row, 4);
    o.Status = PQgetvalue(r, row, 5);
    const char* n = PQgetvalue(r, row, 6);
    std::from_chars(n, n + PQgetlength(r, row, 6), o.Attempts);
    // The insert sends this flag as 1 or 0, and it is read back the same way. An empty value
    // starts with the terminating zero and so counts as false.
    o.Confirmation = PQgetvalue(r, row, 7)[0] == '1';
    return true;
  }
};

void rawPGInsert(benchmark::State& state) {
  auto f = Fixture::make(state, Backend::Postgres);
  if (!f) return;
  RawPG raw;
  if (!raw.open(*f)) return state.SkipWithError(PQerrorMessage(raw.c));
  const std::string tenant = orm::SingleTenant.String();
  int64_t i = 0;
  for (auto _ : state) {
    Outbox o = sample(i++);
    prepare(o);
    // The array below holds bare pointers, so these texts need names that live until PQexecParams
    // has returned.
    const std::string id = o.ID.String(), created = o.CreatedAt.storedText(),
                      updated = o.UpdatedAt.storedText(), attempts = std::to_string(o.Attempts);
    const char* values[] = {
        id.c_str(),        created.c_str(),  updated.c_str(),  o.Recipient.c_str(),
        o.Subject.c_str(), o.Status.c_str(), attempts.c_str(), o.Confirmation ? "1" : "0",
        tenant.c_str(),    "local"};
    // The null arguments leave the parameter types to the server and mark every value as
    // zero-terminated text; the last 0 asks for text results. The 10 must match the length of
    // values.
    PGresult* r = PQexecParams(raw.c, raw.insert.c_str(), 10, nullptr, values, nullptr, nullptr, 0);
    // The status is taken before PQclear frees the result. The error message is still available
    // afterwards because it belongs to the connection.
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!ok) return state.SkipWithError(PQerrorMessage(raw.c));
  }
}

void rawPGGet(benchmark::State& state) {
  auto f = Fixture::make(state, Backend::Postgres);
  if (!f) return;
  RawPG raw;
  if (!raw.open(*f)) return state.SkipWithError(PQerrorMessage(raw.c));
  const std::string tenant = orm::SingleTenant.String();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string id = f->ids[i++ % f->ids.size()].String();
    const char* values[] = {id.c_str(), tenant.c_str()};
    PGresult* r = PQexecParams(raw.c, raw.get.c_str(), 2, nullptr, values, nullptr, nullptr, 0);
    Outbox o;
    // Asks for exactly one row before reading row 0, and copies its values into o while the result
    // still exists.
    const bool ok =
        PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 && RawPG::read(r, 0, o);
    PQclear(r);
    if (!ok) return state.SkipWithError("get");
    benchmark::DoNotOptimize(o.Attempts);
  }
}

void rawPGQuery(benchmark::State& state) {
  auto f = Fixture::make(state, Backend::Postgres);
  if (!f) return;
  RawPG raw;
  if (!raw.open(*f)) return state.SkipWithError(PQerrorMessage(raw.c));
  const std::string tenant = orm::SingleTenant.String();
  for (auto _ : state) {
    const char* values[] = {tenant.c_str()};
    PGresult* r = PQexecParams(raw.c, raw.page.c_str(), 1, nullptr, values, nullptr, nullptr, 0);
    std::vector<Outbox> page;
    bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
    // A row that fails to parse sets ok to false and stops the loop. It is still added to the
    // page, but the check after PQclear then discards the whole run.
    for (int row = 0; ok && row < PQntuples(r); ++row) {
      Outbox o;
      ok = RawPG::read(r, row, o);
      page.push_back(std::move(o));
    }
    PQclear(r);
    if (!ok || page.size() != kPage) return state.SkipWithError("query");
    benchmark::DoNotOptimize(page.back().Attempts);
  }
}

// The registration macro takes functions with the state as their one argument, so these wrappers
// fix the backend. The 50 in the query names repeats kPage and has to change with it.
void BM_SQLite_Insert_Raw(benchmark::State& s) { rawSQLiteInsert(s); }
void BM_SQLite_Insert_Queryer(benchmark::State& s) { queryerInsert(s, Backend::SQLite); }
void BM_SQLite_Insert_Repo(benchmark::State& s) { repoInsert(s, Backend::SQLite); }
void BM_SQLite_Get_Raw(benchmark::State& s) { rawSQLiteGet(s); }
void BM_SQLite_Get_Queryer(benchmark::State& s) { queryerGet(s, Backend::SQLite); }
void BM_SQLite_Get_Repo(benchmark::State& s) { repoGet(s, Backend::SQLite); }
void BM_SQLite_Query50_Raw(benchmark::State& s) { rawSQLiteQuery(s); }
void BM_SQLite_Query50_Queryer(benchmark::State& s) { queryerQuery(s, Backend::SQLite); }
void BM_SQLite_Query50_Repo(benchmark::State& s) { repoQuery(s, Backend::SQLite); }
void BM_Postgres_Insert_Raw(benchmark::State& s) { rawPGInsert(s); }
void BM_Postgres_Insert_Queryer(benchmark::State& s) { queryerInsert(s, Backend::Postgres); }
void BM_Postgres_Insert_Repo(benchmark::State& s) { repoInsert(s, Backend::Postgres); }
void BM_Postgres_Get_Raw(benchmark::State& s) { rawPGGet(s); }
void BM_Postgres_Get_Queryer(benchmark::State& s) { queryerGet(s, Backend::Postgres); }
void BM_Postgres_Get_Repo(benchmark::State& s) { repoGet(s, Backend::Postgres); }
void BM_Postgres_Query50_Raw(benchmark::State& s) { rawPGQuery(s); }
void BM_Postgres_Query50_Queryer(benchmark::State& s) { queryerQuery(s, Backend::Postgres); }
void BM_Postgres_Query50_Repo(benchmark::State& s) { repoQuery(s, Backend::Postgres); }

// Registered in threes, raw, queryer and repository, so that the three times for one operation
// appear together and the differences show each layer's share. Wall-clock time is used because
// waits for the disk or a server do not show up as this process's CPU time.
BENCHMARK(BM_SQLite_Insert_Raw)->UseRealTime();
BENCHMARK(BM_SQLite_Insert_Queryer)->UseRealTime();
BENCHMARK(BM_SQLite_Insert_Repo)->UseRealTime();
BENCHMARK(BM_SQLite_Get_Raw)->UseRealTime();
BENCHMARK(BM_SQLite_Get_Queryer)->UseRealTime();
BENCHMARK(BM_SQLite_Get_Repo)->UseRealTime();
BENCHMARK(BM_SQLite_Query50_Raw)->UseRealTime();
BENCHMARK(BM_SQLite_Query50_Queryer)->UseRealTime();
BENCHMARK(BM_SQLite_Query50_Repo)->UseRealTime();
// Without a PostgreSQL connection string these report themselves as skipped through Fixture::make,
// and the SQLite results are unaffected.
BENCHMARK(BM_Postgres_Insert_Raw)->UseRealTime();
BENCHMARK(BM_Postgres_Insert_Queryer)->UseRealTime();
BENCHMARK(BM_Postgres_Insert_Repo)->UseRealTime();
BENCHMARK(BM_Postgres_Get_Raw)->UseRealTime();
BENCHMARK(BM_Postgres_Get_Queryer)->UseRealTime();
BENCHMARK(BM_Postgres_Get_Repo)->UseRealTime();
BENCHMARK(BM_Postgres_Query50_Raw)->UseRealTime();
BENCHMARK(BM_Postgres_Query50_Queryer)->UseRealTime();
BENCHMARK(BM_Postgres_Query50_Repo)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
