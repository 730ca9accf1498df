/*
 * Checks, stores, changes and deletes SMTP routes on top of the route and tenant repositories.
 * Create and Update both run validate first, which returns the first broken rule, and write
 * nothing when it fails; after that they store trimmed names and hosts and a bare sender address.
 * Delete asks the tenant repository whether the route is used before it removes anything.
 */
#include "internal/services/route_service.h"

#include <algorithm>

#include "internal/common/mailaddr.h"
#include "internal/common/textutil.h"
#include "internal/services/text_input.h"
#include "internal/storage/repositories/errors.h"

namespace services {

namespace {

constexpr int64_t kMaxPort = 65535;

// Control characters, blanks, "/" and "@" would let a host name carry a path, credentials or
// a second command; surrounding blanks are refused as well, not trimmed away.
bool badHostChar(char c) {
  // Where char is signed, bytes from 0x80 up would be negative and count as below 32; the cast
  // lets them pass.
  const auto u = static_cast<unsigned char>(c);
  return u < 32 || u == 127 || c == ' ' || c == '/' || c == '@';
}

}  // namespace

namespace detail {

std::string normalizeAddress(std::string_view address) {
  const std::string_view trimmed = common::TrimSpace(address);
  if (auto a = common::ParseAddress(trimmed)) return std::move(a->Address);
  return std::string(trimmed);
}

}  // namespace detail

orm::Status RouteService::validate(const orm::Context& ctx, const RouteInput& in,
                                   const orm::ID& self) const {
  if (auto st = CheckTexts({{"name", in.Name},
                            {"host", in.Host},
                            {"tls_mode", in.TLSMode},
                            {"username", in.Username},
                            {"password", in.Password},
                            {"from_address", in.FromAddress}});
      !st)
    return st;
  if (common::TrimSpace(in.Name).empty() || common::TrimSpace(in.Host).empty())
    return orm::fail(ErrRouteInvalid);
  if (in.Port < 1 || in.Port > kMaxPort) return orm::fail(ErrRouteInvalid);
  if (!common::ParseAddress(common::TrimSpace(in.FromAddress))) return orm::fail(ErrRouteInvalid);
  // Looks at the host as entered, so " smtp.x" fails here although it passed the trimmed emptiness
  // check above.
  if (std::any_of(in.Host.begin(), in.Host.end(), badHostChar)) return orm::fail(ErrRouteInvalid);
  if (in.TLSMode != "starttls" && in.TLSMode != "implicit" && in.TLSMode != "plain")
    return orm::fail(ErrRouteInvalid);
  // Runs last, so the database is asked only for input that passed the field rules. A new route
  // has the zero ID and conflicts with any shared route found; an update of the shared route
  // itself matches self and passes. ErrNotFound means the place is free, while other lookup errors
  // stop the write.
  if (in.Shared) {
    auto shared = routes_.FindShared(ctx);
    if (shared && shared->ID != self) return orm::fail(ErrSharedRouteExists);
    if (!shared && !orm::is(shared.error(), repositories::ErrNotFound))
      return orm::fail(shared.error());
  }
  return {};
}

orm::Result<domain::SmtpRoute> RouteService::Create(const orm::Context& ctx,
                                                    const RouteInput& in) const {
  if (auto st = validate(ctx, in, orm::ID{}); !st) return orm::fail(st.error());
  domain::SmtpRoute r{.Name = std::string(common::TrimSpace(in.Name)),
                      .Host = std::string(common::TrimSpace(in.Host)),
                      .Port = in.Port,
                      .TLSMode = in.TLSMode,
                      .Username = in.Username,
                      .Password = in.Password,
                      .FromAddress = detail::normalizeAddress(in.FromAddress),
                      .Shared = in.Shared};
  if (auto st = routes_.Create(ctx, r); !st) return orm::fail(st.error());
  return r;
}

orm::Result<domain::SmtpRoute> RouteService::Update(const orm::Context& ctx, const orm::ID& id,
                                                    const RouteInput& in) const {
  if (auto st = validate(ctx, in, id); !st) return orm::fail(st.error());
  // Changing the loaded record, not a fresh one, carries over the fields that RouteInput lacks.
  auto r = routes_.FindByID(ctx, id);
  if (!r) return orm::fail(r.error());
  r->Name = std::string(common::TrimSpace(in.Name));
  r->Host = std::string(common::TrimSpace(in.Host));
  r->Port = in.Port;
  r->TLSMode = in.TLSMode;
  r->Username = in.Username;
  if (!in.Password.empty()) r->Password = in.Password;
  r->FromAddress = detail::normalizeAddress(in.FromAddress);
  r->Shared = in.Shared;
  if (auto st = routes_.Update(ctx, *r); !st) return orm::fail(st.error());
  return r;
}

orm::Status RouteService::Delete(const orm::Context& ctx, const orm::ID& id) const {
  // A failed count also stops the deletion, since it cannot show that the route is unused.
  auto users = tenants_.CountUsingRoute(ctx, id);
  if (!users) return orm::fail(users.error());
  if (*users > 0) return orm::fail(ErrRouteInUse);
  return routes_.Delete(ctx, id);
}

orm::Result<std::vector<domain::SmtpRoute>> RouteService::List(const orm::Context& ctx) const {
  return routes_.FindAll(ctx);
}

}  // namespace services
