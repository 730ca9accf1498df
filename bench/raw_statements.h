#pragma once
// The rows of an accepted submission written by hand through the driver: the baseline that the
// storage and gateway benchmarks compare against.

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "orm/sql/db.h"

namespace benchraw {

inline constexpr const char* kInsertEvent =
    "INSERT INTO submission_events (aggregate_id, aggregate_seq, tenant_id, geo, seq, event_id, "
    "occurred_at, type_id, data) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
inline constexpr const char* kInsertMail =
    "INSERT INTO outbound_mail (id, created_at, updated_at, tenant_id, submission_id, recipient, "
    "reply_to, subject, body, confirmation, status, attempts, next_attempt_at, last_error) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
inline constexpr const char* kInsertNonce =
    "INSERT INTO nonce (id, value, used_at, expires_at, tenant_id) VALUES (?, ?, ?, ?, ?)";

// The dictionary numbers of the received and scored submission events.
inline orm::Status submissionTypeIDs(orm::DB& db, int64_t& received, int64_t& scored) {
  for (auto [name, id] : {std::pair{"received", &received}, std::pair{"scored", &scored}}) {
    auto row = db.q().queryRow(orm::Context::Background(),
                               "SELECT type_id FROM tsrn_event_types WHERE type = ?",
                               {fmt::format("vantrel.pelorin.submission.{}.v1", name)});
    if (!row) return orm::fail(row.error());
    *id = std::get<int64_t>((*row)[0]);
  }
  return {};
}

}  // namespace benchraw
