#include "internal/config/codec.h"

#include <fmt/format.h>

#include <optional>
#include <type_traits>

namespace config::detail {

namespace {

// Each section's members with their keys, in file order. `omitEmpty` marks a member that is
// written only when it is not empty.
template <class Self, class F>
requires std::same_as<std::remove_const_t<Self>, CrowdSecConfig>
void members(Self& c, F&& f) {
  f("enabled", c.Enabled);
  f("lapi_url", c.LAPIURL);
  f("machine_id", c.MachineID);
  f("password", c.Password);
  f("score_threshold", c.ScoreThreshold);
  f("window_minutes", c.WindowMinutes);
  f("ban_duration", c.BanDuration);
  f("decision_type", c.DecisionType);
  f("origin", c.Origin);
  f("scenario", c.Scenario);
  f("insecure_skip_verify", c.InsecureSkipVerify);
}

template <class Self, class F>
requires std::same_as<std::remove_const_t<Self>, AltchaConfig>
void members(Self& c, F&& f) {
  f("url", c.URL);
  f("token", c.Token);
  f("timeout_seconds", c.TimeoutSeconds);
}

template <class Self, class F>
requires std::same_as<std::remove_const_t<Self>, Config>
void members(Self& c, F&& f) {
  f("host", c.Host);
  f("port", c.Port);
  f("database_path", c.DatabasePath);
  f("database_dsn", c.DatabaseDSN, true);
  f("jwt_secret", c.JWTSecret);
  f("encryption_key", c.EncryptionKey);
  f("access_token_ttl_minutes", c.AccessTokenTTLMinutes);
  f("admin_initial_password", c.AdminInitialPassword);
  f("log_level", c.LogLevel);
  f("access_log", c.AccessLog);
  f("api_key_rate_limit_per_minute", c.APIKeyRateLimitPerMinute);
  f("login_max_attempts", c.LoginMaxAttempts);
  f("trusted_proxies", c.TrustedProxies);
  f("proxy_header", c.ProxyHeader);
  f("ip_hash_salt", c.IPHashSalt, true);
  f("crowdsec", c.CrowdSec);
  f("altcha", c.Altcha);
}

template <class T>
constexpr bool isSection = std::is_same_v<T, Config> || std::is_same_v<T, CrowdSecConfig> ||
                           std::is_same_v<T, AltchaConfig>;

// Type names as the decoding errors show them.
template <class T>
std::string_view typeName() {
  if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, int64_t>)
    return "int64";
  else if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (std::is_same_v<T, std::vector<std::string>>)
    return "[]string";
  else if constexpr (std::is_same_v<T, Config>)
    return "config.Config";
  else if constexpr (std::is_same_v<T, CrowdSecConfig>)
    return "config.CrowdSecConfig";
  else if constexpr (std::is_same_v<T, AltchaConfig>)
    return "config.AltchaConfig";
}

template <class T>
std::string_view structName() {
  return typeName<T>().substr(std::string_view("config.").size());
}

// ---- encoding ----

template <class T>
orm::ojson encodeValue(const T& v) {
  if constexpr (isSection<T>) {
    orm::ojson o = orm::ojson::object();
    members(v, [&o](std::string_view key, const auto& m, bool omitEmpty = false) {
      if constexpr (requires { m.empty(); })
        if (omitEmpty && m.empty()) return;
      o[std::string(key)] = encodeValue(m);
    });
    return o;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (v.empty()) return nullptr;
    return orm::ojson(v);
  } else {
    return orm::ojson(v);
  }
}

// ---- decoding ----

// A value of the wrong JSON type and the type it should have had.
struct Mismatch {
  const orm::json* value;
  std::string_view type;
};

template <class T>
std::optional<Mismatch> wrongType(const orm::json& j) {
  return Mismatch{&j, typeName<T>()};
}

std::optional<Mismatch> decodeScalar(const orm::json& j, bool& out) {
  if (!j.is_boolean()) return wrongType<bool>(j);
  out = j.get<bool>();
  return std::nullopt;
}

std::optional<Mismatch> decodeScalar(const orm::json& j, int64_t& out) {
  bool fits = j.is_number_integer() &&
              (!j.is_number_unsigned() ||
               j.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  if (!fits) return wrongType<int64_t>(j);
  out = j.get<int64_t>();
  return std::nullopt;
}

std::optional<Mismatch> decodeScalar(const orm::json& j, std::string& out) {
  if (!j.is_string()) return wrongType<std::string>(j);
  out = j.get<std::string>();
  return std::nullopt;
}

std::optional<Mismatch> decodeScalar(const orm::json& j, std::vector<std::string>& out) {
  if (!j.is_array()) return wrongType<std::vector<std::string>>(j);
  std::vector<std::string> v;
  v.reserve(j.size());
  for (const auto& e : j) {
    if (e.is_null()) {
      v.emplace_back();
      continue;
    }
    if (!e.is_string()) return wrongType<std::string>(e);
    v.push_back(e.get<std::string>());
  }
  out = std::move(v);
  return std::nullopt;
}

orm::Error typeError(const Mismatch& m, std::string_view owner, std::string_view path) {
  std::string what(orm::jsonTypeName(*m.value));
  if (m.value->is_number()) what = "number " + orm::jsonDump(orm::ojson(*m.value));
  if (owner.empty())
    return orm::Error(
        fmt::format("json: cannot unmarshal {} into Go value of type {}", what, m.type));
  return orm::Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                                what, owner, path, m.type));
}

// Decodes the object `j` into the section `s`; `path` is the dotted key path of `s` ("" at the
// top) for error texts.
template <class S>
orm::Status decodeSection(const orm::json& j, S& s, const std::string& path) {
  orm::Status result;
  members(s, [&](std::string_view key, auto& m, bool = false) {
    if (!result) return;
    const orm::json* v = orm::jsonMember(j, key);
    if (v == nullptr || v->is_null()) return;
    std::string at = path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
    using M = std::decay_t<decltype(m)>;
    if constexpr (isSection<M>) {
      if (!v->is_object()) {
        result = orm::fail(typeError(Mismatch{v, typeName<M>()}, structName<S>(), at));
        return;
      }
      result = decodeSection(*v, m, at);
    } else if (auto bad = decodeScalar(*v, m)) {
      result = orm::fail(typeError(*bad, structName<S>(), at));
    }
  });
  return result;
}

}  // namespace

orm::ojson encode(const Config& c) { return encodeValue(c); }

orm::Status decode(const orm::json& doc, Config& c) {
  if (doc.is_null()) return {};
  if (!doc.is_object()) return orm::fail(typeError(wrongType<Config>(doc).value(), "", ""));
  return decodeSection(doc, c, "");
}

std::string indent(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool inString = false, escaped = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (inString) {
      out.push_back(c);
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out.push_back(compact[++i]);
          break;
        }
        ++depth;
        newline();
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace config::detail
