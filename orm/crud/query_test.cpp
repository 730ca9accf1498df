/*
 * Checks the typed query builder from two sides: the SQL text and arguments it renders, and what
 * its operations do to stored rows. The fixture registers a CRUD model and an event-sourced one
 * and migrates before a test body runs; tests that need rows then call seed(), which fills two
 * tenants so that a leak between them shows up in the values. Refused queries go through a
 * counting handle, which proves that they fail before a statement is sent. The last test runs the
 * same SELECT through several row readers and demands the same records or the same first error
 * from them.
 */
#include "orm/crud/query.h"

#include <gtest/gtest.h>

#include <functional>

#include "orm/crud/repo.h"
#include "orm/crud/repo_testing.h"
#include "orm/crud/scan.h"
#include "orm/model/aggregate_access.h"

namespace orm {
namespace {

using testsupport::CountingHandle;

// Conditions compare only with the library's own operators; no text becomes one.
template <class... A>
concept MakesCond = requires(A... a) {
  cmpCond(a...);
};
// These checks run at compile time: the middle argument has to be a Cmp. If a C string or
// std::string became acceptable as an operator, caller text could end up in the SQL, and the build
// stops here instead.
static_assert(MakesCond<std::string, Cmp, Value>);
static_assert(!MakesCond<std::string, const char*, Value>);
static_assert(!MakesCond<std::string, std::string, Value>);

// The fields cover the column rules under test: automatic time, enum with default, encrypted,
// immutable and nullable. Their order is also the column order in kMailSelect and in the
// handwritten SELECTs further down, so a new or moved field has to be carried over there.
struct Mail {
  orm::ID ID;
  Time CreatedAt;
  std::string Status;
  int64_t Attempts = 0;
  std::string Secret;
  std::string Code;
  std::optional<orm::ID> RefID;
  ORM_FIELDS(Mail, ORM_F(ID, "pk"), ORM_F(CreatedAt, "autocreate"),
             ORM_F(Status, "enum=pending|sent|failed,default=pending"), ORM_M(Attempts),
             ORM_F(Secret, "encrypted"), ORM_F(Code, "immutable"), ORM_M(RefID))
};

// Gives Tale's registration an event type. The tests below read Tale from its table and append no
// events.
struct Arrived {
  std::string From;
  ORM_FIELDS(Arrived, ORM_M(From))
};
// Apply can stay empty because the tests take a Tale's state from the columns of its table and not
// from replayed events.
struct Tale : Aggregate {
  std::string Status;
  Time ReceivedAt;
  orm::Status Apply(const Event&) { return {}; }
  ORM_FIELDS(Tale, ORM_F(Status, "index"), ORM_M(ReceivedAt))
};

class QueryTest : public testsupport::ModelTest {
 protected:
  // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
  // tested here before db() is used. Both models are registered before migrate(), because the
  // tests expect the mail and tale tables to exist afterwards.
  void SetUp() override {
    ModelTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Register<Mail>(db(), ModelKind::CRUD);
    Register<Tale>(db(), ModelKind::EventSourced, {Events({E<Arrived>("tale.received")})});
    migrate();
  }

  // Mails with 0, 1 and 2 attempts in tenant A, and one in tenant B.
  void seed() {
    // Record i gets Attempts i, Secret "s<i>" and Code "c<i>", so a value read back tells which
    // row it came from. The copy is taken after Insert, which writes the new ID into m.
    // ASSERT_TRUE leaves only seed(), so a caller that must not go on has to test
    // HasFatalFailure().
    for (int i = 0; i < 3; ++i) {
      Mail m{.Attempts = i, .Secret = "s" + std::to_string(i), .Code = "c" + std::to_string(i)};
      ASSERT_TRUE(Repo<Mail>(db()).Insert(inA(), m));
      mails.push_back(m);
    }
    // Attempts 9 and Code "b" occur nowhere in tenant A, so this row is recognisable if it turns
    // up in the wrong tenant.
    Mail other{.Attempts = 9, .Code = "b"};
    ASSERT_TRUE(Repo<Mail>(db()).Insert(inB(), other));
  }

