/*
 * Exercises the SQLite driver through the public database API, mostly on real files in a temporary
 * directory. The tests cover how paths become URI filenames, when connections are opened and
 * handed back, and how statements behave while the write lock is taken. For the lock tests a
 * second, raw sqlite3 handle on the same file plays the other process, so its locks are
 * independent of the driver's pools.
 */
#include "orm/sql/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <future>
#include <thread>

#include "orm/sql/db.h"
#include "orm/sql/db_testing.h"

namespace orm {
namespace {

using namespace std::chrono_literals;
using testsupport::Backend;
using testsupport::TestDatabase;

Context bg() { return Context::Background(); }

TEST(SQLiteURI, EscapesThePathAsOneSegment) {
  struct Case {
    const char *path, *uri;
  };
  // Escaping works byte by byte, so the two UTF-8 bytes of the last case give two escapes, %C3 and
  // %A4.
  const Case cases[] = {
      {":memory:", "file::memory:"},
      {"/var/lib/app/data.db", "file:%2Fvar%2Flib%2Fapp%2Fdata.db"},
      {"a b;c,d?e#f%g", "file:a%20b%3Bc%2Cd%3Fe%23f%25g"},
      {"x$&+=@~-_.", "file:x$&+=@~-_."},
      {"\xc3\xa4", "file:%C3%A4"},
  };
  for (const auto& c : cases) EXPECT_EQ(sqliteURI(c.path), c.uri) << c.path;
}

class SQLiteFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = TestDatabase::create(Backend::SQLite);
    ASSERT_TRUE(d);
    tmp_ = std::move(*d);
  }
  // A fixture member, so it outlives the databases that the test bodies open as locals.
  std::unique_ptr<TestDatabase> tmp_;
};

TEST_F(SQLiteFile, APathWithSpecialCharactersNamesThatFile) {
  // Unescaped, the ? would start the URI's query, the # its fragment, and %41 would be decoded to
  // A.
  const std::string dir = tmp_->dir() + "/odd dir;x,y?z#w%41";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/data file.db";
  auto db = Open(SQLite(path));
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_TRUE((*db)->q().exec(bg(), "CREATE TABLE t (x INTEGER)"));
  ASSERT_TRUE((*db)->Close());
  EXPECT_TRUE(std::filesystem::exists(path));
  // A path cut short or decoded wrongly would leave another entry beside the one directory made
  // above.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp_->dir()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(SQLiteFile, OpenErrorsAreReportedWithTheirPool) {
  auto db = Open(SQLite(tmp_->dir() + "/missing/dir/data.db"));
  ASSERT_TRUE(db);  // nothing is opened before the first statement
  auto w = (*db)->q().exec(bg(), "SELECT 1");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "orm: SQLite öffnen: unable to open database file");
  // Reads go through a pool of their own, so the same failure shows up again under the other
  // prefix.
  auto r = readQ(**db).exec(bg(), "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "orm: SQLite-Lese-Pool öffnen: unable to open database file");
}

TEST_F(SQLiteFile, WriteTransactionsTakeTheWriteLockAtBegin) {
  auto db = tmp_->open();
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->q().exec(bg(), "CREATE TABLE t (x INTEGER)"));
  sqlite3* other = nullptr;
  // A plain handle has no busy handler, so a held lock gives SQLITE_BUSY at once instead of a
  // wait.
  ASSERT_EQ(sqlite3_open(tmp_->path().c_str(), &other), SQLITE_OK);
  auto st = (*db)->Tx(bg(), [&](Tx&) -> Status {
    // Nothing written yet, but the lock is held.
    EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_BUSY);
    return {};
  });
  EXPECT_TRUE(st);
  EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
}

