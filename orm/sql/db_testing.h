#pragma once
// Test support: a fresh database per test. SQLite gets a file in a new temporary directory;
// PostgreSQL (when PELORIN_TEST_PG_DSN names a server) a schema of its own, reached through
// search_path, dropped afterwards. Header-only so tests and benchmarks can share it.

#include <libpq-fe.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "orm/sql/db.h"

namespace orm::testsupport {

enum class Backend { SQLite, Postgres };

inline const char* backendName(Backend b) { return b == Backend::SQLite ? "SQLite" : "Postgres"; }

// The test server's connection string, or empty.
inline std::string pgTestDSN() {
  const char* v = std::getenv("PELORIN_TEST_PG_DSN");
  return v ? v : "";
}

// Under CI a missing PostgreSQL fails the tests instead of skipping them.
inline bool pgRequired() {
  const char* v = std::getenv("CI");
  return v && std::string_view(v) == "true";
}

// base with search_path set to schema (key=value form, any form libpq accepts as input).
inline Result<std::string> dsnWithSearchPath(const std::string& base, const std::string& schema) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(base.c_str(), &err);
  if (!opts) {
    Error e(err ? err : "invalid connection string");
    if (err) PQfreemem(err);
    return fail(e);
  }
  auto quoted = [](std::string_view v) {
    std::string out = "'";
    for (char c : v) {
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    return out + "'";
  };
  std::string dsn, options = "-c search_path=" + schema;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val) continue;
    if (std::string_view(o->keyword) == "options") {
      options = std::string(o->val) + " " + options;
      continue;
    }
    dsn += fmt::format("{}={} ", o->keyword, quoted(o->val));
  }
  PQconninfoFree(opts);
  return dsn + "options=" + quoted(options);
}

class TestDatabase {
 public:
  static Result<std::unique_ptr<TestDatabase>> create(Backend b) {
    auto t = std::unique_ptr<TestDatabase>(new TestDatabase(b));
    if (auto st = b == Backend::SQLite ? t->makeFile() : t->makeSchema(); !st)
      return fail(st.error());
    return t;
  }

  ~TestDatabase() {
    if (admin_) {
      (void)admin_->q().exec(Context::Background(),
                             fmt::format("DROP SCHEMA IF EXISTS \"{}\" CASCADE", schema_));
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  Backend backend() const { return backend_; }
  std::shared_ptr<const Driver> driver() const {
    return backend_ == Backend::SQLite ? SQLite(path_) : Postgres(dsn_);
  }
  Result<std::unique_ptr<DB>> open(std::vector<Option> opts = {}) const {
    return Open(driver(), std::move(opts));
  }
  // SQLite: the database file (it does not exist before the first statement).
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }
  // PostgreSQL: the connection string that reaches this test's schema.
  const std::string& dsn() const { return dsn_; }
  const std::string& schema() const { return schema_; }

 private:
  explicit TestDatabase(Backend b) : backend_(b) {}

  Status makeFile() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pelorin-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return failf("mkdtemp: {}", tmpl);
    dir_ = tmpl;
    path_ = dir_ + "/test.db";
    return {};
  }

  Status makeSchema() {
    const std::string base = pgTestDSN();
    if (base.empty()) return failf("PELORIN_TEST_PG_DSN is not set");
    auto admin = Open(Postgres(base));
    if (!admin) return fail(admin.error());
    std::string id = NewID().String();
    std::erase(id, '-');
    schema_ = "t_" + id;
    auto dsn = dsnWithSearchPath(base, schema_);
    if (!dsn) return fail(dsn.error());
    dsn_ = *dsn;
    auto made =
        (*admin)->q().exec(Context::Background(), fmt::format("CREATE SCHEMA \"{}\"", schema_));
    if (!made) return fail(made.error());
    admin_ = std::move(*admin);
    return {};
  }

  Backend backend_;
  std::string dir_, path_, dsn_, schema_;
  std::unique_ptr<DB> admin_;
};

}  // namespace orm::testsupport
