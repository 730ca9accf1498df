#pragma once
// Review of a tenant's submissions (list, show, history, release and discard of quarantined
// ones) and the counts behind the admin interface's statistics and traffic chart.
//
// Lists and counts read the read model, which the background worker brings up to date after
// each append; one submission, its history, release and discard read the event store and see
// every committed event at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/records.h"
#include "internal/domain/submission.h"
#include "internal/storage/repositories/submission_read_repository.h"
#include "internal/storage/repositories/tenant_repository.h"
#include "orm/base/db_value.h"
#include "orm/base/error.h"
#include "orm/model/record.h"
#include "orm/sql/db.h"

namespace services {

class GatewayService;

inline const orm::Error ErrNotQuarantined{"submission ist nicht in quarantäne"};

// One stored event of a submission.
struct HistoryEntry {
  int64_t Sequence = 0;  // geo-wide sequence number, not the position within the submission
  std::string Type;      // full stored type name, e.g. vantrel.pelorin.submission.released.v1
  orm::Time Time;        // whole seconds, UTC
  orm::Bytes Data;       // the payload JSON exactly as stored

  ORM_FIELDS(HistoryEntry, ORM_FJ(Sequence, "", "sequence"), ORM_FJ(Type, "", "type"),
             ORM_FJ(Time, "", "time"), ORM_FJ(Data, "", "data"))
};

// One local calendar day of the traffic chart.
struct TrafficDay {
  std::string Date;  // YYYY-MM-DD in the server's time zone
  int64_t Sent = 0;
  int64_t Spam = 0;  // blocked, discarded or quarantined

  ORM_FIELDS(TrafficDay, ORM_FJ(Date, "", "date"), ORM_FJ(Sent, "", "sent"),
             ORM_FJ(Spam, "", "spam"))
};

// Counts of one tenant's submissions.
struct Stats {
  int64_t Total = 0;
  int64_t Sent = 0;
  int64_t Quarantined = 0;
  int64_t Blocked = 0;
  int64_t Failed = 0;

  ORM_FIELDS(Stats, ORM_FJ(Total, "", "total"), ORM_FJ(Sent, "", "sent"),
             ORM_FJ(Quarantined, "", "quarantined"), ORM_FJ(Blocked, "", "blocked"),
             ORM_FJ(Failed, "", "failed"))
};

struct SubmissionList {
  std::vector<std::unique_ptr<domain::Submission>> Submissions;  // newest first
  domain::Tenant Tenant;
};

// Every tenant ID here is the ID of the tenant record, not of its Tessarin tenant.
class SubmissionService {
 public:
  SubmissionService(orm::DB& db, repositories::TenantRepository tenants, GatewayService& gateway);

  // status empty: every status. limit outside 1..500 means 100.
  orm::Result<SubmissionList> List(const orm::Context& ctx, std::string_view status, int64_t limit,
                                   const orm::ID& tenantID) const;
  orm::Result<std::unique_ptr<domain::Submission>> Get(const orm::Context& ctx,
                                                       const orm::ID& tenantID,
                                                       const orm::ID& submissionID) const;
  // Oldest first, live and archived events alike.
  orm::Result<std::vector<HistoryEntry>> History(const orm::Context& ctx, const orm::ID& tenantID,
                                                 const orm::ID& submissionID) const;
  // Appends the release and queues the submission's mails in one transaction: when the mails
  // cannot be queued the submission stays quarantined.
  orm::Status Release(const orm::Context& ctx, std::string_view by, const orm::ID& tenantID,
                      const orm::ID& submissionID) const;
  orm::Status Discard(const orm::Context& ctx, std::string_view by, const orm::ID& tenantID,
                      const orm::ID& submissionID) const;
  // days outside 1..90: below 1 means 7, above 90 means 90. Oldest first, ending with today.
  orm::Result<std::vector<TrafficDay>> Traffic(const orm::Context& ctx, int64_t days) const;
  orm::Result<services::Stats> Stats(const orm::Context& ctx, const orm::ID& tenantID) const;

 private:
  struct Scope {
    domain::Tenant tenant;
    orm::Context ctx;  // bound to the tenant's Tessarin tenant
  };
  orm::Result<Scope> scope(const orm::Context& ctx, const orm::ID& tenantID) const;
  // The submission as it stands; ErrNotQuarantined unless it awaits review.
  orm::Result<std::unique_ptr<domain::Submission>> loadQuarantined(const orm::Context& ctx,
                                                                   orm::Handle& h,
                                                                   const orm::ID& id) const;

  orm::DB* db_;
  repositories::TenantRepository tenants_;
  repositories::SubmissionReadRepository reads_;
  GatewayService* gateway_;
};

}  // namespace services
