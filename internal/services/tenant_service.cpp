/*
 * Turns a tenant input into a stored tenant and keeps the tenant's scope in step with it. Create
 * and Update both run validateTenantInput first, then parse the recipient and the route, and hand
 * the results to applyInput, which does the remaining normalisation and cannot fail. Nothing is
 * written until these checks have passed. The other changes load the tenant through the repository
 * before they write, so an unknown ID ends in the lookup's error.
 */
#include "internal/services/tenant_service.h"

#include <algorithm>

#include "internal/common/common.h"
#include "internal/common/mailaddr.h"
#include "internal/common/textutil.h"
#include "internal/geo/geo.h"
#include "internal/services/text_input.h"
#include "orm/base/hex.h"

namespace services {

namespace {

// Compared with std::string::size(), so the limit counts bytes.
constexpr std::size_t kMaxConfirmBody = 5000;
constexpr int64_t kMaxPowDifficulty = 24;

// The unsigned parameter matters: a plain char may be negative for UTF-8 bytes, and c < 32 would
// then take every non-ASCII letter for a control character.
bool isControl(unsigned char c) { return c < 32 || c == 127; }

bool isHex(char c) { return orm::hexValue(c) >= 0; }

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A host name as a URL may carry it: unreserved characters, sub-delimiters, percent escapes and
// any non-ASCII byte (internationalised names).
bool validRegName(std::string_view h) {
  // An empty name passes the loop, so the caller tests for that itself.
  for (std::size_t i = 0; i < h.size(); ++i) {
    const char c = h[i];
    if (static_cast<unsigned char>(c) >= 0x80 || isAlpha(c) || isDigit(c)) continue;
    if (c == '%') {
      // Both digits must lie inside the name: "%4" has size 2 and fails on 0 + 2 >= 2, while "%41"
      // passes. The index then skips the two digits and the loop steps past them.
      if (i + 2 >= h.size() || !isHex(h[i + 1]) || !isHex(h[i + 2])) return false;
      i += 2;
      continue;
    }
    if (std::string_view("-._~!$&'()*+,;=").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// An empty port passes, because all_of holds on an empty range; validOrigin relies on this for
// origins without a port.
bool validPort(std::string_view p) { return std::all_of(p.begin(), p.end(), isDigit); }

// [A-Za-z][A-Za-z0-9+.-]*
bool validScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
  });
}

// Setting bit 0x20 maps 'H' (0x48) to 'h' (0x68). The digits and "+-." already carry that bit, so
// on text that passed validScheme only the case of letters is ignored.
bool equalsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

orm::Error wrapValue(const orm::Error& err, std::string_view value) {
  return orm::wrapf(err, "{}: {}", err.text(), value);
}

// The route reference of an input: none for an empty text.
orm::Result<std::optional<orm::ID>> setRouteID(std::string_view text) {
  // Success without a value, which callers must tell apart from the failures below.
  if (text.empty()) return std::optional<orm::ID>{};
  auto id = orm::ParseID(text);
  // The new error lists both ErrInvalidRouteID and the parser's error as its causes and joins
  // their texts.
  if (!id)
    return orm::fail(orm::Error(fmt::format("{}: {}", ErrInvalidRouteID.text(), id.error().text()),
                                std::vector<orm::Error>{ErrInvalidRouteID, id.error()}));
  // The zero ID is stored as no route at all: it names none.
  if (id->IsZero())
    return orm::fail(orm::wrapf(ErrInvalidRouteID, "{}: {}", ErrInvalidRouteID.text(), text));
  return std::optional<orm::ID>{*id};
}

// Writes every input field onto the record with the normalisation both create and update use.
// The input has been validated; the route has been parsed by setRouteID.
void applyInput(domain::Tenant& t, const TenantInput& in, std::string recipient,
                std::optional<orm::ID> route) {
  t.Name = std::string(common::TrimSpace(in.Name));
  t.Recipient = std::move(recipient);
  t.Origins = detail::normalizeOrigins(in.Origins);
  t.DailyQuota = in.DailyQuota;
  // Out-of-range values are pulled to the nearest bound instead of being refused: -3 is stored as
  // 0 and 30 as 24.
  t.PowDifficulty = std::clamp<int64_t>(in.PowDifficulty, 0, kMaxPowDifficulty);
  if (in.AltchaEnabled) t.AltchaEnabled = *in.AltchaEnabled;
  t.SpamThreshold = in.SpamThreshold;
  t.MinFillSeconds = in.MinFillSeconds;
  t.Active = in.Active;
  // validateTenantInput lets an empty mode through, and here it gets its stored spelling.
  t.GeoMode = in.GeoMode.empty() ? "off" : in.GeoMode;
  t.GeoCountries = detail::normalizeGeoCountries(in.GeoCountries);
  t.ConfirmEnabled = in.ConfirmEnabled;
  t.ConfirmBody = std::string(common::TrimSpace(in.ConfirmBody));
  // Assigned even when absent, so an update with an empty route_id clears a route stored earlier.
  t.RouteID = route;
}

}  // namespace

namespace detail {

orm::Result<std::string> normalizeRecipient(std::string_view recipient) {
  auto addr = common::ParseAddress(common::TrimSpace(recipient));
  // The parser's own error is replaced, so callers see one fixed error whatever was wrong with the
  // address.
  if (!addr) return orm::fail(ErrInvalidRecipient);
  return std::move(addr->Address);
}

std::vector<std::string> normalizeOrigins(const std::vector<std::string>& origins) {
  std::vector<std::string> out;
  out.reserve(origins.size());
  for (const auto& o : origins) {
    std::string_view v = common::TrimSpace(o);
    if (v.ends_with('/')) v.remove_suffix(1);
    // Tested after the slash is gone, so an entry of just "/" is dropped too.
    if (!v.empty()) out.emplace_back(v);
  }
  return out;
}

std::optional<std::vector<std::string>> normalizeGeoCountries(
    const std::vector<std::string>& countries) {
  std::vector<std::string> out;
  for (const auto& c : countries) {
    std::string v = geo::Normalize(c);
    // Repeats are looked for among normalised values, so "de" after "DE" is dropped. The first
    // occurrence keeps its place.
    if (v.empty() || std::find(out.begin(), out.end(), v) != out.end()) continue;
    out.push_back(std::move(v));
  }
  // validateTenantInput uses this absent result to refuse mode "allow" without a usable entry.
  if (out.empty()) return std::nullopt;
  return out;
}

bool validOrigin(std::string_view o) {
  if (std::any_of(o.begin(), o.end(), [](char c) { return isControl(c) || c == ' '; }))
    return false;
  const auto colon = o.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = o.substr(0, colon);
  if (!validScheme(scheme) || !(equalsFold(scheme, "http") || equalsFold(scheme, "https")))
    return false;
  std::string_view rest = o.substr(colon + 1);
  if (!rest.starts_with("//")) return false;  // no authority, so no host
  rest.remove_prefix(2);
  const auto end = rest.find_first_of("/?#");
  // Without a delimiter end is npos, and substr then takes the whole rest.
  std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos && rest[end] == '/') return false;  // a path, even "/"
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  // An IPv6 address contains colons itself, so the closing bracket marks its end: "[::1]:8080"
  // gives host "::1" and port "8080".
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
          return isHex(c) || c == ':' || c == '.' || c == '%';
        }))
      return false;
  } else {
    // Split at the last colon. In "a:b:80" the host becomes "a:b", which validRegName refuses
    // because ':' is not among its characters.
    if (auto c = authority.rfind(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
    }
    if (host.empty() || !validRegName(host)) return false;
  }
  return validPort(port);
}

