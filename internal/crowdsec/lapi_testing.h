#pragma once
// Test support for the real CrowdSec Local API that scripts/with-crowdsec.sh starts: its
// address and watcher from the environment, and its decisions as cscli lists them.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "orm/base/time.h"
#include "orm/model/json.h"

namespace crowdsec::testsupport {

struct LAPI {
  std::string url, machine, password;
  std::string cscli;  // the command with its config argument
};

// The Local API of the test run, or none.
inline std::optional<LAPI> lapiFromEnv() {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  LAPI l{env("PELORIN_TEST_CROWDSEC_URL"), env("PELORIN_TEST_CROWDSEC_MACHINE"),
         env("PELORIN_TEST_CROWDSEC_PASSWORD"), env("PELORIN_TEST_CSCLI")};
  if (l.url.empty() || l.cscli.empty()) return std::nullopt;
  return l;
}

// Under CI a missing Local API fails the tests instead of skipping them.
inline bool lapiRequired() {
  const char* v = std::getenv("CI");
  return v && std::string_view(v) == "true";
}

struct Decision {
  std::string value, type, scenario, origin;
  orm::Duration remaining{};
};

// Every decision the Local API holds.
inline orm::Result<std::vector<Decision>> decisions(const LAPI& l) {
  std::string out;
  FILE* p = ::popen((l.cscli + " decisions list -o json 2>/dev/null").c_str(), "r");
  if (!p) return orm::fail(orm::Error("popen cscli failed"));
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (int rc = ::pclose(p); rc != 0) return orm::failf("cscli decisions list: status {}", rc);
  auto doc = orm::jsonParse(out);
  if (!doc) return orm::fail(doc.error());
  std::vector<Decision> all;
  if (!doc->is_array()) return all;  // "null" when there are none
  for (const auto& alert : *doc) {
    if (!alert.contains("decisions") || !alert["decisions"].is_array()) continue;
    for (const auto& d : alert["decisions"]) {
      auto remaining = orm::parseDuration(d.value("duration", ""));
      all.push_back(Decision{d.value("value", ""), d.value("type", ""), d.value("scenario", ""),
                             d.value("origin", ""), remaining ? *remaining : orm::Duration{}});
    }
  }
  return all;
}

}  // namespace crowdsec::testsupport
