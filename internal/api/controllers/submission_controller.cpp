/*
 * Serves the admin requests for submissions: listing, reading, history, the two review decisions
 * and the figures. Requests for one submission take the tenant ID and the submission ID from the
 * path and pass both to the service. Service errors become status errors through mapServiceError,
 * or through mapSubmissionError for the review decisions.
 */
#include "internal/api/controllers/answers.h"
#include "internal/api/controllers/controllers.h"
#include "internal/api/controllers/errors.h"
#include "internal/api/controllers/requests.h"
#include "internal/api/controllers/views.h"
#include "internal/common/common.h"
#include "internal/services/submission_service.h"

namespace controllers {

namespace {

// A query parameter as a decimal integer; 0 when it is missing or no number.
int64_t queryInt(const server::Ctx& c, std::string_view key) {
  return common::ParseInt(c.Query(key)).value_or(0);
}

// Release or discard, in the name of the authenticated user.
using Decision = orm::Status (services::SubmissionService::*)(const orm::Context&, std::string_view,
                                                              const orm::ID&, const orm::ID&) const;

// The common body of Release and Discard, which differ only in the member function passed as
// decide. The path IDs are checked before the user, and without a user the service is not called.
orm::Status review(server::Ctx& c, const services::SubmissionService& submissions,
                   Decision decide) {
  auto ids = paramTenantSub(c);
  if (!ids) return orm::fail(ids.error());
  auto user = currentUser(c);
  if (!user) return orm::fail(user.error());
  // Tenant ID first, then submission ID: both have the same type, so the compiler would not notice
  // a swap.
  if (auto st = (submissions.*decide)(c.Context(), (*user)->Username, ids->first, ids->second); !st)
    return orm::fail(mapSubmissionError(st.error()));
  return writeOK(c);
}

}  // namespace

orm::Status SubmissionController::List(server::Ctx& c) const {
  auto tenant = paramID(c);
  if (!tenant) return orm::fail(tenant.error());
  // A missing or unreadable limit reaches the service as 0. The tenant ID comes last here, while
  // Get, History and Stats pass it right after the context.
  auto list = submissions_->List(c.Context(), c.Query("status"), queryInt(c, "limit"), *tenant);
  if (!list) return orm::fail(mapServiceError(list.error()));
  return writeJSON(c, 200, viewList(list->Submissions, toSubmissionView));
}

orm::Status SubmissionController::Get(server::Ctx& c) const {
  auto ids = paramTenantSub(c);
  if (!ids) return orm::fail(ids.error());
  auto s = submissions_->Get(c.Context(), ids->first, ids->second);
  if (!s) return orm::fail(mapServiceError(s.error()));
  // The first star unwraps the result, the second the submission that it points to.
  return writeJSON(c, 200, toSubmissionView(**s));
}

orm::Status SubmissionController::History(server::Ctx& c) const {
  auto ids = paramTenantSub(c);
  if (!ids) return orm::fail(ids.error());
  auto h = submissions_->History(c.Context(), ids->first, ids->second);
  if (!h) return orm::fail(mapServiceError(h.error()));
  return writeJSON(c, 200, orm::toJson(*h));
}

orm::Status SubmissionController::Release(server::Ctx& c) const {
  return review(c, *submissions_, &services::SubmissionService::Release);
}

orm::Status SubmissionController::Discard(server::Ctx& c) const {
  return review(c, *submissions_, &services::SubmissionService::Discard);
}

orm::Status SubmissionController::Stats(server::Ctx& c) const {
  auto tenant = paramID(c);
  if (!tenant) return orm::fail(tenant.error());
  auto s = submissions_->Stats(c.Context(), *tenant);
  if (!s) return orm::fail(mapServiceError(s.error()));
  return writeJSON(c, 200, orm::toJson(*s));
}

orm::Status SubmissionController::Traffic(server::Ctx& c) const {
  int64_t days = queryInt(c, "days");
  // A missing days, days=0 and days=abc all read as 0 and become 30, while days=7 stays 7. No
  // tenant ID is read, so the call is not tied to one tenant as Stats is.
  if (days == 0) days = 30;
  auto t = submissions_->Traffic(c.Context(), days);
  if (!t) return orm::fail(mapServiceError(t.error()));
  return writeJSON(c, 200, orm::toJson(*t));
}

}  // namespace controllers