// Reports one failure at a time, so the order of the blocks decides which error an input with
// several mistakes gets.
orm::Status validateTenantInput(const TenantInput& in) {
  if (auto st = CheckTexts({{"name", in.Name},
                            {"recipient", in.Recipient},
                            {"route_id", in.RouteID},
                            {"geo_mode", in.GeoMode},
                            {"confirm_body", in.ConfirmBody}});
      !st)
    return st;
  // One loop serves both lists; the list's address selects the field name that goes with the
  // entry.
  for (const auto* list : {&in.Origins, &in.GeoCountries})
    for (const auto& v : *list)
      if (auto st = CheckTexts({{list == &in.Origins ? "origins" : "geo_countries", v}}); !st)
        return st;
  // Control characters are searched after trimming, so only those remaining in the trimmed name
  // refuse it.
  const std::string_view name = common::TrimSpace(in.Name);
  if (name.empty() || std::any_of(name.begin(), name.end(), [](char c) { return isControl(c); }))
    return orm::fail(ErrNameRequired);
  // Only the verdict is used here; Create and Update normalise the recipient again to get the
  // address.
  if (auto r = normalizeRecipient(in.Recipient); !r) return orm::fail(r.error());
  // The comparison is exact, so "Allow" is refused.
  if (!in.GeoMode.empty() && in.GeoMode != "off" && in.GeoMode != "allow" && in.GeoMode != "deny")
    return orm::fail(wrapValue(ErrInvalidGeoMode, in.GeoMode));
  for (const auto& c : in.GeoCountries) {
    // Blank entries are no error, since normalizeGeoCountries drops them before storing.
    if (common::TrimSpace(c).empty()) continue;
    if (!geo::ValidEntry(c)) return orm::fail(wrapValue(ErrInvalidCountry, c));
  }
  // Only "allow" needs an entry; "deny" with an empty list is accepted.
  if (in.GeoMode == "allow" && !normalizeGeoCountries(in.GeoCountries))
    return orm::fail(ErrGeoAllowEmpty);
  if (in.ConfirmEnabled && common::TrimSpace(in.ConfirmBody).empty())
    return orm::fail(ErrConfirmBodyMissing);
  // Applies to the untrimmed body, and also while the confirmation is switched off.
  if (in.ConfirmBody.size() > kMaxConfirmBody) return orm::fail(ErrConfirmBodyTooLong);
  // The check sees the trimmed origin, but the error quotes the entry as it was sent.
  for (const auto& o : in.Origins)
    if (!validOrigin(common::TrimSpace(o))) return orm::fail(wrapValue(ErrInvalidOrigin, o));
  return {};
}

}  // namespace detail

