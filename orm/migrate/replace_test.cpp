/*
 * Checks how rows move from an old model's table to the new model's: by the paged backfill inside
 * Migrate, and by drains of tsrn_dualwrite_queue, which triggers on the old table fill while old
 * programs still write to it. createVersion1 leaves a migrated version 1 database with the table
 * contact; version2 then opens a handle with Person and the test's steps, which Migrate compiles
 * and runs. The expected content of person is computed from contact at the moment of the check, so
 * one comparison serves after a backfill and after a drain. Pacing, refusals, simultaneous first
 * starts and the migration lease are tested as well.
 */
#include "orm/worker/replace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <set>
#include <thread>

#include "orm/base/clock.h"
#include "orm/crud/repo_core.h"
#include "orm/migrate/backfill.h"
#include "orm/migrate/lease_keeper.h"
#include "orm/migrate/migrate.h"
#include "orm/model/resolve.h"
#include "orm/sql/db.h"
#include "orm/sql/storage_testing.h"
#include "orm/worker/dualwrite.h"
#include "orm/worker/leases.h"

namespace orm {
namespace {

using testsupport::StorageTest;

// The first version's contact; in the second version it is read as ContactV1.
struct ContactV1 {
  orm::ID ID;
  std::string First;
  std::string Last;
  ORM_FIELDS(ContactV1, ORM_F(ID, "pk"), ORM_M(First), ORM_M(Last))
};
// The target of the replaces. The rules on Name and Kind give the checks on transformed records
// something to refuse: an empty name, or a kind such as "boss".
struct Person {
  orm::ID ID;
  std::string Name;
  std::string Kind;
  ORM_FIELDS(Person, ORM_F(ID, "pk"), ORM_F(Name, "required"), ORM_F(Kind, "enum=lead|client"))
};
struct Global {
  orm::ID ID;
  std::string Name;
  ORM_FIELDS(Global, ORM_F(ID, "pk"), ORM_M(Name))
};
struct PersonV3 {
  orm::ID ID;
  ORM_FIELDS(PersonV3, ORM_F(ID, "pk"))
};
struct NoKeyV1 {
  std::string Name;
  ORM_FIELDS(NoKeyV1, ORM_M(Name))
};
struct Journal : Aggregate {
  std::string Text;
  Status Apply(const Event&) { return {}; }
  ORM_FIELDS(Journal, ORM_M(Text))
};
struct Noted {
  std::string Text;
  ORM_FIELDS(Noted, ORM_M(Text))
};

const std::string kTenant = "0190a000-0000-7000-8000-000000000001";

// Leaves the ID empty, so the new row takes over the key of the old one; the comparisons of people
// with contactsAsPeople go by that key. Contact f0, l0 becomes "f0 l0" of kind lead.
Result<Person> toPerson(const ContactV1& c) { return Person{ID{}, c.First + " " + c.Last, "lead"}; }

int64_t count(DB& d, std::string_view sql, const Args& args = {}) {
  auto row = d.q().queryRow(Context::Background(), sql, args);
  EXPECT_TRUE(row) << (row ? "" : row.error().text());
  return row ? std::get<int64_t>((*row)[0]) : -1;
}

class ReplaceTest : public StorageTest {
 protected:
  // The first version: contacts in the table "contact", n rows of it.
  void createVersion1(int n) {
    auto d = database().open();
    ASSERT_TRUE(d);
    // Version 1 knew the model as Contact. In version 2 the struct keeps the name ContactV1, and
    // dropping its trailing V1 leads back to the same table contact.
    RecordInfo info = ContactV1::ormRecord();
    info.name = "Contact";
    registerModel((*d)->registry(), info, ModelKind::CRUD, {});
    ASSERT_TRUE(Migrate(**d, bg()));
    ASSERT_TRUE((*d)->q().exec(bg(),
                               "INSERT INTO tsrn_tenants (tenant_id, name, status, created_at) "
                               "VALUES (?, 't', 'active', '2026-01-01T00:00:00Z')",
                               {kTenant}));
    // After the sort the index of an ID is also its place in key order, and row i carries the
    // names f{i} and l{i}. Tests rely on this for page bounds: with pages of 500, ids[999] is the
    // last key of the second page.
    for (int i = 0; i < n; ++i) ids.push_back(NewID().String());
    std::sort(ids.begin(), ids.end());  // IDs made in one millisecond are not ordered
    ASSERT_TRUE((*d)->Tx(bg(), [&](Tx& tx) -> Status {
      for (int i = 0; i < n; ++i) {
        auto r = tx.q().exec(bg(),
                             "INSERT INTO contact (id, first, last, tenant_id, geo) VALUES "
                             "(?, ?, ?, ?, 'local')",
                             {ids[i], fmt::format("f{}", i), fmt::format("l{}", i), kTenant});
        if (!r) return fail(r.error());
      }
      return {};
    }));
  }

