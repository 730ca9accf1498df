#pragma once
// The event-sourced record of one form submission, its eight event payloads and their fold.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orm/base/time.h"
#include "orm/model/aggregate_base.h"
#include "orm/model/record.h"
#include "orm/model/registry.h"

namespace domain {

// Submission status values.
inline constexpr std::string_view StatusReceived = "received";
inline constexpr std::string_view StatusQuarantined = "quarantined";
inline constexpr std::string_view StatusReleased = "released";
inline constexpr std::string_view StatusDiscarded = "discarded";
inline constexpr std::string_view StatusBlocked = "blocked";
inline constexpr std::string_view StatusFailed = "failed";
inline constexpr std::string_view StatusSent = "sent";

// Payloads. Stored as JSON keyed by the member names, so a nil list or map of the original
// write is kept as null (a blocked submission is received without fields).

struct SubmissionReceived {
  orm::Time At;
  std::string Origin;
  std::string IPHash;
  std::string FormID;
  std::optional<std::map<std::string, std::string>> Fields;
  std::string ReplyTo;
  ORM_FIELDS(SubmissionReceived, ORM_M(At), ORM_M(Origin), ORM_M(IPHash), ORM_M(FormID),
             ORM_M(Fields), ORM_M(ReplyTo))
};

struct SubmissionScored {
  int64_t Score = 0;
  std::optional<std::vector<std::string>> Reasons;  // null when no rule fired
  ORM_FIELDS(SubmissionScored, ORM_M(Score), ORM_M(Reasons))
};

struct SubmissionSent {
  std::string Route;  // route name
  orm::Time At;
  ORM_FIELDS(SubmissionSent, ORM_M(Route), ORM_M(At))
  friend bool operator==(const SubmissionSent&, const SubmissionSent&) = default;
};

struct SubmissionSendFailed {
  std::string Error;
  int64_t Attempt = 0;
  ORM_FIELDS(SubmissionSendFailed, ORM_M(Error), ORM_M(Attempt))
  friend bool operator==(const SubmissionSendFailed&, const SubmissionSendFailed&) = default;
};

struct SubmissionQuarantinedEvent {
  int64_t Score = 0;
  ORM_FIELDS(SubmissionQuarantinedEvent, ORM_M(Score))
};

struct SubmissionReleased {
  std::string By;  // user name
  ORM_FIELDS(SubmissionReleased, ORM_M(By))
};

struct SubmissionDiscardedEvent {
  std::string By;  // user name
  ORM_FIELDS(SubmissionDiscardedEvent, ORM_M(By))
};

struct SubmissionBlocked {
  std::string Reason;
  ORM_FIELDS(SubmissionBlocked, ORM_M(Reason))
};

// The folded state of a submission; written only by appending events. Its members form the
// read model that queries see.
struct Submission : orm::Aggregate {
  orm::Time ReceivedAt;
  std::string Origin;
  std::string IPHash;
  std::string FormID;
  std::map<std::string, std::string> Fields;
  std::string ReplyTo;
  int64_t Score = 0;
  std::vector<std::string> ScoreReasons;
  std::string Status;
  std::string Reason;
  std::string RouteName;
  std::optional<orm::Time> SentAt;

  // Folds one event by its payload type alone; other payloads are ignored. Never fails.
  orm::Status Apply(const orm::Event& e);

  ORM_FIELDS(Submission, ORM_FJ(ReceivedAt, "index", "received_at"),
             ORM_FJ(Origin, "index", "origin"), ORM_FJ(IPHash, "index", "ip_hash"),
             ORM_FJ(FormID, "index", "form_id"), ORM_FJ(Fields, "json", "fields"),
             ORM_FJ(ReplyTo, "", "reply_to"), ORM_FJ(Score, "", "score"),
             ORM_FJ(ScoreReasons, "json", "score_reasons"), ORM_FJ(Status, "index", "status"),
             ORM_FJ(Reason, "", "reason"), ORM_FJ(RouteName, "", "route_name"),
             ORM_FJ(SentAt, "", "sent_at"))
};

// The eight event declarations of Submission, in registration order.
std::vector<orm::EventDecl> SubmissionEvents();

}  // namespace domain
