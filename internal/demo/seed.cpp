/*
 * Puts the demo's routes and tenants in place and prints what is needed to connect to them. Seed
 * lists the stored routes once and indexes them by name, and ensureRoute settles both demo routes
 * from that index. The tenants come after the routes because the second tenant stores the ID of
 * the own route. Records are looked up by name before anything is created, so a repeated run finds
 * those of the run before. The first error ends the run under a label for its step, and Seed
 * itself undoes nothing done before it.
 */
#include "internal/demo/seed.h"

#include <fmt/format.h>

#include <map>

#include "internal/locale/locale.h"

namespace demo {

namespace {

using domain::SmtpRoute;
using domain::Tenant;
using orm::Result;

// The sink listens on loopback only and speaks no TLS, so host and mode are fixed and the port is
// what varies between runs. Password stays unset, which ensureRoute's update relies on.
services::RouteInput routeInput(std::string_view name, std::string_view from, bool shared,
                                int port) {
  services::RouteInput in;
  in.Name = name;
  in.Host = "127.0.0.1";
  in.Port = port;
  in.TLSMode = "plain";
  in.FromAddress = from;
  in.Shared = shared;
  return in;
}

// The route of that name: created when missing, its port moved to the sink's when it differs
// (an empty password keeps the stored one), else used as it is.
Result<SmtpRoute> ensureRoute(const orm::Context& ctx, const services::RouteService& routes,
                              const std::map<std::string, SmtpRoute, std::less<>>& existing,
                              const services::RouteInput& in) {
  auto it = existing.find(in.Name);
  if (it == existing.end()) return routes.Create(ctx, in);
  // Only the port decides. With 40001 stored and the sink now on 40002, Update receives the whole
  // input, so host, mode and sender are sent again too; with equal ports, edits to those fields
  // stay.
  if (it->second.Port == in.Port) return it->second;
  return routes.Update(ctx, it->second.ID, in);
}

Result<Tenant> ensureTenant(const orm::Context& ctx, const services::TenantService& tenants,
                            const services::TenantInput& in) {
  auto all = tenants.List(ctx);
  if (!all) return orm::fail(all.error());
  // A tenant found by name is returned as stored, even where its other fields differ from the
  // input, so its site key and later edits survive a new run.
  for (const auto& t : *all)
    if (t.Name == in.Name) return t;
  return tenants.Create(ctx, in);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

void printSummary(std::ostream& out, const SmtpRoute& shared, const SmtpRoute& own,
                  const Tenant& first, const Tenant& second, const Sink& sink,
                  const std::string& baseURL) {
  const bool de = locale::German();
  const std::string rule(64, '=');
  auto line = [&](const std::string& s) { out << s << '\n'; };
  line("");
  line(rule);
  line(de ? "  DEMO-MODUS aktiv" : "  DEMO MODE active");
  line(rule);
  // The format string is picked at run time, so it has to pass through fmt::runtime; the plain
  // literals further down are checked at compile time.
  line(fmt::format(
      fmt::runtime(de ? "  SMTP-Sink:   127.0.0.1:{} -- nimmt alles an, sendet NICHTS"
                      : "  SMTP sink:   127.0.0.1:{} -- accepts everything, sends NOTHING"),
      sink.Port()));
  line(fmt::format(fmt::runtime(de ? "  Mail-Ablage: {}" : "  Mail folder: {}"), sink.Dir()));
  line("");
  line(fmt::format(
      fmt::runtime(de ? "  Mandant {} (geteilte Route {})" : "  Tenant {} (shared route {})"),
      orm::quote(first.Name), orm::quote(shared.Name)));
  line(fmt::format(fmt::runtime(de ? "    Site-Key: {}" : "    Site key: {}"), first.SiteKey));
  line(fmt::format("    Origins:  {}", joined(first.Origins)));
  line("");
  line(fmt::format(
      fmt::runtime(de ? "  Mandant {} (eigene Route {})" : "  Tenant {} (own route {})"),
      orm::quote(second.Name), orm::quote(own.Name)));
  line(fmt::format(fmt::runtime(de ? "    Site-Key: {}" : "    Site key: {}"), second.SiteKey));
  line(fmt::format("    Origins:  {}", joined(second.Origins)));
  line("");
  line(de ? "  Astro-Demo verbinden (examples/astro-demo/.env):"
          : "  Connect the Astro demo (examples/astro-demo/.env):");
  line(fmt::format("    PUBLIC_GATEWAY_URL={}", baseURL));
  line(fmt::format("    PUBLIC_SITE_KEY={}", first.SiteKey));
  line(rule);
  line("");
  out.flush();
}

}  // namespace

orm::Status Seed(const orm::Context& ctx, const services::TenantService& tenants,
                 const services::RouteService& routes, const Sink& sink, const std::string& baseURL,
                 std::ostream& console) {
  auto list = routes.List(ctx);
  if (!list) return orm::fail(orm::wrap(list.error(), "demo-route (geteilt)"));
  std::map<std::string, SmtpRoute, std::less<>> byName;
  for (auto& r : *list) byName.emplace(r.Name, r);

  // The shared route comes first: if another shared route makes Create refuse it, Seed ends before
  // it has created anything.
  auto shared = ensureRoute(
      ctx, routes, byName, routeInput(kSharedRouteName, "demo@pelorin.example", true, sink.Port()));
  if (!shared) return orm::fail(orm::wrap(shared.error(), "demo-route (geteilt)"));
  auto own = ensureRoute(ctx, routes, byName,
                         routeInput(kOwnRouteName, "firma@pelorin.example", false, sink.Port()));
  if (!own) return orm::fail(orm::wrap(own.error(), "demo-route (eigen)"));

  services::TenantInput astro;
  astro.Name = kAstroTenantName;
  astro.Recipient = "postfach@astro-demo.example";
  astro.Origins = {"http://localhost:4321", "http://localhost:4322"};
  astro.DailyQuota = 500;
  astro.PowDifficulty = 8;
  astro.SpamThreshold = 8;
  astro.MinFillSeconds = 0;
  astro.Active = true;
  astro.GeoMode = "off";
  auto first = ensureTenant(ctx, tenants, astro);
  if (!first) return orm::fail(orm::wrap(first.error(), "demo-mandant astro"));

  services::TenantInput company;
  company.Name = kCompanyTenantName;
  company.Recipient = "kontakt@firma.example";
  company.Origins = {"https://www.firma.example"};
  company.DailyQuota = 100;
  company.PowDifficulty = 12;
  company.SpamThreshold = 8;
  company.MinFillSeconds = 3;
  // The first tenant leaves RouteID unset and so uses the shared route; this one is tied to the
  // own route.
  company.RouteID = own->ID.String();
  company.Active = true;
  company.GeoMode = "off";
  auto second = ensureTenant(ctx, tenants, company);
  if (!second) return orm::fail(orm::wrap(second.error(), "demo-mandant firma"));

  printSummary(console, *shared, *own, *first, *second, sink, baseURL);
  return {};
}

}  // namespace demo
