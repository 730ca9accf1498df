#pragma once
// Where a client address comes from and whether it is blocked: the administrators' blocklist
// (addresses, networks, autonomous systems, countries), the Tor exit list and an IP-to-AS table
// with countries, the last two downloaded by Refresh.
//
// Tables are built without the lock and swapped whole under it; readers never wait for a
// download. An IPv4-mapped IPv6 client address counts as its IPv4 address throughout.

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/common/ipaddr.h"
#include "internal/reputation/astable.h"
#include "orm/base/context.h"
#include "orm/base/error.h"

namespace reputation {

inline constexpr std::string_view kDefaultIPToASURL =
    "https://iptoasn.com/data/ip2asn-combined.tsv.gz";
inline constexpr std::string_view kDefaultTorURL = "https://check.torproject.org/torbulkexitlist";

inline constexpr size_t kTorMaxLine = 64 * 1024;
inline constexpr size_t kIPToASMaxLine = 1024 * 1024;

struct Sources {
  std::string IPToAS{kDefaultIPToASURL};
  std::string Tor{kDefaultTorURL};
};

struct Verdict {
  bool Blocked = false;
  std::string Reason;  // empty when not blocked
  uint32_t ASN = 0;    // 0 when no range matched
  std::string ASName;
  std::string Country;  // two letters or empty
};

class Service {
 public:
  explicit Service(Sources sources = {});

  // Never fails: an address that does not parse is blocked.
  Verdict Check(std::string_view address) const;

  // Replaces the four blocklist tables at once; entries that do not parse are dropped.
  void SetBlocklist(const std::vector<std::string>& addresses,
                    const std::vector<std::string>& cidrs, const std::vector<std::string>& asns,
                    const std::vector<std::string>& countries);

  // Downloads the Tor list and the IP-to-AS table; a part that fails keeps its old table.
  orm::Status Refresh(const orm::Context& ctx);

 private:
  struct Blocklist {
    std::unordered_set<common::IP, common::IPHash> addresses;
    std::vector<common::Prefix> ranges;
    std::unordered_set<uint32_t> asns;
    std::unordered_set<std::string> countries;
  };
  using TorExits = std::unordered_set<common::IP, common::IPHash>;

  orm::Status refreshTor(const orm::Context& ctx);
  orm::Status refreshIPToAS(const orm::Context& ctx);
  // Publishes a new table; the old one is freed after the lock is released.
  template <class T>
  void publish(std::shared_ptr<const T>& slot, std::shared_ptr<const T> fresh);

  const Sources sources_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Blocklist> blocklist_;
  std::shared_ptr<const TorExits> tor_;
  std::shared_ptr<const ASTable> as_;
};

// A service with empty tables and the default sources.
std::shared_ptr<Service> New(Sources sources = {});

}  // namespace reputation