// Another process holding the write lock must not keep a caller whose Context ended waiting
// for the whole busy timeout.
TEST_F(SQLiteFile, TheWaitForTheWriteLockEndsWithTheContext) {
  auto db = tmp_->open();
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->q().exec(bg(), "CREATE TABLE t (x INTEGER)"));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(tmp_->path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  // The busy handler sleeps on the Context, so the 50 ms deadline cuts short a wait that could
  // last 5000 ms, and begin() then returns the Context's error instead of SQLite's.
  auto tx = (*db)->Tx(bg().withTimeout(50ms), [](Tx&) -> Status { return {}; });
  ASSERT_FALSE(tx);
  EXPECT_TRUE(is(tx.error(), ErrDeadlineExceeded)) << tx.error().text();

  auto [ctx, cancel] = bg().withCancel();
  auto write = std::async(std::launch::async, [&, ctx = ctx] {
    return (*db)->q().exec(ctx, "INSERT INTO t (x) VALUES (1)");
  });
  // Gives the insert time to reach the lock. Cancelled earlier, exec would return from its first
  // Context check and the wait would go untested.
  std::this_thread::sleep_for(50ms);
  cancel->request_stop();
  // The lock comes free well within the busy timeout: a wait that ignored the cancel would
  // get it and write.
  auto release = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(1s);
    return sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  });
  auto w = write.get();
  ASSERT_EQ(release.get(), SQLITE_OK);
  ASSERT_FALSE(w);
  EXPECT_TRUE(is(w.error(), ErrCanceled)) << w.error().text();
  sqlite3_close(other);
  // The abandoned wait must leave the single writer connection usable.
  EXPECT_TRUE((*db)->q().exec(bg(), "INSERT INTO t (x) VALUES (2)"));
}

TEST_F(SQLiteFile, RefusesASecondStatementInOneText) {
  auto db = tmp_->open();
  ASSERT_TRUE(db);
  auto r = (*db)->q().exec(bg(), "CREATE TABLE a (x INTEGER); CREATE TABLE b (x INTEGER)");
  ASSERT_FALSE(r);
  auto cols = (*db)->dialect().tableColumns((*db)->q(), "a");
  ASSERT_TRUE(cols);
  // The text is refused while being prepared, before any step, so not even the first statement
  // took effect.
  EXPECT_TRUE(cols->empty());
  // The rest of this text is not blank, but it compiles to no statement, so it is accepted.
  EXPECT_TRUE((*db)->q().exec(bg(), "CREATE TABLE a (x INTEGER); -- trailing comment\n;"));
}

TEST_F(SQLiteFile, RowsReadBeforeTheNextStatementNeedNoSecondConnection) {
  auto db = tmp_->open();
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->q().exec(bg(), "CREATE TABLE t (x INTEGER)"));
  auto rows = (*db)->q().query(bg(), "SELECT x FROM t");
  ASSERT_TRUE(rows);
  // The open cursor holds the only writer connection: waiting for it would never end.
  auto blocked = (*db)->q().exec(bg(), "INSERT INTO t (x) VALUES (1)");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(is(blocked.error(), ErrPoolHeldByCaller));
  // The table is empty, yet the connection is held until next() reports the end and drops the
  // cursor.
  while (rows->next()) {
  }
  EXPECT_TRUE((*db)->q().exec(bg(), "INSERT INTO t (x) VALUES (1)"));
}

TEST(SQLiteMemory, ReadsUseTheWriterBecauseEachConnectionHasItsOwnDatabase) {
  auto db = Open(SQLite(":memory:"));
  ASSERT_TRUE(db);
  EXPECT_EQ((*db)->readPool(), nullptr);
  ASSERT_TRUE((*db)->q().exec(bg(), "CREATE TABLE t (x INTEGER)"));
  ASSERT_TRUE((*db)->q().exec(bg(), "INSERT INTO t (x) VALUES (7)"));
  // With no read pool this runs on the writer connection; a second connection would see its own
  // empty database, without table t.
  auto row = readQ(**db).queryRow(bg(), "SELECT x FROM t");
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ((*row)[0], Value(int64_t{7}));
}

}  // namespace
}  // namespace orm