// Creates the scope first, because the tenant record carries the scope's ID, and archives it again
// if storing the tenant fails.
orm::Result<domain::Tenant> TenantService::Create(const orm::Context& ctx,
                                                  const TenantInput& in) const {
  if (auto st = detail::validateTenantInput(in); !st) return orm::fail(st.error());
  auto recipient = detail::normalizeRecipient(in.Recipient);
  if (!recipient) return orm::fail(recipient.error());
  // Parsed before anything is written, so a bad route ID leaves no Tessarin tenant behind.
  auto route = setRouteID(in.RouteID);
  if (!route) return orm::fail(route.error());

  auto scope = tenants_.CreateScope(ctx, in.Name);
  if (!scope) return orm::fail(orm::wrap(scope.error(), "orm-tenant anlegen"));

  domain::Tenant t{.OrmTenantID = scope->ID,
                   .SiteKey = "site_" + common::RandomSecret(18),
                   .SigningSecret = common::RandomSecret(32)};
  // The result holds an optional, so one dereference yields the optional route that applyInput
  // expects.
  applyInput(t, in, std::move(*recipient), *route);
  if (auto st = tenants_.Create(ctx, t); !st) {
    // The tenant never existed, so neither may its scope; should the archive fail too, the
    // orphaned scope holds no data and refuses nothing that matters.
    (void)tenants_.ArchiveScope(ctx, scope->ID);
    // The caller gets the error from storing the tenant, whatever the archiving above returned.
    return orm::fail(st.error());
  }
  return t;
}

// The input is validated before the lookup, so a bad input is reported even for an unknown ID.
// Scope ID, site key and signing secret keep their loaded values, because applyInput does not
// touch them.
orm::Result<domain::Tenant> TenantService::Update(const orm::Context& ctx, const orm::ID& id,
                                                  const TenantInput& in) const {
  if (auto st = detail::validateTenantInput(in); !st) return orm::fail(st.error());
  auto t = tenants_.FindByID(ctx, id);
  if (!t) return orm::fail(t.error());
  auto recipient = detail::normalizeRecipient(in.Recipient);
  if (!recipient) return orm::fail(recipient.error());
  auto route = setRouteID(in.RouteID);
  if (!route) return orm::fail(route.error());
  applyInput(*t, in, std::move(*recipient), *route);
  if (auto st = tenants_.Update(ctx, *t); !st) return orm::fail(st.error());
  return t;
}

orm::Result<domain::Tenant> TenantService::SetActive(const orm::Context& ctx, const orm::ID& id,
                                                     bool active) const {
  auto t = tenants_.FindByID(ctx, id);
  if (!t) return orm::fail(t.error());
  // Only the flag changes; the rest of the record is written back as loaded and passes no input
  // rules.
  t->Active = active;
  if (auto st = tenants_.Update(ctx, *t); !st) return orm::fail(st.error());
  return t;
}

orm::Result<domain::Tenant> TenantService::RotateSecret(const orm::Context& ctx,
                                                        const orm::ID& id) const {
  auto t = tenants_.FindByID(ctx, id);
  if (!t) return orm::fail(t.error());
  // The site key stays, so only the secret has to be replaced wherever it is configured.
  t->SigningSecret = common::RandomSecret(32);
  if (auto st = tenants_.Update(ctx, *t); !st) return orm::fail(st.error());
  return t;
}

// The record is loaded first because its scope ID is still needed once the tenant has been
// deleted.
orm::Status TenantService::Delete(const orm::Context& ctx, const orm::ID& id) const {
  auto t = tenants_.FindByID(ctx, id);
  if (!t) return orm::fail(t.error());
  // Deleting comes before archiving, so a refused delete leaves the scope in use.
  if (auto st = tenants_.Delete(ctx, id); !st) return st;
  // A failure here is returned although the tenant itself is already deleted.
  if (auto st = tenants_.ArchiveScope(ctx, t->OrmTenantID); !st)
    return orm::fail(orm::wrap(st.error(), "orm-tenant archivieren"));
  return {};
}

orm::Result<domain::Tenant> TenantService::Get(const orm::Context& ctx, const orm::ID& id) const {
  return tenants_.FindByID(ctx, id);
}

orm::Result<std::vector<domain::Tenant>> TenantService::List(const orm::Context& ctx) const {
  return tenants_.FindAll(ctx);
}

}  // namespace services