  // The second version's handle with Person registered; register adds the steps.
  std::unique_ptr<DB> version2(const std::function<void(DB&)>& steps,
                               std::vector<Option> opts = {}) {
    // Only declares: a step that cannot work is reported by Migrate and not here. Steps that
    // capture a test's variables by reference need these to live until the last Migrate or drain
    // on the handle.
    auto d = database().open(std::move(opts));
    EXPECT_TRUE(d);
    SchemaVersion(**d, 2);
    Register<Person>(**d, ModelKind::CRUD);
    steps(**d);
    return std::move(*d);
  }

  std::map<std::string, std::string> people(DB& d) {
    std::map<std::string, std::string> out;
    auto rows = d.q().query(bg(), "SELECT id, name FROM person");
    EXPECT_TRUE(rows);
    while (rows->next()) out[std::get<std::string>((*rows)[0])] = std::get<std::string>((*rows)[1]);
    return out;
  }
  // What the new table must hold: every contact transformed.
  std::map<std::string, std::string> contactsAsPeople(DB& d) {
    std::map<std::string, std::string> out;
    auto rows = d.q().query(bg(), "SELECT id, first, last FROM contact");
    EXPECT_TRUE(rows);
    while (rows->next())
      out[std::get<std::string>((*rows)[0])] =
          std::get<std::string>((*rows)[1]) + " " + std::get<std::string>((*rows)[2]);
    return out;
  }
  Progress progress(DB& d, std::string_view step) {
    auto p = readProgress(d, bg(), d.q(), 2, step);
    EXPECT_TRUE(p);
    return p ? *p : Progress{};
  }

