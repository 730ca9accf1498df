#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/config/codec.h"
#include "internal/config/complete.h"
#include "internal/config/config.h"
#include "internal/config/file.h"
#include "internal/config/rules.h"
#include "internal/locale/locale.h"

namespace config {

namespace {

constexpr mode_t kNewFileMode = 0600;

orm::Result<Config> create(const std::string& path, std::ostream& console,
                           const KeyGuard& beforeNewKey) {
  Config c = detail::generateDefault();
  if (beforeNewKey)
    if (auto st = beforeNewKey(c); !st) return orm::fail(st.error());
  if (auto st =
          detail::replaceFile(path, detail::indent(orm::jsonDump(detail::encode(c))), kNewFileMode);
      !st)
    return orm::fail(orm::wrap(st.error(), "config.json erzeugen"));
  console << fmt::format(fmt::runtime(locale::T("config: neue {} mit generierten Secrets erstellt",
                                                "config: created new {} with generated secrets")),
                         path)
          << '\n'
          << std::flush;
  return c;
}

// The generated secrets that the file does not hold (key absent or null).
std::vector<detail::SecretEdit> missingSecrets(const orm::json& doc, const Config& c) {
  std::vector<detail::SecretEdit> missing;
  for (auto [key, value] :
       {std::pair<std::string_view, const std::string*>{"jwt_secret", &c.JWTSecret},
        {"encryption_key", &c.EncryptionKey}}) {
    const orm::json* v = orm::jsonMember(doc, key);
    if (v != nullptr && !v->is_null()) continue;
    detail::SecretEdit e{key, std::nullopt, *value};
    if (v != nullptr)
      for (auto it = doc.begin(); it != doc.end(); ++it)
        if (&*it == v) e.nullKey = it.key();
    missing.push_back(std::move(e));
  }
  return missing;
}

// Writes the generated secrets into the file so the next start decrypts and verifies with the
// same keys. Everything else in the file stays as written; the file is replaced whole or not at
// all. Now that it holds secrets it is owner-only: group and other lose their bits, and a
// stricter mode that the owner chose stays.
orm::Status complete(const std::string& path, std::string_view text,
                     const std::vector<detail::SecretEdit>& missing) {
  auto mode = detail::fileMode(path);
  if (!mode) return orm::fail(mode.error());
  return detail::replaceFile(path, detail::completeText(text, missing), *mode & kNewFileMode);
}

// `lock` is null on the first pass. A pass that must write takes the folder's lock and starts
// again under it, so that what it writes is decided on the file as it stands then: instances
// starting together all run with the secrets that one of them wrote.
orm::Result<Config> load(const std::string& path, std::ostream& console,
                         const KeyGuard& beforeNewKey, std::vector<std::string>* unknownKeys,
                         const detail::FolderLock* lock) {
  auto again = [&] {
    detail::FolderLock held(path);
    return load(path, console, beforeNewKey, unknownKeys, &held);
  };
  bool missingFile = false;
  auto text = detail::readFile(path, missingFile);
  if (!text && missingFile) return lock ? create(path, console, beforeNewKey) : again();
  if (!text) return orm::fail(orm::wrap(text.error(), "config.json lesen"));

  Config c = detail::generateDefault();
  auto doc = orm::jsonParse(*text);
  if (!doc) return orm::fail(orm::wrap(doc.error(), "config.json parsen"));
  if (auto st = detail::decode(*doc, c); !st)
    return orm::fail(orm::wrap(st.error(), "config.json parsen"));
  if (auto st = detail::validate(c); !st) return orm::fail(st.error());
  if (unknownKeys) *unknownKeys = detail::unknownKeys(*doc);

  if (auto missing = missingSecrets(*doc, c); !missing.empty()) {
    if (!lock) return again();
    const bool newKey = std::any_of(missing.begin(), missing.end(),
                                    [](const auto& e) { return e.key == "encryption_key"; });
    if (newKey && beforeNewKey)
      if (auto st = beforeNewKey(c); !st) return orm::fail(st.error());
    if (auto st = complete(path, *text, missing); !st)
      return orm::fail(orm::wrap(st.error(), "config.json ergänzen"));
    console << fmt::format(fmt::runtime(locale::T("config: fehlende Secrets in {} ergänzt",
                                                  "config: added missing secrets to {}")),
                           path)
            << '\n'
            << std::flush;
  }
  return c;
}

}  // namespace

orm::Result<Config> LoadFrom(const std::string& path, std::ostream& console,
                             const KeyGuard& beforeNewKey, std::vector<std::string>* unknownKeys) {
  if (unknownKeys) unknownKeys->clear();
  return load(path, console, beforeNewKey, unknownKeys, nullptr);
}

}  // namespace config
