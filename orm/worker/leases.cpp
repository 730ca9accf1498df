#include "orm/worker/leases.h"

#include "orm/base/clock.h"
#include "orm/sql/db.h"

namespace orm {

namespace {

struct LeaseRow {
  std::string holder;
  int64_t token = 0;
  std::string expires;
};

Status scanLease(const Row& row, LeaseRow& out) {
  Status st = detail::decodeTextValue(row[0], "holder", out.holder);
  if (st) st = detail::decodeIntValue(row[1], "fencing_token", out.token);
  if (st) st = detail::decodeTextValue(row[2], "expires_at", out.expires);
  return st;
}

// Renewals and take-overs change the row only while it is still as read: a concurrent
// take-over or renewal by another instance makes them affect no row instead of sharing the lease.
constexpr const char* kRenew =
    "UPDATE tsrn_leases SET expires_at = ?\n"
    "\t\tWHERE name = ? AND holder = ? AND fencing_token = ? AND expires_at = ?";
constexpr const char* kTakeOver =
    "UPDATE tsrn_leases SET holder = ?, fencing_token = ?, expires_at = ?\n"
    "\t\tWHERE name = ? AND holder = ? AND fencing_token = ? AND expires_at = ?";

}  // namespace

Result<bool> acquireLease(DB& db, const Context& ctx, std::string_view name, Duration ttl) {
  const std::string self = db.instanceID().String();
  const std::string lease(name);
  bool held = false;
  auto st = db.Tx(ctx, [&](Tx& tx) -> Status {
    Queryer& q = tx.q();
    auto row = q.queryRow(
        ctx, "SELECT holder, fencing_token, expires_at FROM tsrn_leases WHERE name = ?", {lease});
    const Time now = db.clock().now();
    const std::string until = now.add(ttl).storedText();
    if (!row) {
      if (!is(row.error(), ErrNoRows)) return fail(row.error());
      // Another instance may insert the same lease between the read and this statement: then it
      // holds the lease, which is no error.
      auto inserted = q.exec(ctx,
                             "INSERT INTO tsrn_leases (name, holder, fencing_token, expires_at) "
                             "VALUES (?, ?, 1, ?) ON CONFLICT (name) DO NOTHING",
                             {lease, self, until});
      if (!inserted) return fail(inserted.error());
      held = *inserted == 1;
      return {};
    }
    LeaseRow cur;
    if (auto scanned = scanLease(*row, cur); !scanned) return scanned;
    Result<int64_t> changed;
    if (cur.holder == self) {
      changed = q.exec(ctx, kRenew, {until, lease, cur.holder, cur.token, cur.expires});
    } else {
      auto expires = parseTime(cur.expires);
      if (expires && expires->after(now)) return {};  // another instance's live lease
      changed = q.exec(ctx, kTakeOver,
                       {self, cur.token + 1, until, lease, cur.holder, cur.token, cur.expires});
    }
    if (!changed) return fail(changed.error());
    held = *changed == 1;
    return {};
  });
  if (!st) return fail(st.error());
  return held;
}

void releaseLease(DB& db, const Context& ctx, std::string_view name) {
  (void)db.q().exec(ctx, "DELETE FROM tsrn_leases WHERE name = ? AND holder = ?",
                    {std::string(name), db.instanceID().String()});
}

}  // namespace orm