  // Reads the Attempts of the context's tenant in ascending order. A failed read is recorded as a
  // test failure and yields an empty vector, so the caller goes on without touching a missing
  // result.
  std::vector<int64_t> attempts(const Context& ctx) {
    auto all = Query<Mail>(db(), ctx).OrderBy("Attempts", Dir::Asc).All();
    EXPECT_TRUE(all) << all.error().text();
    std::vector<int64_t> out;
    if (all)
      for (const auto& m : *all) out.push_back(m.Attempts);
    return out;
  }

  // Tenant A's mails as stored, where the index equals Attempts: mails[1] is the one with Attempts
  // 1. The mail of tenant B is not kept.
  std::vector<Mail> mails;
};

// The part shared by the rendered Mail queries. The tenant term comes first in WHERE, so the cases
// below state just what follows it, and the tenant is the first argument.
const std::string kMailSelect =
    "SELECT \"id\", \"created_at\", \"status\", \"attempts\", \"secret\", \"code\", \"ref_id\" "
    "FROM \"mail\" WHERE tenant_id = ?";

TEST_P(QueryTest, RendersConditionsOrderAndPaging) {
  const Time t = Time::fromUnix(1700000000, 500000000);
  const std::string a = SingleTenant.String();
  // SQLite accepts OFFSET only after a LIMIT, and there -1 means no limit; PostgreSQL spells the
  // same thing ALL.
  const std::string limitAll = onSQLite() ? "-1" : "ALL";
  struct Case {
    const char* name;
    std::function<void(QueryBuilder<Mail>&)> build;
    std::string sql;  // after the tenant term
    Args args;        // after the tenant
  };
  const Case cases[] = {
      {"and of comparisons",
       [&](auto& q) {
         // A zero ID is compared as its text of zeros and does not turn into IS NULL; IsNull is
         // the way to ask for that.
         q.Where(And({Eq("RefID", ID{}), Gte("CreatedAt", t), Ne("Status", "sent")}));
       },
       " AND (\"ref_id\" = ? AND \"created_at\" >= ? AND \"status\" <> ?)",
       {std::string("00000000-0000-0000-0000-000000000000"), t.storedText(), std::string("sent")}},
      {"or",
       [](auto& q) {
         q.Where(Or({Eq("Status", "sent"), Lt("Attempts", 3)}));
       },
       " AND (\"status\" = ? OR \"attempts\" < ?)",
       {std::string("sent"), int64_t{3}}},
      {"every comparison",
       [](auto& q) {
         // Repeated Where calls are joined with AND and without parentheses, in call order. An
         // explicit And or Or group brings its own.
         q.Where(Lte("Attempts", 1)).Where(Gt("Attempts", 2)).Where(Gte("Attempts", 3));
       },
       " AND \"attempts\" <= ? AND \"attempts\" > ? AND \"attempts\" >= ?",
       {int64_t{1}, int64_t{2}, int64_t{3}}},
      {"empty groups and lists",
       [](auto& q) {
         // An empty And and an empty Or both render as 1 = 1 and so do not filter, while an empty
         // list renders as 1 = 0 and matches no row. Both forms keep the statement valid, where
         // "()" would not be.
         q.Where(And({})).Where(Or({})).Where(In("Status", std::vector<std::string>{}));
       },
       " AND 1 = 1 AND 1 = 1 AND 1 = 0",
       {}},
      {"in, like, null, not",
       [](auto& q) {
         // The int values of the list arrive as int64_t arguments, one placeholder per element. IS
         // NULL and IS NOT NULL take no argument, so the argument list is shorter than the list of
         // conditions.
         q.Where(In("Attempts", std::vector<int>{1, 2}))
             .Where(Like("Code", "a%"))
             .Where(IsNull("RefID"))
             .Where(Not(NotNull("CreatedAt")));
       },
       " AND \"attempts\" IN (?, ?) AND \"code\" LIKE ? AND \"ref_id\" IS NULL AND NOT "
       "(\"created_at\" IS NOT NULL)",
       {int64_t{1}, int64_t{2}, std::string("a%")}},
      {"order, limit, offset",
       [](auto& q) {
         // A direction outside the enum, here 7, falls back to ASC. Limit and offset are written
         // into the text as numbers, which is why this case expects no arguments beyond the
         // tenant.
         q.OrderBy("CreatedAt", Dir::Desc)
             .OrderBy("Attempts", static_cast<Dir>(7))
             .Limit(5)
             .Offset(10);
       },
       " ORDER BY \"created_at\" DESC, \"attempts\" ASC LIMIT 5 OFFSET 10",
       {}},
      {"offset without limit",
       [](auto& q) { q.Offset(20); },
       " LIMIT " + limitAll + " OFFSET 20",
       {}},
      {"negative limit and offset", [](auto& q) { q.Limit(-1).Offset(-5); }, "", {}},
  };
  // A case gets a new builder, since conditions, order and paging accumulate in it. The expected
  // arguments start with the tenant and go on with the case's own, matching the order of the
  // placeholders.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = Query<Mail>(db(), inA());
    c.build(q);
    auto st = q.toSQL();
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(st->sql, kMailSelect + c.sql);
    Args want{a};
    want.insert(want.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(st->args, want);
    // Every rendering is accepted by the database.
    auto run = q.All();
    EXPECT_TRUE(run) << run.error().text();
  }
}

TEST_P(QueryTest, ReadTableOfEventSourcedModel) {
  // The model's own fields come first in the SELECT, followed by "id" and "aggregate_seq", which
  // Tale does not declare itself but which are needed to restore its identity and version.
  auto q = Query<Tale>(db(), inA());
  q.Where(Eq("Status", "quarantined")).OrderBy("ReceivedAt", Dir::Desc).Limit(50);
  auto st = q.toSQL();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->sql,
            "SELECT \"status\", \"received_at\", \"id\", \"aggregate_seq\" FROM \"tale\" WHERE "
            "tenant_id = ? AND \"status\" = ? ORDER BY \"received_at\" DESC LIMIT 50");
  EXPECT_EQ(st->args, (Args{SingleTenant.String(), std::string("quarantined")}));

