/*
 * Three reads over one table of submissions. List builds a typed ORM query and relies on the
 * tenant in the context, while Received and CountByStatus run SQL text that the constructor
 * renders once from the registered model's table and column names. Those two first check that
 * their text is there, then read through orm::readQ and walk the rows. Values are always bound as
 * arguments; only quoted identifiers and placeholders become part of the SQL text.
 */
#include "internal/storage/repositories/submission_read_repository.h"

#include <fmt/format.h>

#include <chrono>

#include "orm/base/text.h"
#include "orm/crud/query.h"
#include "orm/model/record.h"
#include "orm/model/registry.h"

namespace repositories {

namespace {

const orm::Error kNotRegistered{"orm: Submission ist kein registriertes Model"};

// Points into v, so the result is valid only as long as v is. Null when v holds something other
// than text.
const std::string* text(const orm::Value& v) { return std::get_if<std::string>(&v); }

}  // namespace

// An early return leaves both statements empty, and the methods that need them report that as
// kNotRegistered, so construction itself does not fail. List does not use them.
SubmissionReadRepository::SubmissionReadRepository(orm::DB& db) : db_(&db) {
  const orm::Model* m = db.registry().find(typeid(domain::Submission));
  if (!m) return;
  const orm::Field* receivedAt = m->fieldByName("ReceivedAt");
  const orm::Field* status = m->fieldByName("Status");
  if (!receivedAt || !status) return;
  const std::string table = orm::quoteIdent(m->table), at = orm::quoteIdent(receivedAt->column),
                    st = orm::quoteIdent(status->column);
  // Only what is counted (tenant, receive time, status), and only rows that count at all.
  // The status list's placeholders are added per call.
  receivedSQL_ =
      fmt::format("SELECT tenant_id, {1}, {2} FROM {0} WHERE {1} >= ? AND {2} IN (", table, at, st);
  // Here {1} is the status column; in the statement above it is the receive time.
  countSQL_ =
      fmt::format("SELECT {1}, COUNT(*) FROM {0} WHERE tenant_id = ? GROUP BY {1}", table, st);
}

orm::Result<std::vector<std::unique_ptr<domain::Submission>>> SubmissionReadRepository::List(
    const orm::Context& ctx, std::string_view status, int64_t limit) const {
  auto q = orm::Query<domain::Submission>(*db_, ctx);
  if (!status.empty()) q.Where(orm::Eq("Status", std::string(status)));
  q.OrderBy("ReceivedAt", orm::Dir::Desc).Limit(limit);
  return q.All();
}

orm::Status SubmissionReadRepository::Received(const orm::Context& ctx, const orm::Time& from,
                                               const std::vector<std::string>& statuses,
                                               const ReceivedFunc& fn) const {
  if (receivedSQL_.empty()) return orm::fail(kNotRegistered);
  // No status matches no row; SQL has no empty IN list.
  if (statuses.empty()) return {};
  // One second early: stored times compare as text, where a fraction sorts before the same
  // second without one.
  const std::string since = from.add(-std::chrono::seconds(1)).storedText();
  // A copy, because the stored text ends in an open "IN (" that every call completes with its own
  // number of placeholders.
  std::string sql = receivedSQL_;
  orm::Args args{since};
  for (const auto& s : statuses) {
    // args already holds since, so a size of 1 marks the first status. Two statuses give "?, ?)"
    // and three arguments, in the order of the placeholders.
    sql += args.size() == 1 ? "?" : ", ?";
    args.push_back(s);
  }
  sql += ")";
  auto rows = orm::readQ(*db_).query(ctx, sql, args);
  if (!rows) return orm::fail(orm::wrap(rows.error(), "traffic"));
  while (rows->next()) {
    const std::string* tenant = text((*rows)[0]);
    const std::string* at = text((*rows)[1]);
    const std::string* status = text((*rows)[2]);
    // A row with a missing value or an unreadable time is left out; it does not fail the whole
    // pass.
    if (!tenant || !at || !status) continue;
    auto when = orm::parseTime(*at);
    if (!when) continue;
    fn(*tenant, *when, *status);
  }
  // The loop also ends when reading fails, so the error has to be asked for afterwards. Rows
  // handed to fn before that are not taken back.
  if (!rows->err()) return orm::fail(orm::wrap(rows->err().error(), "traffic"));
  return {};
}

orm::Result<std::vector<SubmissionReadRepository::StatusCount>>
SubmissionReadRepository::CountByStatus(const orm::Context& ctx, const orm::ID& ormTenantID) const {
  if (countSQL_.empty()) return orm::fail(kNotRegistered);
  auto rows = orm::readQ(*db_).query(ctx, countSQL_, {ormTenantID.String()});
  if (!rows) return orm::fail(rows.error());
  std::vector<StatusCount> out;
  while (rows->next()) {
    StatusCount c;
    // A status that is not text leaves c.Status unset, which keeps it apart from an empty one.
    if (const std::string* status = text((*rows)[0])) c.Status = *status;
    if (auto st = orm::detail::decodeIntValue((*rows)[1], "COUNT(*)", c.Count); !st)
      return orm::fail(st.error());
    out.push_back(std::move(c));
  }
  if (!rows->err()) return orm::fail(rows->err().error());
  return out;
}

}  // namespace repositories
