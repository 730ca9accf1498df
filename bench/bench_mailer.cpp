// Mail delivery. buildMessage for a typical notification against plain concatenation of the same
// parts (baseline); SendPending in batches of 20 through our SMTP client to the loopback test
// server in plain mode (needs scripts/with-smtp.sh), against the same batches with a transport
// that does nothing (the queue's own work) and against the client alone sending the same
// messages (the transport's own work). Counters: mails per second.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "internal/domain/domain.h"
#include "internal/mailer/mailer.h"
#include "internal/mailer/message.h"
#include "internal/storage/repositories/repositories.h"
#include "internal/storage/storage.h"
#include "orm/es/aggregate.h"
#include "orm/sql/db_testing.h"

namespace {

using orm::testsupport::Backend;
using orm::testsupport::TestDatabase;

// Joins twelve lines, numbered 0 to 11. The ü and ß make the text non-ASCII UTF-8, and the lines
// end in a bare \n where mail uses \r\n, so the body gives buildMessage real work on both counts.
std::string body() {
  std::string b;
  for (int i = 0; i < 12; ++i)
    b += "Feld " + std::to_string(i) + ": Grüße aus dem Formular, Zeile\n";
  return b;
}
// Built once at program start, so making the body never counts towards a measured loop.
const std::string kBody = body();
// Noon UTC on 1 June 2024, the same moment as the Date header written out in the baseline. A fixed
// time keeps the message's date the same from run to run.
const orm::Time kNow = orm::Time::fromUnix(1717243200);

void BM_BuildMessage(benchmark::State& state) {
  for (auto _ : state) {
    auto m = mailer::buildMessage({.FromAddress = "noreply@example.org",
                                   .FromName = "Bäckerei Süß",
                                   .To = "owner@example.org",
                                   .ReplyTo = "kunde@example.net",
                                   .Subject = "Neue Anfrage über das Kontaktformular",
                                   .Body = kBody},
                                  kNow);
    // Nothing reads m afterwards, so without this the compiler might drop work whose result is
    // unused.
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildMessage);

// The floor: the same bytes put together without encoding, filtering or line-end work.
void BM_BuildMessageBaseline(benchmark::State& state) {
  for (auto _ : state) {
    std::string m;
    // The fixed headers come to a little over 300 bytes, so 512 plus the body holds the whole
    // message and the appends below never reallocate. A longer header block would need a larger
    // number to keep this a floor.
    m.reserve(512 + kBody.size());
    m += "From: Shop <noreply@example.org>\r\nTo: owner@example.org\r\n";
    m += "Reply-To: kunde@example.net\r\nSubject: Neue Anfrage\r\n";
    m += "Date: Sat, 01 Jun 2024 12:00:00 +0000\r\nMessage-ID: <1.noreply@example.org>\r\n";
    m += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n";
    m += "Content-Transfer-Encoding: 8bit\r\nAuto-Submitted: auto-generated\r\n\r\n";
    m += kBody;
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildMessageBaseline);

std::optional<domain::SmtpRoute> peerRoute() {
  const char* v = std::getenv("PELORIN_TEST_SMTP_PLAIN");
  if (!v || !*v) return std::nullopt;
  std::string_view text(v);
  const size_t colon = text.rfind(':');
  return domain::SmtpRoute{.Name = "peer",
                           .Host = std::string(text.substr(0, colon)),
                           .Port = std::stoll(std::string(text.substr(colon + 1))),
                           .TLSMode = "plain",
                           .FromAddress = "noreply@example.org",
                           .Shared = true};
}

// A SQLite database as the service brings it up, with one site on the shared route.
struct Queue {
  // Declared before db, so it is destroyed after it: the handle closes while its temporary
  // database still exists.
  std::unique_ptr<TestDatabase> tmp;
  std::unique_ptr<orm::DB> db;
  domain::Tenant tenant;
  const orm::Context ctx = orm::WithTenant(orm::Context::Background(), orm::SingleTenant);

  // Must succeed before fill or mailer is called, since both dereference db. The first step that
  // fails ends it and its error goes to the caller. The tenant is kept as a member because fill
  // reads its ID for the mails.
  orm::Status open(domain::SmtpRoute route) {
    auto d = TestDatabase::create(Backend::SQLite);
    if (!d) return orm::fail(d.error());
    tmp = std::move(*d);
    auto h = storage::Open(orm::Context::Background(), tmp->driver(), std::string(32, 'k'));
    if (!h) return orm::fail(h.error());
    db = std::move(*h);
    if (auto st = repositories::SmtpRouteRepository(*db).Create(ctx, route); !st) return st;
    tenant = domain::Tenant{.Name = "Bäckerei Süß",
                            .OrmTenantID = orm::SingleTenant,
                            .SiteKey = "site",
                            .SigningSecret = "secret",
                            .Recipient = "owner@example.org",
                            .Active = true};
    return repositories::TenantRepository(*db).Create(ctx, tenant);
  }

  // 20 due notifications, each of its own submission.
  orm::Status fill() {
    // Each round stores the submission's event first and then a mail carrying that submission's
    // ID. An error returns at once and leaves the mails of earlier rounds in the queue.
    for (int i = 0; i < 20; ++i) {
      auto sub = orm::New<domain::Submission>(*db);
      if (auto pos = orm::Append(*sub, ctx, domain::SubmissionReceived{.At = kNow}); !pos)
        return orm::fail(pos.error());
      domain::OutboundMail m{.TenantID = tenant.ID,
                             .SubmissionID = sub->AggregateID(),
                             .Recipient = "owner@example.org",
                             .ReplyTo = "kunde@example.net",
                             .Subject = "Neue Anfrage über das Kontaktformular",
                             .Body = kBody};
      if (auto st = repositories::OutboundRepository(*db).Enqueue(ctx, m); !st) return st;
    }
    return {};
  }

  // Default options leave Send unset, which keeps the mailer's own transport. The caller should
  // let the mailer go before this Queue; runBatches does so by declaring it after q.
  std::unique_ptr<mailer::Mailer> mailer(mailer::Options o = {}) {
    return mailer::New(*db, repositories::TenantRepository(*db),
                       repositories::SmtpRouteRepository(*db),
                       repositories::OutboundRepository(*db), logging::Logger(), std::move(o));
  }
};

// Shared by both SendPending benchmarks, so they differ in nothing but the transport. A missing
// server skips the real run alone; the other one goes on without it.
void runBatches(benchmark::State& state, bool realTransport) {
  auto route = peerRoute();
  if (realTransport && !route) {
    state.SkipWithError("no SMTP test server (run under scripts/with-smtp.sh)");
    return;
  }
  // The queue still needs a stored route when no server is configured. Host and port are
  // placeholders, since the Send stub below ignores the route it is given.
  if (!route)
    route = domain::SmtpRoute{.Name = "none",
                              .Host = "127.0.0.1",
                              .Port = 1,
                              .TLSMode = "plain",
                              .FromAddress = "noreply@example.org",
                              .Shared = true};
  Queue q;
  if (auto st = q.open(*route); !st) {
    state.SkipWithError(st.error().text().c_str());
    return;
  }
  mailer::Options o;
  if (!realTransport)
    o.Send = [](const orm::Context&, const domain::SmtpRoute&, std::string_view, std::string_view) {
      // A default Status means success, as in fill, so the mailer sees an accepted delivery.
      return orm::Status{};
    };
  auto m = q.mailer(std::move(o));
  for (auto _ : state) {
    // Filling writes 20 submissions and 20 mails to the database, so the clock stops for it and
    // the timed part is SendPending alone.
    state.PauseTiming();
    if (auto st = q.fill(); !st) {
      state.SkipWithError(st.error().text().c_str());
      return;
    }
    state.ResumeTiming();
    m->SendPending(orm::Context::Background());
  }
  // One iteration stands for a batch of 20 mails: 50 iterations count as 1000 items.
  state.SetItemsProcessed(state.iterations() * 20);
  // kIsRate divides the total by the elapsed time, so 1000 mails in 2 seconds show as 500.
  state.counters["mails_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * 20), benchmark::Counter::kIsRate);
}

void BM_SendPendingPlain(benchmark::State& state) { runBatches(state, true); }
// Waiting for the server uses little CPU time, so wall-clock time has to drive both the iteration
// count and the rates.
BENCHMARK(BM_SendPendingPlain)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SendPendingNoTransport(benchmark::State& state) { runBatches(state, false); }
BENCHMARK(BM_SendPendingNoTransport)->Unit(benchmark::kMillisecond)->UseRealTime();

// The client alone: the same message, one connection per mail.
void BM_SmtpClientPlain(benchmark::State& state) {
  auto route = peerRoute();
  if (!route) {
    state.SkipWithError("no SMTP test server (run under scripts/with-smtp.sh)");
    return;
  }
  mailer::SmtpClient client{logging::Logger()};
  // Built once ahead of the loop, which leaves just the client's sending in the timing.
  const std::string msg = mailer::buildMessage({.FromAddress = "noreply@example.org",
                                                .FromName = "Bäckerei Süß",
                                                .To = "owner@example.org",
                                                .Subject = "Neue Anfrage",
                                                .Body = kBody},
                                               kNow);
  for (auto _ : state) {
    auto st = client.Send(orm::Context::Background(), *route, "owner@example.org", msg);
    // The first failed send ends the benchmark with its error, so no rate is reported from a run
    // with failures.
    if (!st) {
      state.SkipWithError(st.error().text().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["mails_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SmtpClientPlain)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
