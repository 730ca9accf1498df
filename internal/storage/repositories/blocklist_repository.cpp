/*
 * Passes the country operations on to the second Base.
 */
#include "internal/storage/repositories/blocklist_repository.h"

namespace repositories {

orm::Status BlocklistRepository::CreateCountry(const orm::Context& ctx,
                                               domain::CountryBlock& block) const {
  // Base::Create returns its error unchanged, so it is translated here; Base::Delete has already
  // done that itself.
  return translate(countries_.Create(ctx, block));
}

orm::Status BlocklistRepository::DeleteCountry(const orm::Context& ctx, const orm::ID& id) const {
  return countries_.Delete(ctx, id);
}

orm::Result<std::vector<domain::CountryBlock>> BlocklistRepository::FindAllCountries(
    const orm::Context& ctx) const {
  return countries_.FindAll(ctx);
}

}  // namespace repositories
