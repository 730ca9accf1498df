#pragma once
// Drivers: what Open connects through. Each yields the main pool and the dialect; a driver that
// also offers a read pool implements ReadPooler.

#include <memory>
#include <string>

#include "orm/sql/dialect.h"
#include "orm/sql/pool.h"

namespace orm {

struct Connection {
  std::unique_ptr<Pool> pool;
  std::unique_ptr<const Dialect> dial;
};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual Result<Connection> connect() const = 0;
  // Which database this is, for a log line: the SQLite file, or the PostgreSQL server's hosts,
  // ports and database name. Never a password or any other part of a connection string.
  virtual std::string Describe() const = 0;
};

class ReadPooler {
 public:
  virtual ~ReadPooler() = default;
  // The read pool, or nullptr when reads must share the main pool.
  virtual Result<std::unique_ptr<Pool>> connectRead() const = 0;
};

// The database file at path (":memory:" gives every connection a database of its own, so reads
// then go to the main pool).
std::shared_ptr<const Driver> SQLite(std::string path);
// A PostgreSQL connection string in any form libpq accepts.
std::shared_ptr<const Driver> Postgres(std::string dsn);

}  // namespace orm
