#pragma once
// Administration of SMTP routes, with at most one shared default route.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/records.h"
#include "internal/storage/repositories/smtproute_repository.h"
#include "internal/storage/repositories/tenant_repository.h"
#include "orm/base/error.h"
#include "orm/model/record.h"

namespace services {

inline const orm::Error ErrRouteInvalid{"host, port und absender-adresse sind erforderlich"};
inline const orm::Error ErrSharedRouteExists{"es gibt bereits eine geteilte default-route"};
inline const orm::Error ErrRouteInUse{"route wird noch von mandanten verwendet"};

// The body of a route create or update.
struct RouteInput {
  std::string Name;
  std::string Host;
  int64_t Port = 0;
  std::string TLSMode;
  std::string Username;
  std::string Password;  // on update, empty keeps the stored password
  std::string FromAddress;
  bool Shared = false;

  ORM_FIELDS(RouteInput, ORM_FJ(Name, "", "name"), ORM_FJ(Host, "", "host"),
             ORM_FJ(Port, "", "port"), ORM_FJ(TLSMode, "", "tls_mode"),
             ORM_FJ(Username, "", "username"), ORM_FJ(Password, "", "password"),
             ORM_FJ(FromAddress, "", "from_address"), ORM_FJ(Shared, "", "shared"))
};

class RouteService {
 public:
  RouteService(repositories::SmtpRouteRepository routes, repositories::TenantRepository tenants)
      : routes_(routes), tenants_(tenants) {}

  orm::Result<domain::SmtpRoute> Create(const orm::Context& ctx, const RouteInput& in) const;
  // LastError and LastSentAt stay as they are.
  orm::Result<domain::SmtpRoute> Update(const orm::Context& ctx, const orm::ID& id,
                                        const RouteInput& in) const;
  // Refused while a tenant names the route as its own.
  orm::Status Delete(const orm::Context& ctx, const orm::ID& id) const;
  // Oldest first.
  orm::Result<std::vector<domain::SmtpRoute>> List(const orm::Context& ctx) const;

 private:
  // The input rules in their fixed order; self is the route being changed (zero for a new one).
  orm::Status validate(const orm::Context& ctx, const RouteInput& in, const orm::ID& self) const;

  repositories::SmtpRouteRepository routes_;
  repositories::TenantRepository tenants_;
};

namespace detail {
// The bare address when the trimmed text is one RFC 5322 address, else the trimmed text.
std::string normalizeAddress(std::string_view address);
}  // namespace detail

}  // namespace services
