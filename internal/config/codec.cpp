#include "internal/config/codec.h"

#include <fmt/format.h>

#include <algorithm>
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

// What a member needs, as the decoding errors name it.
template <class T>
std::string_view expectedName() {
  if constexpr (std::is_same_v<T, bool>)
    return "true oder false";
  else if constexpr (std::is_same_v<T, int64_t>)
    return "ganze Zahl";
  else if constexpr (std::is_same_v<T, std::string>)
    return "Text";
  else if constexpr (std::is_same_v<T, std::vector<std::string>>)
    return "Liste von Texten";
  else if constexpr (isSection<T>)
    return "Objekt";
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

// A value of the wrong JSON type, what was expected instead, and where it stands: the dotted
// key path, with the index of a list element. A number in place of a text is not shown: the
// text may be a secret written without quotes.
struct Mismatch {
  const orm::json* value;
  std::string_view expected;
  std::string at;
  bool showNumber;
};

template <class T>
std::optional<Mismatch> wrongType(const orm::json& j, std::string at = {}) {
  return Mismatch{&j, expectedName<T>(), std::move(at), !std::is_same_v<T, std::string>};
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
    if (!e.is_string()) return wrongType<std::string>(e, fmt::format("[{}]", v.size()));
    v.push_back(e.get<std::string>());
  }
  out = std::move(v);
  return std::nullopt;
}

// What the file holds instead. Numbers may show their value, since one with a fraction or beyond
// 64 bits is still a number; texts do not, as they may be secrets.
std::string foundName(const orm::json& j, bool showNumber) {
  switch (j.type()) {
    case orm::json::value_t::boolean:
      return j.get<bool>() ? "true" : "false";
    case orm::json::value_t::string:
      return "Text";
    case orm::json::value_t::array:
      return "Liste";
    case orm::json::value_t::object:
      return "Objekt";
    case orm::json::value_t::null:
      return "null";
    default:
      return showNumber ? "Zahl " + orm::jsonDump(orm::ojson(j)) : "Zahl";
  }
}

// "port: ganze Zahl erwartet, Text gefunden"; without a key for the document itself.
orm::Error typeError(const Mismatch& m) {
  std::string text =
      fmt::format("{} erwartet, {} gefunden", m.expected, foundName(*m.value, m.showNumber));
  if (m.at.empty()) return orm::Error(std::move(text));
  return orm::Error(fmt::format("{}: {}", m.at, text));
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
        result = orm::fail(typeError(*wrongType<M>(*v, at)));
        return;
      }
      result = decodeSection(*v, m, at);
    } else if (auto bad = decodeScalar(*v, m)) {
      bad->at = at + bad->at;
      result = orm::fail(typeError(*bad));
    }
  });
  return result;
}

// Adds to `out` the keys of the object `j` that decoding `S` does not read, each behind
// `prefix` and as the file spells it. A key is read when the decoder's lookup lands on it, so of
// two keys that differ only in letter case the one passed over counts as unknown.
template <class S>
void collectUnknown(const orm::json& j, const std::string& prefix, std::vector<std::string>& out) {
  std::vector<const orm::json*> read;
  S shape;
  members(shape, [&](std::string_view key, auto& m, bool = false) {
    const orm::json* v = orm::jsonMember(j, key);
    if (v == nullptr) return;
    read.push_back(v);
    using M = std::decay_t<decltype(m)>;
    if constexpr (isSection<M>)
      if (v->is_object())
        for (auto it = j.begin(); it != j.end(); ++it)
          if (&*it == v) collectUnknown<M>(*v, prefix + it.key() + ".", out);
  });
  for (auto it = j.begin(); it != j.end(); ++it)
    if (std::find(read.begin(), read.end(), &*it) == read.end()) out.push_back(prefix + it.key());
}

}  // namespace

orm::ojson encode(const Config& c) { return encodeValue(c); }

orm::Status decode(const orm::json& doc, Config& c) {
  if (doc.is_null()) return {};
  if (!doc.is_object()) return orm::fail(typeError(*wrongType<Config>(doc)));
  return decodeSection(doc, c, "");
}

std::vector<std::string> unknownKeys(const orm::json& doc) {
  std::vector<std::string> out;
  if (doc.is_object()) collectUnknown<Config>(doc, "", out);
  std::sort(out.begin(), out.end());
  return out;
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
