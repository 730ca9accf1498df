#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "orm/sql/db.h"
#include "orm/sql/storage_testing.h"

namespace orm {
namespace {

// A local TCP socket; listening, it accepts connections into its backlog and never answers.
class LocalPort {
 public:
  explicit LocalPort(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (listening) ::listen(fd_, 8);
  }
  ~LocalPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

std::string dsnFor(int port) {
  return fmt::format("host=127.0.0.1 port={} user=nobody dbname=none sslmode=disable", port);
}

TEST(PostgresOpen, ARefusedConnectionFailsAtOnce) {
  LocalPort closed(false);  // bound, not listening: connections are refused
  auto db = Open(Postgres(dsnFor(closed.port())));
  ASSERT_FALSE(db);
  const std::string& text = db.error().text();
  EXPECT_TRUE(text.starts_with("orm: PostgreSQL erreichen: ")) << text;
  EXPECT_NE(text.find("refused"), std::string::npos) << text;
}

TEST(PostgresOpen, AServerThatNeverAnswersFailsAfterTheDeadline) {
  LocalPort silent(true);
  auto db = Open(Postgres(dsnFor(silent.port())));
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().text(), "orm: PostgreSQL erreichen: context deadline exceeded");
  EXPECT_TRUE(is(db.error(), ErrDeadlineExceeded));
}

TEST(PostgresOpen, ABadConnectionStringFailsBeforeConnecting) {
  auto db = Open(Postgres("host=127.0.0.1 bogus=1"));
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().text().starts_with("orm: PostgreSQL öffnen: ")) << db.error().text();
}

// libpq quotes a malformed connection string, or a piece of an unencoded password that it took
// for a port or a keyword; the error says what is wrong without the password.
TEST(PostgresOpen, AnErrorDoesNotShowThePassword) {
  struct Case {
    std::string dsn, prefix, says;
  } cases[] = {
      {"postgres://pelorin:Sekr3tPw@[::1:5432/gw", "öffnen", "IPv6 host address in URI"},
      {"postgres://pelorin:Sek%2Fr3t@[::1:5432/gw", "öffnen", "IPv6 host address in URI"},
      {"postgres://pelorin:Sek/r3tPw@127.0.0.1:1/gw", "erreichen",
       "for connection option \"port\""},
      {"host=127.0.0.1 port=1 password=Sek r3tPw", "öffnen", "missing \"=\" after \"***\""},
  };
  for (const auto& c : cases) {
    auto db = Open(Postgres(c.dsn));
    ASSERT_FALSE(db) << c.dsn;
    const std::string text = db.error().text();
    EXPECT_TRUE(text.starts_with("orm: PostgreSQL " + c.prefix + ": ")) << text;
    EXPECT_THAT(text, ::testing::HasSubstr(c.says)) << text;
    for (const char* secret : {"Sek", "r3t"})
      EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(secret))) << text;
  }
}

// The description names the server and database in either form of connection string, and
// nothing that could be a secret.
TEST(PostgresDescribe, NamesHostPortAndDatabaseOnly) {
  struct Case {
    std::string dsn, want;
  } cases[] = {
      {"postgres://pelorin:s3cret@db.example:6432/gw?sslmode=disable",
       "PostgreSQL db.example:6432/gw"},
      {"postgresql://pelorin:s3cret@[::1]:5433/gw", "PostgreSQL [::1]:5433/gw"},
      {"host=10.0.0.5 port=5433 dbname=gw user=pelorin password=s3cret",
       "PostgreSQL 10.0.0.5:5433/gw"},
      {"hostaddr=10.0.0.6 port=5434 dbname=gw password='s3 cret'", "PostgreSQL 10.0.0.6:5434/gw"},
      {"host=a,b port=1,2 dbname=gw password=s3cret", "PostgreSQL a:1,b:2/gw"},
      {"host=a,b port=7 dbname=gw", "PostgreSQL a:7,b:7/gw"},
      {"host=h port=5432 user=pelorin password=s3cret", "PostgreSQL h:5432/pelorin"},
      {"host=/var/run/postgresql port=5432 dbname=gw", "PostgreSQL /var/run/postgresql:5432/gw"},
      {"service=gw password=s3cret", "PostgreSQL service gw"},
      {"postgres:///?service=gw", "PostgreSQL service gw"},
  };
  for (const auto& c : cases) EXPECT_EQ(Postgres(c.dsn)->Describe(), c.want) << c.dsn;
  // What libpq cannot parse is not shown either; the defaults stand in.
  const std::string broken = Postgres("not a connection string s3cret")->Describe();
  EXPECT_TRUE(broken.starts_with("PostgreSQL ")) << broken;
  EXPECT_EQ(broken.find("s3cret"), std::string::npos) << broken;
  EXPECT_EQ(SQLite("/data/gateway.db")->Describe(), "SQLite /data/gateway.db");
}

class PostgresTest : public testsupport::StorageTest {};

INSTANTIATE_TEST_SUITE_P(Storage, PostgresTest, ::testing::Values(testsupport::Backend::Postgres),
                         testsupport::BackendParamName{});

TEST_P(PostgresTest, MapsResultsByType) {
  auto row = db().q().queryRow(
      bg(),
      "SELECT 1::int2, 2::int4, 3::int8, true, false, 1.5::float4, 2.25::float8, "
      "'\\x00ff'::bytea, ''::bytea, '{\"a\": 1}'::jsonb, 'v'::varchar, '-Infinity'::float8, "
      "NULL::int8, 12.5::numeric, 'NaN'::float8");
  ASSERT_TRUE(row) << row.error().text();
  ASSERT_EQ(row->size(), 15u);
  const Value nan = row->values.back();
  row->values.pop_back();
  const std::vector<Value> want = {
      int64_t{1}, int64_t{2},   int64_t{3}, true,
      false,      1.5,          2.25,       Bytes{0, 255},
      Bytes{},    "{\"a\": 1}", "v",        -std::numeric_limits<double>::infinity(),
      Null{},     "12.5"};
  EXPECT_EQ(row->values, want);
  ASSERT_TRUE(std::holds_alternative<double>(nan));
  EXPECT_TRUE(std::isnan(std::get<double>(nan)));
}

TEST_P(PostgresTest, SendsBytesAsBinaryAndRefusesNulInText) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  auto row = db().q().queryRow(bg(), "SELECT ?::bytea, length(?)", {all, all});
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ((*row)[0], Value(all));
  EXPECT_EQ((*row)[1], Value(int64_t{256}));
  auto nul = db().q().exec(bg(), "SELECT ?", {std::string("a\0b", 3)});
  EXPECT_FALSE(nul);
}

TEST_P(PostgresTest, AConnectionWhoseCancelCameLateIsNotReused) {
  // Many short statements under a deadline that may fall anywhere: none may fail later because
  // of an earlier cancel.
  for (int i = 0; i < 50; ++i) {
    (void)db().q().exec(bg().withTimeout(std::chrono::microseconds(200 * i)),
                        "SELECT pg_sleep(0.001)");
    auto r = db().q().exec(bg(), "SELECT pg_sleep(0.002)");
    ASSERT_TRUE(r) << i << ": " << r.error().text();
  }
}

}  // namespace
}  // namespace orm
