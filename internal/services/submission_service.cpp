/*
 * Lets a reviewer list, inspect, release and discard one tenant's submissions, and counts
 * submissions for statistics and the traffic chart. Calls for a single tenant first go through
 * scope, which finds the tenant record and binds the context to that tenant's data; the reads and
 * appends then use the bound context. Release and Discard share loadQuarantined as their gate, and
 * Release also hands the mails to the gateway in the same transaction. Traffic is the exception:
 * it scans all tenants at once and sorts the rows into local days in memory.
 */
#include "internal/services/submission_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <unordered_set>

#include "internal/services/gateway_service.h"
#include "internal/services/text_input.h"
#include "internal/storage/repositories/errors.h"
#include "orm/es/aggregate.h"
#include "orm/sql/tenants.h"

namespace services {

namespace {

// The two ranges treat excess differently: a limit of 501 falls back to 100, while 91 days are cut
// to 90.
constexpr int64_t kDefaultLimit = 100;
constexpr int64_t kMaxLimit = 500;
constexpr int64_t kDefaultDays = 7;
constexpr int64_t kMaxDays = 90;

// The n local calendar days that end with today, and the instants at which they begin, plus
// the start of tomorrow. Every boundary is a local midnight of its own, so a daylight-saving
// change inside the period shifts no day.
struct LocalDays {
  std::vector<TrafficDay> days;
  std::vector<orm::Time> starts;  // days.size() + 1
};

// Relies on mktime to carry day numbers outside the month. On 1 April with n = 7, the first day is
// 1 - 6 = -5, which becomes 26 March; the last pass gives 2 April, the start of tomorrow.
LocalDays localDays(const orm::Time& now, int64_t n) {
  const std::time_t t = static_cast<std::time_t>(now.unix());
  std::tm today{};
  localtime_r(&t, &today);
  LocalDays out;
  out.days.reserve(static_cast<std::size_t>(n));
  out.starts.reserve(static_cast<std::size_t>(n) + 1);
  for (int64_t i = 0; i <= n; ++i) {
    std::tm d{};
    d.tm_year = today.tm_year;
    d.tm_mon = today.tm_mon;
    d.tm_mday = today.tm_mday - static_cast<int>(n - 1 - i);
    d.tm_isdst = -1;  // the zone's rules for that day decide the offset
    // mktime also rewrites d to the real date, so the date text below must be formatted after this
    // call.
    out.starts.push_back(orm::Time::fromUnix(static_cast<int64_t>(std::mktime(&d))));
    // The extra pass adds only the closing boundary, not a day.
    if (i < n)
      out.days.push_back(TrafficDay{
          .Date = fmt::format("{:04}-{:02}-{:02}", d.tm_year + 1900, d.tm_mon + 1, d.tm_mday)});
  }
  return out;
}

}  // namespace

// Keeps pointers to db and gateway, so both must outlive the service.
SubmissionService::SubmissionService(orm::DB& db, repositories::TenantRepository tenants,
                                     GatewayService& gateway)
    : db_(&db), tenants_(tenants), reads_(db), gateway_(&gateway) {}

orm::Result<SubmissionService::Scope> SubmissionService::scope(const orm::Context& ctx,
                                                               const orm::ID& tenantID) const {
  auto t = tenants_.FindByID(ctx, tenantID);
  if (!t) return orm::fail(t.error());
  // Must come before the return, which moves the tenant record away.
  orm::Context bound = orm::WithTenant(ctx, t->OrmTenantID);
  return Scope{std::move(*t), std::move(bound)};
}

orm::Result<SubmissionList> SubmissionService::List(const orm::Context& ctx,
                                                    std::string_view status, int64_t limit,
                                                    const orm::ID& tenantID) const {
  if (auto st = CheckTexts({{"status", status}}); !st) return orm::fail(st.error());
  auto sc = scope(ctx, tenantID);
  if (!sc) return orm::fail(sc.error());
  // A limit outside 1 to 500 is replaced by the default and not refused.
  auto subs =
      reads_.List(sc->ctx, status, limit >= 1 && limit <= kMaxLimit ? limit : kDefaultLimit);
  if (!subs) return orm::fail(subs.error());
  return SubmissionList{std::move(*subs), std::move(sc->tenant)};
}

orm::Result<std::unique_ptr<domain::Submission>> SubmissionService::Get(
    const orm::Context& ctx, const orm::ID& tenantID, const orm::ID& submissionID) const {
  auto sc = scope(ctx, tenantID);
  if (!sc) return orm::fail(sc.error());
  // Another tenant's submission is not found under the bound context. translate turns the missing
  // record into the repositories' ErrNotFound.
  return repositories::translate(orm::Load<domain::Submission>(sc->ctx, *db_, submissionID));
}

orm::Result<std::vector<HistoryEntry>> SubmissionService::History(
    const orm::Context& ctx, const orm::ID& tenantID, const orm::ID& submissionID) const {
  auto sc = scope(ctx, tenantID);
  if (!sc) return orm::fail(sc.error());
  // Loading first makes an unknown submission an error instead of an empty history.
  auto sub = repositories::translate(orm::Load<domain::Submission>(sc->ctx, *db_, submissionID));
  if (!sub) return orm::fail(sub.error());
  std::vector<HistoryEntry> entries;
  auto st = orm::History(**sub, sc->ctx, [&](const orm::CloudEvent& e) {
    // Going through whole Unix seconds drops the fraction of the event time.
    entries.push_back(HistoryEntry{.Sequence = e.Sequence,
                                   .Type = e.Type,
                                   .Time = orm::Time::fromUnix(e.Time.unix()),
                                   .Data = orm::toBytes(e.Data)});
    return true;
  });
  if (!st) return orm::fail(st.error());
  return entries;
}

// Takes a handle so that Release can load inside its transaction and Discard directly on the
// database. The wrapped error still matches the ORM's own error, here without translate. Both
// callers append to the returned object; if another append came in between, theirs fails with a
// version conflict.
orm::Result<std::unique_ptr<domain::Submission>> SubmissionService::loadQuarantined(
    const orm::Context& ctx, orm::Handle& h, const orm::ID& id) const {
  auto sub = orm::Load<domain::Submission>(ctx, h, id);
  if (!sub) return orm::fail(orm::wrap(sub.error(), "submission laden"));
  if ((*sub)->Status != domain::StatusQuarantined) return orm::fail(ErrNotQuarantined);
  return sub;
}

orm::Status SubmissionService::Release(const orm::Context& ctx, std::string_view by,
                                       const orm::ID& tenantID, const orm::ID& submissionID) const {
  auto sc = scope(ctx, tenantID);
  if (!sc) return orm::fail(sc.error());
  // The released event and the mail rows commit together: a release whose mails cannot be
  // queued leaves the submission quarantined, so it can be released again.
  return db_->Tx(ctx, [&](orm::Tx& tx) -> orm::Status {
    auto sub = loadQuarantined(sc->ctx, tx, submissionID);
    if (!sub) return orm::fail(sub.error());
    auto r = orm::Append(**sub, sc->ctx, domain::SubmissionReleased{.By = std::string(by)});
    if (!r) return orm::fail(r.error());
    const domain::Submission& s = **sub;
    // Gets the caller's context and not the bound one; the tenant travels as a record. An error
    // returned here undoes the append above.
    return gateway_->Enqueue(ctx, tx, sc->tenant, s.FormID, s.Origin, s.Fields, s.AggregateID(),
                             s.ReplyTo);
  });
}

orm::Status SubmissionService::Discard(const orm::Context& ctx, std::string_view by,
                                       const orm::ID& tenantID, const orm::ID& submissionID) const {
  auto sc = scope(ctx, tenantID);
  if (!sc) return orm::fail(sc.error());
  // A single append is all that is written, so no surrounding transaction is needed.
  auto sub = loadQuarantined(sc->ctx, *db_, submissionID);
  if (!sub) return orm::fail(sub.error());
  auto r = orm::Append(**sub, sc->ctx, domain::SubmissionDiscardedEvent{.By = std::string(by)});
  if (!r) return orm::fail(r.error());
  return {};
}

orm::Result<std::vector<TrafficDay>> SubmissionService::Traffic(const orm::Context& ctx,
                                                                int64_t days) const {
  const int64_t n = days < 1 ? kDefaultDays : std::min(days, kMaxDays);
  // Takes the time from the repository's clock, so "today" follows that clock.
  LocalDays period = localDays(tenants_.clock().now(), n);
  auto all = tenants_.FindAll(ctx);
  if (!all) return orm::fail(all.error());
  // Submissions of deleted tenants stay stored under their archived scope; they are not shown.
  std::unordered_set<std::string> scopes;
  for (const auto& t : *all) scopes.insert(t.OrmTenantID.String());
  // One pass over the period for all tenants: the read model has no index that leads with the
  // tenant, so a query per tenant would read the whole period once for every tenant. Rows
  // before the first midnight are dropped below.
  auto st = reads_.Received(
      ctx, period.starts.front(),
      {std::string(domain::StatusSent), std::string(domain::StatusBlocked),
       std::string(domain::StatusDiscarded), std::string(domain::StatusQuarantined)},
      [&](const std::string& tenant, const orm::Time& when, const std::string& status) {
        if (!scopes.contains(tenant)) return;
        // Finds the first midnight after the row's time; the day before it is the row's day. A row
        // at exactly midnight belongs to the day that starts then. The first position means before
        // the period, the end means tomorrow or later, and both are dropped.
        auto next = std::upper_bound(period.starts.begin(), period.starts.end(), when);
        if (next == period.starts.begin() || next == period.starts.end()) return;
        TrafficDay& day = period.days[static_cast<std::size_t>(next - period.starts.begin() - 1)];
        // The else branch takes every other status requested above, so a status added to that list
        // would count as spam.
        if (status == domain::StatusSent)
          ++day.Sent;
        else
          ++day.Spam;
      });
  if (!st) return orm::fail(st.error());
  // days is a member of a local object, so without the explicit move it would be copied.
  return std::move(period.days);
}

orm::Result<services::Stats> SubmissionService::Stats(const orm::Context& ctx,
                                                      const orm::ID& tenantID) const {
  auto sc = scope(ctx, tenantID);
  if (!sc) return orm::fail(sc.error());
  // One grouped scan instead of a count per status.
  auto counts = reads_.CountByStatus(sc->ctx, sc->tenant.OrmTenantID);
  if (!counts) return orm::fail(counts.error());
  // Qualified because inside this class plain Stats names the method.
  services::Stats s;
  for (const auto& [status, n] : *counts) {
    // Added before the status is looked at, so Total also covers rows without a status and
    // statuses that have no field of their own, such as released.
    s.Total += n;
    if (!status) continue;
    if (*status == domain::StatusSent)
      s.Sent = n;
    else if (*status == domain::StatusQuarantined)
      s.Quarantined = n;
    else if (*status == domain::StatusBlocked)
      s.Blocked = n;
    else if (*status == domain::StatusFailed)
      s.Failed = n;
  }
  return s;
}

}  // namespace services
