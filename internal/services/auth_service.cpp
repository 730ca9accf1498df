#include "internal/services/auth_service.h"

#include <openssl/crypto.h>

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "internal/password/password.h"
#include "internal/services/text_input.h"
#include "internal/storage/repositories/errors.h"
#include "orm/base/digest.h"
#include "orm/model/json.h"

namespace services {

namespace {

constexpr std::string_view kIssuer = "pelorin";
constexpr std::string_view kHeaderJSON = R"({"alg":"HS256","typ":"JWT"})";
// Far above any token this service issues; keeps hostile input from costing parse time.
constexpr std::size_t kMaxTokenBytes = 8192;

const std::string& encodedHeader() {
  static const std::string h = orm::base64URLEncode(kHeaderJSON);
  return h;
}

// Checked against when no user has the name, so an unknown name costs one Argon2id run too.
const std::string& timingEqualiserHash() {
  static const std::string h = [] {
    auto hash = password::Hash("pelorin-timing-equaliser");
    if (!hash) throw std::runtime_error("argon2id: " + hash.error().text());
    return *hash;
  }();
  return h;
}

std::string signature(std::string_view signingInput, std::string_view secret) {
  const orm::Digest mac = orm::hmacSHA256(secret, signingInput);
  return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

orm::Error malformed(std::string_view what) {
  return orm::Error(fmt::format("token fehlerhaft: {}", what));
}

// A NumericDate: a JSON number of seconds, fractions cut towards the past.
std::optional<int64_t> numericDate(const orm::json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    const double f = std::floor(v.get<double>());
    if (!std::isfinite(f) || f < -9.2e18 || f > 9.2e18) return std::nullopt;
    return static_cast<int64_t>(f);
  }
  return std::nullopt;
}

std::string algText(const orm::json* alg) {
  if (!alg) return "<nil>";
  if (alg->is_string()) return alg->get<std::string>();
  return orm::jsonDump(orm::ojson(*alg));
}

}  // namespace

namespace detail {

std::string signToken(const Claims& claims, std::string_view secret) {
  orm::ojson payload;
  payload["username"] = claims.Username;
  payload["iss"] = claims.Issuer;
  payload["sub"] = claims.Subject;
  payload["exp"] = claims.ExpiresAt;
  payload["iat"] = claims.IssuedAt;
  std::string token = encodedHeader();
  token += '.';
  token += orm::base64URLEncode(orm::jsonDump(payload));
  const std::string sig = signature(token, secret);
  token += '.';
  token += orm::base64URLEncode(sig);
  return token;
}

orm::Result<Claims> parseToken(std::string_view token, std::string_view secret,
                               const orm::Time& now) {
  if (token.size() > kMaxTokenBytes) return orm::fail(malformed("zu lang"));
  const auto dot1 = token.find('.');
  const auto dot2 = dot1 == token.npos ? token.npos : token.find('.', dot1 + 1);
  if (dot2 == token.npos || token.find('.', dot2 + 1) != token.npos)
    return orm::fail(malformed("drei Teile erwartet"));
  const std::string_view headerPart = token.substr(0, dot1);
  const std::string_view payloadPart = token.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view sigPart = token.substr(dot2 + 1);

  // Our own header form is the common case; any other must still name HS256.
  if (headerPart != encodedHeader()) {
    auto raw = orm::base64URLDecode(headerPart);
    if (!raw) return orm::fail(malformed("Kopf"));
    auto header = orm::jsonParse(*raw, orm::kJsonMaxDepth, orm::kJsonMaxValues);
    if (!header || !header->is_object()) return orm::fail(malformed("Kopf"));
    const orm::json* alg = orm::jsonMember(*header, "alg");
    if (!alg || !alg->is_string() || alg->get<std::string>() != "HS256")
      return orm::failf("unerwartete Signaturmethode: {}", algText(alg));
  }

  auto given = orm::base64URLDecode(sigPart);
  if (!given) return orm::fail(malformed("Signatur"));
  const std::string want = signature(token.substr(0, dot2), secret);
  // CRYPTO_memcmp looks at every byte whatever it finds.
  if (given->size() != want.size() || CRYPTO_memcmp(given->data(), want.data(), want.size()) != 0)
    return orm::fail(orm::Error("signatur ungültig"));

  auto raw = orm::base64URLDecode(payloadPart);
  if (!raw) return orm::fail(malformed("Nutzdaten"));
  const auto parsed = orm::jsonParse(*raw, orm::kJsonMaxDepth, orm::kJsonMaxValues);
  if (!parsed || !parsed->is_object()) return orm::fail(malformed("Nutzdaten"));
  const orm::json* payload = &*parsed;

  Claims c;
  for (auto [key, out] : {std::pair{"username", &c.Username}, std::pair{"iss", &c.Issuer},
                          std::pair{"sub", &c.Subject}}) {
    const orm::json* m = orm::jsonMember(*payload, key);
    if (!m || m->is_null()) continue;
    if (!m->is_string()) return orm::fail(malformed(key));
    *out = m->get<std::string>();
  }
  for (auto [key, out] : {std::pair{"exp", &c.ExpiresAt}, std::pair{"iat", &c.IssuedAt}}) {
    const orm::json* m = orm::jsonMember(*payload, key);
    if (!m || m->is_null()) continue;
    auto t = numericDate(*m);
    if (!t) return orm::fail(malformed(key));
    *out = *t;
  }
  // Every token of this service carries exp; one without it would never expire.
  const orm::json* exp = orm::jsonMember(*payload, "exp");
  if (!exp || exp->is_null()) return orm::fail(malformed("exp fehlt"));
  if (!now.before(orm::Time::fromUnix(c.ExpiresAt)))
    return orm::fail(orm::Error("token ist abgelaufen"));
  if (const orm::json* nbf = orm::jsonMember(*payload, "nbf"); nbf && !nbf->is_null()) {
    auto t = numericDate(*nbf);
    if (!t) return orm::fail(malformed("nbf"));
    if (now.before(orm::Time::fromUnix(*t)))
      return orm::fail(orm::Error("token ist noch nicht gültig"));
  }
  return c;
}

}  // namespace detail

AuthService::AuthService(repositories::UserRepository users, std::string jwtSecret,
                         orm::Duration tokenTTL)
    : users_(users), jwtSecret_(std::move(jwtSecret)), tokenTTL_(tokenTTL) {
  // Made at start-up rather than on the first unknown name, which would otherwise take longer.
  (void)timingEqualiserHash();
}

std::string AuthService::issueToken(const domain::User& user) const {
  const orm::Time now = users_.clock().now();
  return detail::signToken(Claims{.Username = user.Username,
                                  .Issuer = std::string(kIssuer),
                                  .Subject = user.ID.String(),
                                  .ExpiresAt = now.add(tokenTTL_).unix(),
                                  .IssuedAt = now.unix()},
                           jwtSecret_);
}

orm::Result<LoginResult> AuthService::Login(const orm::Context& ctx, std::string_view username,
                                            std::string_view password) const {
  // No stored name holds a NUL byte or invalid UTF-8, and PostgreSQL refuses such text as a
  // parameter: it is an unknown name on every database.
  auto user = StorableText(username)
                  ? users_.FindByUsername(ctx, username)
                  : orm::Result<domain::User>(orm::fail(repositories::ErrNotFound));
  if (!user) {
    if (!orm::is(user.error(), repositories::ErrNotFound)) return orm::fail(user.error());
    (void)password::Check(ctx, password, timingEqualiserHash());
    return orm::fail(ErrInvalidCredentials);
  }
  if (user->IsSystem) return orm::fail(ErrInvalidCredentials);
  auto match = password::Check(ctx, password, user->PasswordHash);
  if (!match) return orm::fail(orm::wrap(match.error(), "passwort prüfen"));
  if (!*match) return orm::fail(ErrInvalidCredentials);
  if (!user->Active) return orm::fail(ErrUserDisabled);

  std::string token = issueToken(*user);
  // Only the login time is written: the record read above may be stale by now (the check takes
  // tens of milliseconds), and storing it whole would undo a concurrent change of roles.
  const orm::Time now = users_.clock().now();
  if (auto st = users_.TouchLastLogin(ctx, user->ID, now); !st) return orm::fail(st.error());
  user->LastLoginAt = now;
  return LoginResult{std::move(token), std::move(*user)};
}

orm::Result<domain::User> AuthService::ValidateToken(const orm::Context& ctx,
                                                     std::string_view token) const {
  auto claims = detail::parseToken(token, jwtSecret_, users_.clock().now());
  if (!claims) return orm::fail(ErrInvalidToken);
  auto id = orm::ParseID(claims->Subject);
  if (!id) return orm::fail(ErrInvalidToken);
  auto user = users_.FindByID(ctx, *id);
  if (!user) return orm::fail(ErrInvalidToken);
  if (!user->Active) return orm::fail(ErrUserDisabled);
  return user;
}

}  // namespace services