  const ID first = NewID(), second = NewID(), theirs = NewID();
  const Time t = Time::fromUnix(1700000000);
  // The CRUD repository refuses event-sourced models, so the rows are written with plain SQL. The
  // last value goes to aggregate_seq and is what Version() returns after loading.
  auto put = [&](const ID& id, const ID& tenant, const char* status, int64_t seq) {
    auto r =
        db().q().exec(bg(),
                      "INSERT INTO \"tale\" (\"status\", \"received_at\", \"id\", tenant_id, "
                      "geo, \"aggregate_seq\") VALUES (?, ?, ?, ?, 'local', ?)",
                      {std::string(status), t.storedText(), id.String(), tenant.String(), seq});
    ASSERT_TRUE(r) << r.error().text();
  };
  // Just the first row matches: the second has the wrong status and the third belongs to another
  // tenant although its status fits.
  put(first, SingleTenant, "quarantined", 7);
  put(second, SingleTenant, "received", 2);
  put(theirs, tenantB, "quarantined", 4);

  auto all = q.All();
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 1u);
  // Aggregates come back behind pointers, unlike Mail, whose records sit in the result by value.
  const Tale& s = *all->front();
  EXPECT_EQ(s.AggregateID(), first);
  EXPECT_EQ(s.Version(), 7);
  EXPECT_EQ(s.Status, "quarantined");
  EXPECT_EQ(s.ReceivedAt, t);
  // A loaded aggregate is also tied to the handle it was read through, to its registered model and
  // to its own address, so a query has to set these as well as the fields.
  const auto& rt = AggregateAccess::runtime(s);
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->h, &db());
  EXPECT_EQ(rt->m, db().registry().find(typeid(Tale)));
  EXPECT_EQ(AggregateAccess::self(s), all->front().get());

  // The repository's Query reaches the same table.
  auto every = Repo<Tale>(db()).Query(inA()).OrderBy("Status", Dir::Asc).All();
  ASSERT_TRUE(every) << every.error().text();
  ASSERT_EQ(every->size(), 2u);
  // "quarantined" sorts before "received", so index 1 is the second row with version 2. The row of
  // tenant B is missing from the count of two.
  EXPECT_EQ((*every)[1]->AggregateID(), second);
  EXPECT_EQ((*every)[1]->Version(), 2);
}

