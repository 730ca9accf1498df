#pragma once
// Administration of the blocklist (addresses, networks, AS numbers, e-mail fragments) and of
// country blocks, and their loading into the reputation service's in-memory sets.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/records.h"
#include "internal/reputation/reputation.h"
#include "internal/storage/repositories/blocklist_repository.h"
#include "orm/base/error.h"

namespace services {

inline const orm::Error ErrInvalidBlockEntry{"ungültiger blocklist-eintrag"};

class BlocklistService {
 public:
  BlocklistService(repositories::BlocklistRepository repo,
                   std::shared_ptr<reputation::Service> reputation)
      : repo_(repo), reputation_(std::move(reputation)) {}

  // kind is "ip", "cidr", "asn", "email" or "country". The row stays stored when the Sync that
  // follows fails.
  orm::Result<domain::BlocklistEntry> Add(const orm::Context& ctx, std::string_view kind,
                                          std::string_view value, std::string_view note) const;
  // Removes the entry or else the country block with that ID; an unknown ID changes nothing.
  orm::Status Delete(const orm::Context& ctx, const orm::ID& id) const;
  // Entries and country blocks (as kind "country"), newest first.
  orm::Result<std::vector<domain::BlocklistEntry>> List(const orm::Context& ctx) const;
  // Replaces the reputation service's blocklist sets with what is stored; a failed read leaves
  // them as they were. E-mail entries are not loaded: the gateway reads them per submission.
  orm::Status Sync(const orm::Context& ctx) const;

 private:
  repositories::BlocklistRepository repo_;
  std::shared_ptr<reputation::Service> reputation_;
};

namespace detail {
// Whether value (already trimmed) is acceptable for kind; ErrInvalidBlockEntry otherwise.
orm::Status validateBlockEntry(std::string_view kind, std::string_view value);
}  // namespace detail

}  // namespace services