  std::vector<std::string> ids;  // of the contacts, in insertion order (= key order)
};

TEST(OldTableName, StripsTrailingVersion) {
  // A final V with digits is cut off before the name is turned into snake case. "V2" stays whole,
  // as nothing would be left; "ContactV", "ContactVx2" and "ContactV2a" do not end in V and
  // digits; "VatV2" loses the last V part only.
  const std::pair<const char*, const char*> cases[] = {
      {"ContactV2", "contact"},  {"APIKeyV3", "api_key"},
      {"MailV10", "mail"},       {"V2", "v2"},
      {"ContactV", "contact_v"}, {"ContactVx2", "contact_vx2"},
      {"Contact", "contact"},    {"ContactV2a", "contact_v2a"},
      {"VatV2", "vat"},
  };
  for (const auto& [name, table] : cases) EXPECT_EQ(oldTableName(name), table) << name;
}

TEST(Throttle, DelayKeepsThePace) {
  using namespace std::chrono;
  struct Case {
    int rps;
    std::size_t n;
    nanoseconds elapsed, want;
  };
  // The wait is the time the page should take at the given pace less the time it took, and not
  // below zero. 1000 rows at 500 per second should take 2 s; after 500 ms another 1500 ms remain.
  // One row at 3 per second gives 1/3 s, cut to whole nanoseconds.
  const Case cases[] = {
      {500, 1000, milliseconds(500), milliseconds(1500)},
      {0, 1000, nanoseconds(0), nanoseconds(0)},  // no throttle
      {-3, 1000, nanoseconds(0), nanoseconds(0)},
      {1000, 1000, seconds(2), nanoseconds(0)},  // page was slower than the pace
      {3, 1, nanoseconds(0), nanoseconds(333333333)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(throttleDelay(c.rps, c.n, c.elapsed), c.want) << c.rps << " " << c.n;
}

TEST_P(ReplaceTest, CompileRefusals) {
  createVersion1(0);
  struct Case {
    const char* name;
    std::function<void(DB&)> setup;
    std::string want;
  };
  auto fwd = [](const Context&, const ContactV1& c) { return toPerson(c); };
  const Case cases[] = {
      {"target not registered",
       [&](DB& d) {
         ReplaceModel<ContactV1, Global>(
             d, 2, [](const Context&, const ContactV1&) -> Result<Global> { return Global{}; });
       },
       "orm: ReplaceModel: Ziel-Model Global ist nicht registriert"},
      {"target event-sourced",
       [&](DB& d) {
         Register<Journal>(d, ModelKind::EventSourced, {Events({E<Noted>("Noted")})});
         ReplaceModel<ContactV1, Journal>(
             d, 2, [](const Context&, const ContactV1&) -> Result<std::unique_ptr<Journal>> {
               return std::make_unique<Journal>();
             });
       },
       "orm: ReplaceModel: Journal ist event-sourced — ES-Umbauten laufen über Events/Upcaster"},
      {"old type not a model",
       [&](DB& d) {
         ReplaceModel<NoKeyV1, Person>(
             d, 2, [](const Context&, const NoKeyV1&) -> Result<Person> { return Person{}; });
       },
       "orm: ReplaceModel: Alt-Struct NoKeyV1: orm: NoKeyV1: kein pk-Feld deklariert"},
      {"same table",
       [&](DB& d) {
         ReplaceModel<PersonV3, Person>(
             d, 2, [](const Context&, const PersonV3&) -> Result<Person> { return Person{}; });
       },
       "orm: ReplaceModel: PersonV3 und Person bilden auf dieselbe Tabelle \"person\" ab"},
      {"tenant binding",
       [&](DB& d) {
         // Registered here, unlike in the first case, so that the check gets past the missing
         // target and reaches the tenant binding: Global is tenant free, contacts belong to
         // tenants.
         Register<Global>(d, ModelKind::CRUD, {TenantFree()});
         ReplaceModel<ContactV1, Global>(
             d, 2, [](const Context&, const ContactV1&) -> Result<Global> { return Global{}; });
       },
       "orm: ReplaceModel: Tenant-Bindung von ContactV1 und Global muss übereinstimmen"},
  };
  for (const auto& c : cases) {
    auto d = version2([&](DB& d) {
      c.setup(d);
      ReplaceModel<ContactV1, Person>(d, 3, fwd);  // another version: not compiled
    });
    auto st = Migrate(*d, bg());
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.want) << c.name;
    auto state = readSchemaState(*d, bg());
    EXPECT_EQ(state->phase, "idle") << c.name;  // refused before the lease
  }
}

TEST_P(ReplaceTest, BackfillInterruptedAndResumed) {
  // 3000 rows in pages of 500 make six pages. In the first run two pages are committed and the
  // third, ids[1000] to ids[1499], fails at ids[1200]; its 200 rows already transformed are rolled
  // back. The second run starts at ids[1000] and handles 2000 rows.
  createVersion1(3000);
  std::atomic<int> calls = 0;
  std::string failAt = ids[1200];  // in the third page of 500
  std::set<std::string> seenSecondRun;
  bool secondRun = false;
  auto steps = [&](DB& d) {
    ReplaceModel<ContactV1, Person>(d, 2,
                                    [&](const Context&, const ContactV1& c) -> Result<Person> {
                                      ++calls;
                                      if (secondRun) seenSecondRun.insert(c.ID.String());
                                      if (!secondRun && c.ID.String() == failAt)
                                        return failf("kaputt");
                                      return toPerson(c);
                                    });
  };
  {
    auto d = version2(steps);
    auto st = Migrate(*d, bg(), {MigrateOptions{"", 500, 0}});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              fmt::format("orm: Backfill replace:ContactV1->Person: orm: Transformation "
                          "replace:ContactV1->Person ({}): kaputt",
                          failAt));
    EXPECT_FALSE(d->migrated());
    auto p = progress(*d, "replace:ContactV1->Person");
    // Count, key and rows must agree when a run stops: a stored key ahead of the written rows
    // would make the next start skip contacts without a trace.
    EXPECT_EQ(p.rowsDone, 1000);
    EXPECT_EQ(p.lastKey, ids[999]);
    EXPECT_EQ(p.state, "running");
    EXPECT_EQ(count(*d, "SELECT COUNT(*) FROM person"), 1000);  // the failed page rolled back
    EXPECT_EQ(readSchemaState(*d, bg())->phase, "backfill");
  }
  secondRun = true;
  auto d = version2(steps);
  ASSERT_TRUE(Migrate(*d, bg(), {MigrateOptions{"", 500, 0}}));
  auto p = progress(*d, "replace:ContactV1->Person");
  EXPECT_EQ(p.rowsDone, 3000);
  EXPECT_EQ(p.lastKey, ids.back());
  EXPECT_EQ(p.state, "done");
  // Only the rows after the last committed page were transformed again.
  ASSERT_EQ(seenSecondRun.size(), 2000u);
  EXPECT_EQ(*seenSecondRun.begin(), ids[1000]);
  EXPECT_EQ(people(*d), contactsAsPeople(*d));
  EXPECT_EQ(
      count(*d, "SELECT COUNT(*) FROM person WHERE kind = 'lead' AND tenant_id = ?", {kTenant}),
      3000);
  auto state = readSchemaState(*d, bg());
  EXPECT_EQ(state->phase, "dual-write");
  EXPECT_EQ(state->current, 1);

  // A done step is not run again.
  calls = 0;
  ASSERT_TRUE(Migrate(*version2(steps), bg()));
  EXPECT_EQ(calls, 0);
}

TEST_P(ReplaceTest, EmptyOldTableAndCheckedResults) {
  createVersion1(0);
  auto d = version2([](DB& d) {
    ReplaceModel<ContactV1, Person>(d, 2,
                                    [](const Context&, const ContactV1& c) { return toPerson(c); });
  });
  ASSERT_TRUE(Migrate(*d, bg()));
  // A replace with nothing to copy must still be stored as done, with no key, or a later start
  // would take it up again.
  auto p = progress(*d, "replace:ContactV1->Person");
  EXPECT_EQ(p.rowsDone, 0);
  EXPECT_EQ(p.lastKey, "");
  EXPECT_EQ(p.state, "done");

  // What a transformation gives is checked before it is written.
  auto compiled = compileReplace(d->registry(), std::make_shared<ReplaceStep>([] {
                                   // This step has no fwd yet: compileReplace does without it, and
                                   // each case below puts in its own.
                                   ReplaceStep s;
                                   s.oldType = &ContactV1::ormRecord();
                                   s.newType = typeid(Person);
                                   s.newTypeName = "Person";
                                   return s;
                                 }()));
  ASSERT_TRUE(compiled);
  struct Case {
    const char* name;
    Person out;
    const Error* sentinel;
    std::string want;
  };
  // A key set by the transformation wins over the key of the old row; the case "own key kept"
  // looks for the row under own, not under old.ID.
  const ID own = NewID();
  const Case cases[] = {
      {"required", Person{ID{}, "", "lead"}, &ErrRequired,
       "orm: required-Feld nicht gesetzt: Person.Name (Backfill replace:ContactV1->Person)"},
      {"enum", Person{ID{}, "x", "boss"}, &ErrEnumValue, ""},
      {"own key kept", Person{own, "x", "client"}, nullptr, ""},
  };
  ContactV1 old{NewID(), "a", "b"};
  ASSERT_TRUE(
      d->q().exec(bg(),
                  "INSERT INTO tsrn_tenants (tenant_id, name, status, created_at) "
                  "VALUES (?, 't2', 'active', '2026-01-01T00:00:00Z') ON CONFLICT DO NOTHING",
                  {kTenant}));
  for (const auto& c : cases) {
    // The compiled replace holds its step through a shared pointer. Setting fwd on that step would
    // carry over into the next cases, so each case works on copies of both.
    auto step = std::make_shared<ReplaceStep>(*(*compiled)->step);
    step->fwd = [&](const Context&, const void*) -> Result<RecordPtr> {
      return RecordPtr(new Person(c.out), RecordDeleter{Person::ormRecord().destroy});
    };
    CompiledReplace r = **compiled;
    r.step = step;
    auto st = transformAndUpsert(*d, bg(), d->q(), r, &old, old.ID.String(), kTenant, "local");
    if (!c.sentinel) {
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(count(*d, "SELECT COUNT(*) FROM person WHERE id = ?", {own.String()}), 1);
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(is(st.error(), *c.sentinel)) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(st.error().text(), c.want);
    }
  }
}

TEST_P(ReplaceTest, BatchScripts) {
  createVersion1(0);
  bool fails = true;
  int runs = 0;
  auto steps = [&](DB& d) {
    // First run: no checkpoint yet, then 7 rows and "k7" are stored and the script fails. Second
    // run: the checkpoint reads "k7", so it outlived the failure, and the script ends well.
    // Storing 7 again leaves rowsDone at 7, not 14: the count is set, not added up.
    BatchScript(d, 2, "counters", [&](const Context& ctx, Batch& b) -> Status {
      ++runs;
      auto last = b.Checkpoint(ctx);
      if (!last) return fail(last.error());
      EXPECT_EQ(*last, runs == 1 ? "" : "k7");
      if (auto st = b.Checkpoint(ctx, 7, "k7"); !st) return st;
      if (fails) return failf("halb fertig");
      return {};
    });
  };
  auto st = Migrate(*version2(steps), bg());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "orm: BatchScript \"counters\": halb fertig");
  auto d = version2(steps);
  EXPECT_EQ(progress(*d, "script:counters").state, "running");
  fails = false;
  ASSERT_TRUE(Migrate(*d, bg()));
  auto p = progress(*d, "script:counters");
  EXPECT_EQ(p.state, "done");
  EXPECT_EQ(p.rowsDone, 7);
  EXPECT_EQ(p.lastKey, "k7");
  ASSERT_TRUE(Migrate(*version2(steps), bg()));
  EXPECT_EQ(runs, 2);
}

TEST_P(ReplaceTest, DrainCarriesChangesOver) {
  createVersion1(3);
  auto d = version2([](DB& d) {
    ReplaceModel<ContactV1, Person>(d, 2,
                                    [](const Context&, const ContactV1& c) { return toPerson(c); });
  });
  ASSERT_TRUE(Migrate(*d, bg()));
  // Changes of a table without an active replace fill the head of the queue.
  ASSERT_TRUE(d->Tx(bg(), [&](Tx& tx) -> Status {
    // These 250 entries stand before those of contact. A drain that looked at the first entries
    // only might never get to contact's; and as no active replace serves this table, the entries
    // must stay.
    for (int i = 0; i < 250; ++i)
      if (auto r = tx.q().exec(bg(),
                               "INSERT INTO tsrn_dualwrite_queue (tbl, pk, op, changed_at) VALUES "
                               "('elsewhere', ?, 'upsert', 'x')",
                               {NewID().String()});
          !r)
        return fail(r.error());
    return {};
  }));
  // An old-version process keeps writing the old table.
  const std::string added = NewID().String();
  ASSERT_TRUE(d->q().exec(bg(),
                          "INSERT INTO contact (id, first, last, tenant_id, geo) VALUES (?, 'n', "
                          "'new', ?, 'local')",
                          {added, kTenant}));
  ASSERT_TRUE(d->q().exec(bg(), "UPDATE contact SET last = 'changed' WHERE id = ?", {ids[0]}));
  ASSERT_TRUE(d->q().exec(bg(), "DELETE FROM contact WHERE id = ?", {ids[1]}));
  // A queued upsert whose old row is gone by now removes the new row.
  ASSERT_TRUE(d->q().exec(bg(), "UPDATE contact SET last = 'soon gone' WHERE id = ?", {ids[2]}));
  ASSERT_TRUE(d->q().exec(bg(), "DELETE FROM tsrn_dualwrite_queue WHERE pk = ? AND op = 'delete'",
                          {ids[2]}));
  ASSERT_TRUE(d->q().exec(bg(), "DELETE FROM contact WHERE id = ?", {ids[2]}));
  // Takes out the delete entry made by the trigger, so the upsert alone stands for ids[2]. The
  // drain finds no old row to transform and has to remove the person instead of keeping an
  // outdated copy.
  ASSERT_TRUE(d->q().exec(bg(), "DELETE FROM tsrn_dualwrite_queue WHERE pk = ? AND op = 'delete'",
                          {ids[2]}));

  // A pass whose lease time has run out carries nothing over.
  const auto before = people(*d);
  // One entry each for the insert of added, the update of ids[0], the delete of ids[1] and the
  // update of ids[2].
  ASSERT_EQ(count(*d, "SELECT COUNT(*) FROM tsrn_dualwrite_queue WHERE tbl = 'contact'"), 4);
  ASSERT_TRUE(drainDualWrite(*d, bg(), std::chrono::steady_clock::now()));
  EXPECT_EQ(people(*d), before);
  EXPECT_EQ(count(*d, "SELECT COUNT(*) FROM tsrn_dualwrite_queue WHERE tbl = 'contact'"), 4);

  ASSERT_TRUE(drainDualWrite(*d, bg()));
  EXPECT_EQ(people(*d), contactsAsPeople(*d));
  EXPECT_EQ(people(*d)[added], "n new");
  EXPECT_EQ(people(*d)[ids[0]], "f0 changed");
  EXPECT_EQ(count(*d, "SELECT COUNT(*) FROM tsrn_dualwrite_queue"), 250);
  EXPECT_EQ(count(*d, "SELECT COUNT(*) FROM tsrn_dualwrite_queue WHERE tbl = 'elsewhere'"), 250);
}

TEST_P(ReplaceTest, DrainWithoutActiveReplaceLeavesQueue) {
  createVersion1(1);
  // Registers no replace, so nothing says how a contact becomes a Person. The queued entry must
  // stay, as dropping it would lose the change.
  auto d = version2([](DB&) {});
  ASSERT_TRUE(Migrate(*d, bg()));
  ASSERT_TRUE(d->q().exec(bg(),
                          "INSERT INTO tsrn_dualwrite_queue (tbl, pk, op, changed_at) VALUES "
                          "('contact', ?, 'delete', 'x')",
                          {ids[0]}));
  ASSERT_TRUE(drainDualWrite(*d, bg()));
  EXPECT_EQ(count(*d, "SELECT COUNT(*) FROM tsrn_dualwrite_queue"), 1);
}

// Every start of an upgraded instance sets the triggers up again while processes of the old
// version keep writing the old table: no change may slip through unqueued meanwhile.
TEST_P(ReplaceTest, TriggersSetUpAgainWhileTheOldTableIsWritten) {
  createVersion1(20);
  auto d = version2([](DB& d) {
    ReplaceModel<ContactV1, Person>(d, 2,
                                    [](const Context&, const ContactV1& c) { return toPerson(c); });
  });
  ASSERT_TRUE(Migrate(*d, bg()));
  auto steps = compileSteps(*d, 2, 2);
  ASSERT_TRUE(steps);
  const CompiledReplace& r = *(*steps)[0].replaces[0];
  auto old = database().open();  // a process of the old version
  ASSERT_TRUE(old);
  std::atomic<bool> stop = false;
  std::atomic<int64_t> changed = 0;
  std::thread writer([&] {
    for (int k = 0; !stop; ++k) {
      auto n =
          (*old)->q().exec(bg(), "UPDATE contact SET last = ? WHERE id = ?",
                           {fmt::format("w{}", k), ids[static_cast<std::size_t>(k) % ids.size()]});
      ASSERT_TRUE(n) << n.error().text();
      changed += *n;
      // SQLite's busy wait polls: a writer that never pauses could keep the set-up from the
      // single write lock longer than its timeout on a loaded machine.
      if (onSQLite()) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  // The set-up runs while the writer is writing.
  for (int i = 0; i < 10000 && changed == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < 200; ++i) {
    // EXPECT and not ASSERT: a return from here would destroy the writer thread while it is
    // joinable and end the program.
    auto st = createDualWriteTriggers(*d, bg(), r);
    EXPECT_TRUE(st) << st.error().text();
  }
  stop = true;
  writer.join();
  // Without a single write both sides below would be 0 and the comparison would show nothing. That
  // can happen when the wait loop gave up after some ten seconds.
  EXPECT_GT(changed, 0);
  // Each update must have queued exactly one entry: fewer means that a set-up left a moment
  // without a trigger, more that old and new triggers were active together.
  EXPECT_EQ(
      count(*d,
            "SELECT COUNT(*) FROM tsrn_dualwrite_queue WHERE tbl = 'contact' AND op = 'upsert'"),
      changed.load());
}

// A change to a row of the page being copied, carried over by the drain while the page is
// open, must not be overwritten by the page's older copy.
TEST_P(ReplaceTest, BackfillPageAndDrainInterleaved) {
  createVersion1(10);
  auto other = database().open();  // a second process: its own connections
  ASSERT_TRUE(other);
  DB& o = **other;
  const std::string target = ids[4];
  bool tried = false, changedDuringPage = false;
  // The other process fails at once instead of waiting for a lock the page may hold.
  if (onSQLite()) {
    ASSERT_TRUE(o.q().exec(bg(), "PRAGMA busy_timeout = 0"));
  }
  // Tries the change and returns an error if the open page holds a lock on the row or the
  // database. Waiting could not help: the page and this call run on one thread, so the page cannot
  // end before the call returns. SET LOCAL limits the wait of 1 ms to this transaction.
  auto changeInOther = [&]() -> Status {
    return o.Tx(bg(), [&](Tx& tx) -> Status {
      if (!onSQLite())
        if (auto set = tx.q().exec(bg(), "SET LOCAL lock_timeout = 1"); !set)
          return fail(set.error());
      auto r = tx.q().exec(bg(), "UPDATE contact SET last = 'newer' WHERE id = ?", {target});
      if (!r) return fail(r.error());
      return {};
    });
  };
  auto d = version2([&](DB& d) {
    ReplaceModel<ContactV1, Person>(d, 2,
                                    [&](const Context&, const ContactV1& c) -> Result<Person> {
                                      if (c.ID.String() == target && !tried) {
                                        // Set before the change, because the drain below runs this
                                        // same transformation for the same row and would otherwise
                                        // come in here again.
                                        tried = true;
                                        // The page has read this row. Change it elsewhere and let
                                        // that process drain.
                                        if (changeInOther()) {
                                          changedDuringPage = true;
                                          EXPECT_TRUE(drainDualWrite(o, bg()));
                                        }
                                      }
                                      return toPerson(c);
                                    });
  });
  // The second process serves the same replaces with its drain.
  ASSERT_TRUE(resolve(d->registry()));
  auto steps = compileSteps(*d, 2, 2);
  ASSERT_TRUE(steps);
  setActiveReplaces(o, *steps);
  ASSERT_TRUE(Migrate(*d, bg(), {MigrateOptions{"", 5, 0}}));
  EXPECT_TRUE(tried);
  // If the page's locks kept the change out, it is made now. On either path the row must end as
  // "f4 newer"; an older copy written last would show as "f4 l4".
  if (!changedDuringPage) {
    ASSERT_TRUE(changeInOther());
  }
  ASSERT_TRUE(drainDualWrite(*d, bg()));
  EXPECT_EQ(people(*d)[target], "f4 newer");
  EXPECT_EQ(people(*d), contactsAsPeople(*d));
}

// Two processes starting together on an empty database (the second one is a thread with its
// own handle and connections): both succeed, one of them creates the schema.
TEST_P(ReplaceTest, TwoFirstStartsTogether) {
  std::vector<std::unique_ptr<DB>> dbs;
  for (int i = 0; i < 2; ++i) {
    auto d = database().open();
    ASSERT_TRUE(d);
    SchemaVersion(**d, 2);
    Register<Person>(**d, ModelKind::CRUD);
    Register<Global>(**d, ModelKind::CRUD, {TenantFree()});
    dbs.push_back(std::move(*d));
  }
  // Opening and registering are finished before this point, so the two threads meet at the barrier
  // and race in Migrate alone.
  std::barrier start(2);
  Status results[2];
  auto run = [&](int i) {
    start.arrive_and_wait();
    results[i] = Migrate(*dbs[i], bg());
  };
  std::thread second(run, 1);
  run(0);
  second.join();
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().text();
  EXPECT_EQ(count(*dbs[0], "SELECT COUNT(*) FROM tsrn_schema_state"), 1);
  // The instance row is per handle, hence 2, while state and tenant exist once for the database.
  EXPECT_EQ(count(*dbs[0], "SELECT COUNT(*) FROM tsrn_instances"), 2);
  EXPECT_EQ(count(*dbs[0], "SELECT COUNT(*) FROM tsrn_tenants"), 1);
}

// The migration lease is renewed while the work runs, and the work's context ends once a
// renewal finds the lease gone.
TEST_P(ReplaceTest, LeaseKeeperRenewsAndStopsOnLoss) {
  createVersion1(0);
  // Stands still until it is set, so expires_at changes only through a renewal made after the
  // clock was moved. Declared before d, which refers to it, and so destroyed after it.
  ManualClock clock;
  auto d = version2([](DB&) {}, {WithClock(clock)});
  const Time base = clock.now();
  ASSERT_TRUE(*acquireLease(*d, bg(), "migration", std::chrono::seconds(30)));
  // A failed read gives an empty string. That differs from first, so the wait loop ends and the
  // comparison with the expected time fails instead of the test hanging.
  auto expires = [&] {
    auto row = d->q().queryRow(bg(), "SELECT expires_at FROM tsrn_leases WHERE name = 'migration'");
    return row ? std::get<std::string>((*row)[0]) : std::string();
  };
  const std::string first = expires();
  {
    LeaseKeeper keeper(*d, bg(), "migration", std::chrono::seconds(30),
                       std::chrono::milliseconds(1));
    // One hour is far beyond the 30 seconds of the lease, yet the holder is still d, so the
    // renewal succeeds and sets the expiry to 1 h 30 s after base.
    clock.set(base.add(std::chrono::hours(1)));
    while (expires() == first) ASSERT_TRUE(bg().sleepFor(std::chrono::milliseconds(1)));
    EXPECT_EQ(expires(), base.add(std::chrono::hours(1) + std::chrono::seconds(30)).storedText());
    EXPECT_FALSE(keeper.ctx().done());

    // Another instance took the lease over.
    ASSERT_TRUE(d->q().exec(bg(),
                            "UPDATE tsrn_leases SET holder = 'other', expires_at = ? WHERE "
                            "name = 'migration'",
                            {base.add(std::chrono::hours(2)).storedText()}));
    while (!keeper.ctx().done()) ASSERT_TRUE(bg().sleepFor(std::chrono::milliseconds(1)));
    // The other holder's lease runs to 2 h after base and the clock stands at 1 h, so it cannot be
    // taken back as expired. The keeper ends its context and names ErrLeaseLost as the cause.
    EXPECT_TRUE(keeper.lost());
    EXPECT_TRUE(is(keeper.stopped(), ErrLeaseLost));
  }
}

ORM_STORAGE_TESTS(ReplaceTest);

}  // namespace
}  // namespace orm
