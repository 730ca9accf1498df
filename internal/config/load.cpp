#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <vector>

#include "internal/config/codec.h"
#include "internal/config/config.h"
#include "internal/config/file.h"
#include "internal/config/rules.h"
#include "internal/locale/locale.h"

namespace config {

namespace {

using detail::indent;

common::Status save(const std::string& path, const orm::ojson& doc) {
  return detail::writePrivateFile(path, indent(orm::jsonDump(doc)));
}

common::Result<Config> create(const std::string& path, std::ostream& console) {
  Config c = detail::generateDefault();
  if (auto st = save(path, detail::encode(c)); !st)
    return common::fail(common::wrap(st.error(), "config.json erzeugen"));
  console << fmt::format(fmt::runtime(locale::T("config: neue {} mit generierten Secrets erstellt",
                                                "config: created new {} with generated secrets")),
                         path)
          << '\n'
          << std::flush;
  return c;
}

// A generated secret that the file does not hold (its key absent or null).
struct MissingSecret {
  std::string_view key;
  const std::string* value;
};

std::vector<MissingSecret> missingSecrets(const orm::json& doc, const Config& c) {
  std::vector<MissingSecret> missing;
  for (MissingSecret s : {MissingSecret{"jwt_secret", &c.JWTSecret},
                          MissingSecret{"encryption_key", &c.EncryptionKey}}) {
    const orm::json* v = orm::jsonMember(doc, s.key);
    if (v == nullptr || v->is_null()) missing.push_back(s);
  }
  return missing;
}

// The key under which `doc` holds the member that `name` matches, if any.
std::optional<std::string> memberKey(const orm::json& doc, std::string_view name) {
  const orm::json* v = orm::jsonMember(doc, name);
  if (v == nullptr) return std::nullopt;
  for (auto it = doc.begin(); it != doc.end(); ++it)
    if (&*it == v) return it.key();
  return std::nullopt;
}

// Writes the generated secrets into the file, every other member kept as it was, so the next
// start decrypts and verifies with the same keys.
common::Status complete(const std::string& path, std::string_view text, const orm::json& doc,
                        const std::vector<MissingSecret>& missing) {
  orm::ojson file;
  try {
    file = orm::ojson::parse(orm::validUTF8(text));
  } catch (const orm::ojson::exception& e) {
    return common::failf("json: {}", e.what());
  }
  if (file.is_null()) file = orm::ojson::object();
  for (const MissingSecret& s : missing)
    file[memberKey(doc, s.key).value_or(std::string(s.key))] = *s.value;
  return save(path, file);
}

}  // namespace

common::Result<Config> LoadFrom(const std::string& path, std::ostream& console) {
  bool missingFile = false;
  auto text = detail::readFile(path, missingFile);
  if (!text && missingFile) return create(path, console);
  if (!text) return common::fail(common::wrap(text.error(), "config.json lesen"));

  Config c = detail::generateDefault();
  auto doc = orm::jsonParse(*text);
  if (!doc) return common::fail(common::wrap(doc.error(), "config.json parsen"));
  if (auto st = detail::decode(*doc, c); !st)
    return common::fail(common::wrap(st.error(), "config.json parsen"));
  if (auto st = detail::validate(c); !st) return common::fail(st.error());

  if (auto missing = missingSecrets(*doc, c); !missing.empty()) {
    if (auto st = complete(path, *text, *doc, missing); !st)
      return common::fail(common::wrap(st.error(), "config.json ergänzen"));
    console << fmt::format(fmt::runtime(locale::T("config: fehlende Secrets in {} ergänzt",
                                                  "config: added missing secrets to {}")),
                           path)
            << '\n'
            << std::flush;
  }
  return c;
}

}  // namespace config
