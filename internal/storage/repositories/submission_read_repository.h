#pragma once
// The read model of the submissions (kept up to date by the background worker after each
// append): the lists and the counts behind the statistics and the traffic chart.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/submission.h"
#include "orm/sql/db.h"

namespace repositories {

class SubmissionReadRepository {
 public:
  // Renders its statements from the registered read model; when Submission is not registered,
  // Received and CountByStatus fail.
  explicit SubmissionReadRepository(orm::DB& db);

  // The tenant's submissions (the context carries its Tessarin tenant), newest first, at most
  // limit; status empty: every status.
  orm::Result<std::vector<std::unique_ptr<domain::Submission>>> List(const orm::Context& ctx,
                                                                     std::string_view status,
                                                                     int64_t limit) const;

  // Every tenant's submissions of the given statuses received since from, in one pass: fn gets
  // the Tessarin tenant's ID, the receive time and the status. Rows a little before from may
  // come too. No status: no row, and no statement.
  using ReceivedFunc =
      std::function<void(const std::string& scope, const orm::Time& at, const std::string& status)>;
  orm::Status Received(const orm::Context& ctx, const orm::Time& from,
                       const std::vector<std::string>& statuses, const ReceivedFunc& fn) const;

  // How many of the tenant's submissions have each status (nothing when a row has none).
  struct StatusCount {
    std::optional<std::string> Status;
    int64_t Count = 0;
  };
  orm::Result<std::vector<StatusCount>> CountByStatus(const orm::Context& ctx,
                                                      const orm::ID& ormTenantID) const;

 private:
  orm::DB* db_;
  // Empty when Submission is not registered.
  std::string receivedSQL_;
  std::string countSQL_;
};

}  // namespace repositories
