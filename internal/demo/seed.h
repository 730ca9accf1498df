#pragma once
// Demo data: two SMTP routes that point at the demo sink and two demo tenants, created only when
// missing, and the console summary of what was set up.

#include <iostream>
#include <string>

#include "internal/common/common.h"
#include "internal/demo/sink.h"
#include "internal/services/route_service.h"
#include "internal/services/tenant_service.h"

namespace demo {

inline constexpr std::string_view kSharedRouteName = "Demo-Postfach (geteilte Default-Route)";
inline constexpr std::string_view kOwnRouteName = "Demo-Firmenserver (eigene Route)";
inline constexpr std::string_view kAstroTenantName = "Astro-Demo";
inline constexpr std::string_view kCompanyTenantName = "Demo-Firmenseite";

// Errors: "demo-route (geteilt): %w", "demo-route (eigen): %w", "demo-mandant astro: %w",
// "demo-mandant firma: %w".
orm::Status Seed(const orm::Context& ctx, const services::TenantService& tenants,
                 const services::RouteService& routes, const Sink& sink, const std::string& baseURL,
                 std::ostream& console = std::cout);

}  // namespace demo
