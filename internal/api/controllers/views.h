#pragma once
// What the admin API shows of a stored record: flat JSON objects with their members in a fixed
// order, IDs and times as text, and never a secret (password and key hashes, SMTP passwords,
// signing secrets), the owner of a key or a tenant's Tessarin tenant.

#include <string_view>
#include <vector>

#include "internal/domain/records.h"
#include "internal/domain/submission.h"
#include "orm/model/json.h"

namespace controllers {

orm::ojson toKeyView(const domain::APIKey& k);
orm::ojson toProfile(const domain::User& u);
orm::ojson toRouteView(const domain::SmtpRoute& r);
orm::ojson toSubmissionView(const domain::Submission& s);
orm::ojson toTenantView(const domain::Tenant& t);
// Blocklist entries and the country blocks that the blocklist lists as entries of kind
// "country".
orm::ojson toBlockEntryView(const domain::BlocklistEntry& e);
orm::ojson loginResponse(std::string_view token, const domain::User& u);

// A JSON array of the views of records ([] when there are none).
template <class T, class View>
orm::ojson viewList(const std::vector<T>& records, View view) {
  orm::ojson a = orm::ojson::array();
  for (const auto& r : records) {
    if constexpr (requires { view(*r); })
      a.push_back(view(*r));
    else
      a.push_back(view(r));
  }
  return a;
}

}  // namespace controllers