// Invalid queries have to fail while they are being built or checked. Both the exact message and
// the statement count of zero are part of the expectation, so a check moved behind the database
// call fails here even if its text stays the same.
TEST_P(QueryTest, RefusalsRunNoStatement) {
  struct Case {
    const char* name;
    std::function<Status(QueryBuilder<Mail>)> run;
    std::string text;
  };
  // The terminal operations return results of different types; this reduces them to a Status so
  // that one table can hold them. The value is dropped and the error is kept.
  auto st = [](auto r) -> Status {
    if (!r) return fail(r.error());
    return {};
  };
  const Case cases[] = {
      {"unknown condition field", [&](auto q) { return st(q.Where(Eq("Nope", 1)).All()); },
       "orm: Mail: unbekanntes Feld \"Nope\" in Query"},
      {"unknown field in empty in",
       [&](auto q) { return st(q.Where(In("Nope", std::vector<int>{})).Count()); },
       "orm: Mail: unbekanntes Feld \"Nope\" in Query"},
      {"encrypted condition", [&](auto q) { return st(q.Where(Eq("Secret", "x")).First()); },
       "orm: Mail.Secret ist encrypted — nicht filter-/sortierbar (Ciphertext)"},
      {"encrypted order", [&](auto q) { return st(q.OrderBy("Secret", Dir::Asc).All()); },
       "orm: Mail.Secret ist encrypted — nicht filter-/sortierbar (Ciphertext)"},
      {"count with a bad order", [&](auto q) { return st(q.OrderBy("Nope", Dir::Asc).Count()); },
       "orm: Mail: unbekanntes Feld \"Nope\" in Query"},
      {"delete with a bad order", [&](auto q) { return st(q.OrderBy("Nope", Dir::Asc).Delete()); },
       "orm: Mail: unbekanntes Feld \"Nope\" in Query"},
      {"empty update", [&](auto q) { return st(q.UpdateSet({})); },
       "orm: UpdateSet ohne Zuweisungen"},
      {"update of unknown field", [&](auto q) { return st(q.UpdateSet({Set("Nope", 1)})); },
       "orm: Mail: unbekanntes Feld \"Nope\" in UpdateSet"},
      {"update of the key", [&](auto q) { return st(q.UpdateSet({Set("ID", NewID())})); },
       "orm: Mail.ID ist unveränderlich"},
      {"update of immutable field",
       [&](auto q) {
         // Attempts alone would be a valid assignment. The immutable field after it refuses the
         // update as a whole, so nothing is written for the first one either.
         return st(q.UpdateSet({Set("Attempts", 1), Set("Code", "x")}));
       },
       "orm: Mail.Code ist unveränderlich"},
      {"update with an empty enum text",
       [&](auto q) { return st(q.UpdateSet({Set("Status", "")})); },
       "orm: Wert außerhalb der enum-Wertemenge: Mail.Status = \"\""},
      // A time whose stored text has no four-digit year compares as text with nothing it means.
      {"condition on a time after the year 9999",
       [&](auto q) {
         // Stored times are compared as text, where "10000" would sort before "2024" because '1'
         // is less than '2'. The bound is therefore refused instead of giving a wrong answer.
         return st(q.Where(Lt("CreatedAt", Time::fromCivil(10000, 1, 1, 0, 0, 0, 0, 0))).All());
       },
       "orm: Zeit außerhalb der Jahre 0001 bis 9999 (Bedingung auf CreatedAt)"},
      {"in-list with a time before the year 1",
       [&](auto q) {
         // The missing time in front is accepted; the refusal comes from the second element, one
         // second before the lower end. This shows that the check goes past the first element and
         // looks inside the optional.
         return st(q.Where(In("CreatedAt",
                              std::vector<std::optional<Time>>{
                                  std::nullopt, Time::fromUnix(Time::kZeroUnix - 1)}))
                       .Count());
       },
       "orm: Zeit außerhalb der Jahre 0001 bis 9999 (Bedingung auf CreatedAt)"},
      {"update to a time after the year 9999",
       [&](auto q) {
         return st(q.UpdateSet({Set("CreatedAt", Time::fromCivil(10000, 1, 1, 0, 0, 0, 0, 0))}));
       },
       "orm: Zeit außerhalb der Jahre 0001 bis 9999 (Spalte created_at)"},
  };
  // The handle is new in each round, so its count belongs to the case named in the trace.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingHandle h(db());
    auto r = c.run(Query<Mail>(h, inA()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(h.statements, 0);
  }
  CountingHandle h(db());
  // kEndUnix itself is refused, so the upper end of the range is exclusive.
  auto far = Query<Mail>(h, inA()).Where(Gt("CreatedAt", Time::fromUnix(Time::kEndUnix))).First();
  // Here the errors are compared by identity instead of by text, as calling code would tell them
  // apart. The three queries share one handle, whose count must still be zero at the end.
  EXPECT_TRUE(is(far.error(), ErrTimeRange));
  EXPECT_TRUE(is(Query<Mail>(h, bg()).All().error(), ErrNoTenant));
  EXPECT_TRUE(is(Query<Mail>(h, inA()).UpdateSet({Set("Status", "x")}).error(), ErrEnumValue));
  EXPECT_EQ(h.statements, 0);
}

TEST_P(QueryTest, TerminalOperationsStayInTenant) {
  seed();
  if (HasFatalFailure()) return;
  EXPECT_EQ(attempts(inA()), (std::vector<int64_t>{0, 1, 2}));

  // First runs with LIMIT 1 and keeps it.
  auto q = Query<Mail>(db(), inA());
  // The limit of 10 is there to be replaced: First sets it to 1 in the builder itself, so q
  // renders LIMIT 1 from then on. Descending order makes the mail with Attempts 2 the first.
  q.OrderBy("Attempts", Dir::Desc).Limit(10);
  auto first = q.First();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->Attempts, 2);
  EXPECT_EQ(first->Secret, "s2");
  EXPECT_TRUE(q.toSQL()->sql.ends_with(" LIMIT 1"));
  EXPECT_TRUE(is(Query<Mail>(db(), inA()).Where(Gt("Attempts", 5)).First().error(), ErrNoRecord));

  EXPECT_EQ(attempts(inA()).size(), 3u);
  // Offset 1 skips the mail with Attempts 0 and leaves those with 1 and 2. Without a limit this
  // also runs the LIMIT form from limitAll against real rows.
  auto paged = Query<Mail>(db(), inA()).OrderBy("Attempts", Dir::Asc).Offset(1).All();
  ASSERT_TRUE(paged) << paged.error().text();
  ASSERT_EQ(paged->size(), 2u);
  EXPECT_EQ((*paged)[0].Attempts, 1);

  // "c1" belongs to tenant A. "b" is stored too, but in tenant B, so the same question asked for
  // tenant A has to answer false.
  EXPECT_EQ(*Query<Mail>(db(), inA()).Where(Eq("Code", "c1")).Exists(), true);
  EXPECT_EQ(*Query<Mail>(db(), inA()).Where(Eq("Code", "b")).Exists(), false);

  // Count, UpdateSet and Delete ignore order and limit, never the tenant.
  auto n = Query<Mail>(db(), inA()).OrderBy("Attempts", Dir::Asc).Limit(1).Count();
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 3);
  auto changed =
      Query<Mail>(db(), inA()).Limit(1).UpdateSet({Set("Attempts", 5), Set("Status", "sent")});
  ASSERT_TRUE(changed) << changed.error().text();
  // Three rows change despite Limit(1), and the mail of tenant B keeps its 9.
  EXPECT_EQ(*changed, 3);
  EXPECT_EQ(attempts(inA()), (std::vector<int64_t>{5, 5, 5}));
  EXPECT_EQ(attempts(inB()), (std::vector<int64_t>{9}));
  // The update above set the status of tenant A's three mails to "sent", so the condition matches
  // them all and the limit is ignored again.
  auto deleted = Query<Mail>(db(), inA()).Where(Eq("Status", "sent")).Limit(1).Delete();
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_EQ(*deleted, 3);
  EXPECT_EQ(*Query<Mail>(db(), inA()).Count(), 0);
  EXPECT_EQ(*Query<Mail>(db(), inB()).Count(), 1);
}

