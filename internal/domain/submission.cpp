/*
 * Rebuilds a submission's state from its events and declares the stored name of each payload type.
 * Every event overwrites only the members it concerns, so the result depends on the order of the
 * events and earlier values survive until replaced.
 */
#include "internal/domain/submission.h"

namespace domain {

orm::Status Submission::Apply(const orm::Event& e) {
  if (const auto* p = e.as<SubmissionReceived>()) {
    ReceivedAt = p->At;
    Origin = p->Origin;
    IPHash = p->IPHash;
    FormID = p->FormID;
    // The payload may hold null, the record may not: null becomes an empty map.
    Fields = p->Fields.value_or(std::map<std::string, std::string>{});
    ReplyTo = p->ReplyTo;
    Status = StatusReceived;
  } else if (const auto* p = e.as<SubmissionScored>()) {
    // Scoring leaves Status alone; a separate event moves the submission on.
    Score = p->Score;
    ScoreReasons = p->Reasons.value_or(std::vector<std::string>{});
  } else if (e.as<SubmissionQuarantinedEvent>()) {
    // The score carried by this event is not taken over; Score stays as scored.
    Status = StatusQuarantined;
  } else if (const auto* p = e.as<SubmissionReleased>()) {
    Status = StatusReleased;
    Reason = "freigegeben von " + p->By;
  } else if (const auto* p = e.as<SubmissionDiscardedEvent>()) {
    Status = StatusDiscarded;
    Reason = "verworfen von " + p->By;
  } else if (const auto* p = e.as<SubmissionBlocked>()) {
    Status = StatusBlocked;
    Reason = p->Reason;
  } else if (const auto* p = e.as<SubmissionSendFailed>()) {
    Status = StatusFailed;
    Reason = p->Error;
  } else if (const auto* p = e.as<SubmissionSent>()) {
    // Reason is left as it was, so a released submission still names its releaser after sending.
    Status = StatusSent;
    RouteName = p->Route;
    SentAt = p->At;
  }
  return {};
}

std::vector<orm::EventDecl> SubmissionEvents() {
  return {
      orm::E<SubmissionReceived>("submission.received"),
      orm::E<SubmissionScored>("submission.scored"),
      orm::E<SubmissionSent>("submission.sent"),
      orm::E<SubmissionSendFailed>("submission.send_failed"),
      orm::E<SubmissionQuarantinedEvent>("submission.quarantined"),
      orm::E<SubmissionReleased>("submission.released"),
      orm::E<SubmissionDiscardedEvent>("submission.discarded"),
      orm::E<SubmissionBlocked>("submission.blocked"),
  };
}

}  // namespace domain