TEST_P(QueryTest, IterReadsRecordsOneAtATime) {
  seed();
  auto it = Query<Mail>(db(), inA()).OrderBy("Attempts", Dir::Desc).Iter();
  std::vector<int64_t> seen;
  // Next() has two layers: an empty optional means the end, and an item holds either a record or
  // an error. The loop condition tests the outer layer, the assertion the inner one.
  while (auto item = it.Next()) {
    ASSERT_TRUE(*item) << (*item).error().text();
    EXPECT_EQ((*item)->Secret, "s" + std::to_string((*item)->Attempts));
    seen.push_back((*item)->Attempts);
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{2, 1, 0}));
  EXPECT_FALSE(it.Next());

  // Stopping early gives the connection back: the writer is free for the next statement.
  {
    // The iterator is left with rows still unread, and the closing brace destroys it. The read
    // after the block needs a connection and would not get through if the iterator still held the
    // only one.
    auto first = Query<Mail>(db(), inA()).Iter();
    auto one = first.Next();
    ASSERT_TRUE(one && *one);
  }
  EXPECT_EQ(attempts(inA()), (std::vector<int64_t>{0, 1, 2}));

  // A failure is the last item.
  struct Case {
    std::string name;
    std::function<RecordIter<Mail>()> make;
    std::string err;
  } cases[] = {
      {"no tenant", [&] { return Query<Mail>(db(), bg()).Iter(); },
       "orm: kein Tenant im Context (fail-closed)"},
      {"unknown field", [&] { return Query<Mail>(db(), inA()).Where(Eq("Nope", 1)).Iter(); },
       "orm: Mail: unbekanntes Feld \"Nope\" in Query"},
  };
  for (auto& c : cases) {
    // Iter() returns no error of its own. A refusal waits until the first Next(), arrives as an
    // item with an error, and the call after it reports the end.
    auto bad = c.make();
    auto item = bad.Next();
    ASSERT_TRUE(item) << c.name;
    ASSERT_FALSE(*item) << c.name;
    EXPECT_EQ(item->error().text(), c.err) << c.name;
    EXPECT_FALSE(bad.Next()) << c.name;
  }

  // A row that cannot be decoded ends the sequence with its error.
  ASSERT_TRUE(db().q().exec(bg(), "UPDATE mail SET created_at = 'kaputt' WHERE attempts = 1"));
  // In ascending order the mail with Attempts 0 is good and the one with Attempts 1 is broken. The
  // third call finds the end although a readable row with Attempts 2 would follow.
  auto broken = Query<Mail>(db(), inA()).OrderBy("Attempts", Dir::Asc).Iter();
  auto a = broken.Next();
  ASSERT_TRUE(a && *a);
  auto b = broken.Next();
  ASSERT_TRUE(b);
  EXPECT_FALSE(*b);
  EXPECT_FALSE(broken.Next());
}

TEST_P(QueryTest, EncryptedFieldRoundTrip) {
  seed();
  if (HasFatalFailure()) return;
  const ID id = mails[1].ID;
  // Reads the column with plain SQL, past the decoding of the model, and so returns the bytes as
  // they are stored.
  auto raw = [&] {
    auto row =
        db().q().queryRow(bg(), "SELECT \"secret\" FROM \"mail\" WHERE \"id\" = ?", {id.String()});
    EXPECT_TRUE(row);
    return row ? std::get<Bytes>((*row)[0]) : Bytes{};
  };
  const Bytes before = raw();
  // The stored bytes must not contain the plain text. The same check is repeated for the new value
  // after the update.
  EXPECT_EQ(toString(before).find("s1"), std::string::npos);

  // An encrypted field cannot be used in a condition but can be assigned: UpdateSet has to encrypt
  // the value just as Insert does. The condition on the ID keeps the change to one row.
  auto changed = Query<Mail>(db(), inA()).Where(Eq("ID", id)).UpdateSet({Set("Secret", "neu")});
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_EQ(*changed, 1);
  const Bytes after = raw();
  EXPECT_NE(after, before);
  EXPECT_EQ(toString(after).find("neu"), std::string::npos);

  auto all = Query<Mail>(db(), inA()).OrderBy("Attempts", Dir::Asc).All();
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 3u);
  // The neighbouring record still decrypts to its old value, and the changed one gives the new
  // value both through the query and through Get.
  EXPECT_EQ((*all)[0].Secret, "s0");
  EXPECT_EQ((*all)[1].Secret, "neu");
  EXPECT_EQ(Repo<Mail>(db()).Get(inA(), id)->Secret, "neu");
}

// Rows are decoded one behind the reading. Every read must still give what decoding each row as
// it is read gives (RecordCursor): the same records, or the first fault in row order, be it a row
// that cannot be decoded or a read that fails after good rows. Without ORDER BY, SQLite computes
// each row only when it is read.
TEST_P(QueryTest, ReadsGiveWhatReadingRowByRowGives) {
  seed();
  if (HasFatalFailure()) return;
  const Model& mail = *db().registry().find(typeid(Mail));
  const Model& tale = *db().registry().find(typeid(Tale));
  const Time t = Time::fromUnix(1700000000);
  for (const char* status : {"a", "b", "c"}) {
    ASSERT_TRUE(db().q().exec(
        bg(),
        "INSERT INTO \"tale\" (\"status\", \"received_at\", \"id\", tenant_id, "
        "geo, \"aggregate_seq\") VALUES (?, ?, ?, ?, 'local', 1)",
        {std::string(status), t.storedText(), NewID().String(), SingleTenant.String()}));
  }
  // Replaces the expression for created_at or attempts while the columns keep the order the model
  // expects. Faults can thus be produced per row without altering stored data; extra appends a
  // column the model does not know.
  auto mailSelect = [](std::string createdAt, std::string attempts, std::string extra = "") {
    return fmt::format(
        "SELECT \"id\", {}, \"status\", {}, \"secret\", \"code\", \"ref_id\"{} FROM \"mail\" "
        "WHERE tenant_id = ?",
        createdAt, attempts, extra);
  };
  auto taleSelect = [](std::string receivedAt) {
    return fmt::format(
        "SELECT \"status\", {}, \"id\", \"aggregate_seq\" FROM \"tale\" WHERE tenant_id = ?",
        receivedAt);
  };
  const std::string createdAt = "\"created_at\"", attempts = "\"attempts\"";
  // Yields a text that is no time for the row whose key equals value, and the real column for the
  // others. The key is part of the text, so with Attempts 1 the bad value is "kaputt-1" and points
  // to its row.
  auto undecodableAt = [](std::string col, std::string key, std::string value) {
    return fmt::format("CASE WHEN {} = {} THEN 'kaputt-' || {} ELSE {} END", key, value, key, col);
  };
  auto brokenMail = [&](int n) { return undecodableAt(createdAt, attempts, std::to_string(n)); };
  // Breaks the rows with Attempts 1 and 2 with different texts, so that reporting the second fault
  // instead of the first can be noticed.
  const std::string brokenTwice =
      "CASE WHEN \"attempts\" > 0 THEN 'kaputt-' || \"attempts\" ELSE \"created_at\" END";
  auto brokenTale = [&](const char* status) {
    return undecodableAt("\"received_at\"", "\"status\"", fmt::format("'{}'", status));
  };
  // abs of the smallest integer: an error of the database while the row is computed.
  auto failingAt = [](int n) {
    // For n = 1 the argument is 1 - 9223372036854775807 - 2 = -9223372036854775808, whose absolute
    // value does not fit into 64 bits. The n + 1 makes the sum come out the same for another n.
    return fmt::format(
        "CASE WHEN \"attempts\" = {} THEN abs(\"attempts\" - 9223372036854775807 - {}) ELSE "
        "\"attempts\" END",
        n, n + 1);
  };
  struct Case {
    std::string name;
    const Model* m;
    std::string sql;
  } cases[] = {
      {"every row good", &mail, mailSelect(createdAt, attempts)},
      {"first row undecodable, more after it", &mail, mailSelect(brokenMail(0), attempts)},
      {"middle row undecodable", &mail, mailSelect(brokenMail(1), attempts)},
      {"last row undecodable", &mail, mailSelect(brokenMail(2), attempts)},
      {"two rows undecodable", &mail, mailSelect(brokenTwice, attempts)},
      {"read fails after a good row", &mail, mailSelect(createdAt, failingAt(1))},
      {"read fails on the first row", &mail, mailSelect(createdAt, failingAt(0))},
      {"undecodable row, then a failing read", &mail, mailSelect(brokenMail(0), failingAt(1))},
      {"a column too many", &mail, mailSelect(createdAt, attempts, ", 1")},
      {"event-sourced, every row good", &tale, taleSelect("\"received_at\"")},
      {"event-sourced, first row undecodable", &tale, taleSelect(brokenTale("a"))},
      {"event-sourced, middle row undecodable", &tale, taleSelect(brokenTale("b"))},
  };
  // Turns a record into text so that the readers can be compared by string. The pointer has no
  // type, so the model's name decides the cast and must belong to the record passed in.
  auto describe = [&](const Model& m, const void* rec) -> std::string {
    if (m.name == "Tale") {
      const auto& r = *static_cast<const Tale*>(rec);
      return fmt::format("{}@{}/{} ", r.Status, r.ReceivedAt.storedText(), r.Version());
    }
    const auto& r = *static_cast<const Mail*>(rec);
    return fmt::format("{}:{}:{} ", r.Attempts, r.Secret, r.CreatedAt.storedText());
  };
  const Args args{SingleTenant.String()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs the case's SELECT and hands the rows over to the reader by move. Afterwards the pool
    // must have as many idle connections as open ones, so a reader that stops at an error has to
    // release its connection too. A query that already fails at the start becomes text and is
    // compared like any other outcome.
    auto run = [&](const std::function<std::string(Rows)>& read) {
      auto rows = db().q().query(bg(), c.sql, args);
      std::string out = rows ? read(std::move(*rows)) : "query error: " + rows.error().text();
      EXPECT_EQ(db().pool().idleConnections(), db().pool().openConnections());
      return out;
    };
    // The reference: one record decoded per step. On an error the records collected so far are
    // dropped and the error alone is returned, as the bulk readers return no partial result.
    const std::string rowByRow = run([&](Rows rows) {
      std::string out;
      RecordCursor cur(db(), *c.m, std::move(rows));
      while (auto r = cur.next()) {
        if (!*r) return "error: " + r->error().text();
        out += describe(*c.m, r->value().get());
      }
      return out;
    });
    // Guards the comparison itself: if no rows were read, the readers would agree on an empty text
    // and prove nothing.
    EXPECT_FALSE(rowByRow.empty());
    EXPECT_EQ(run([&](Rows rows) {
                auto recs = scanModelRows(db(), *c.m, std::move(rows));
                if (!recs) return "error: " + recs.error().text();
                std::string out;
                for (const auto& r : *recs) out += describe(*c.m, r.get());
                return out;
              }),
              rowByRow);
    // The remaining reader places Mail values directly into a vector, so the Tale cases end here.
    if (c.m != &mail) continue;
    EXPECT_EQ(run([&](Rows rows) {
                std::vector<Mail> recs;
                auto st =
                    scanModelRowsInto(db(), *c.m, std::move(rows), &placeInVector<Mail>, &recs);
                if (!st) return "error: " + st.error().text();
                std::string out;
                for (const auto& r : recs) out += describe(*c.m, &r);
                return out;
              }),
              rowByRow);
  }

  // The front doors, on a stored row that cannot be decoded.
  ASSERT_TRUE(db().q().exec(bg(), "UPDATE mail SET created_at = 'kaputt' WHERE attempts = 1"));
  // The condition selects the broken row alone, so its error is the first item and serves as the
  // expected text for All, First and Get.
  auto it = Query<Mail>(db(), inA()).Where(Eq("Attempts", 1)).Iter();
  auto bad = it.Next();
  ASSERT_TRUE(bad && !*bad);
  const std::string want = bad->error().text();
  // The good row with Attempts 0 comes first here, yet the result is the error and not a shorter
  // list.
  auto all = Query<Mail>(db(), inA()).OrderBy("Attempts", Dir::Asc).All();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().text(), want);
  auto first = Query<Mail>(db(), inA()).Where(Eq("Attempts", 1)).First();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), want);
  auto got = Repo<Mail>(db()).Get(inA(), mails[1].ID);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), want);
  // The broken row does not affect reading another one by its ID.
  auto good = Repo<Mail>(db()).Get(inA(), mails[2].ID);
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(good->Secret, "s2");
}

// GoogleTest runs TEST_P bodies only for an instantiated suite. Expectations that depend on the
// database, such as limitAll, branch on onSQLite().
ORM_STORAGE_TESTS(QueryTest);

}  // namespace
}  // namespace orm
