/*
 * Assigns numbers to full event type names and maps between the two. A bootstrap loads the stored
 * names into a new dictionary, adds the declared ones that are missing to both table and
 * dictionary, and only then installs it in the handle's event-store state. It also sets the prefix
 * of each event-sourced model, which parseType needs to split a full name again. Readers fetch the
 * installed dictionary through typeDict and share ownership of it, so a later swap does not pull
 * it away from them.
 */
#include "orm/es/eventtypes.h"

#include <cxxabi.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "orm/base/text.h"
#include "orm/es/state.h"
#include "orm/sql/db.h"

namespace orm {

namespace {

// Go's strconv.Atoi: an optional sign, then decimal digits only, within 64 bits.
std::optional<int64_t> atoi64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  // An unsigned target accepts no sign, so a second one as in "+-1" fails here; the end check
  // below rejects trailing text such as "1x".
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (neg) {
    // The negative range reaches one further than the positive: 2^63 is allowed here and becomes
    // INT64_MIN through the unsigned wrap below.
    if (n > uint64_t{1} << 63) return std::nullopt;
    return static_cast<int64_t>(0 - n);
  }
  if (n > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(n);
}

// The record type's namespace path with "." between the parts: the prefix of models opened
// without EventTypePrefix.
std::string packagePath(const RecordInfo& info) {
  int status = 0;
  char* raw = abi::__cxa_demangle(info.type.name(), nullptr, nullptr, &status);
  if (status != 0 || !raw) return {};
  std::string full(raw);
  // The demangler allocates its result with malloc, so it has to be released with free.
  std::free(raw);
  std::string path;
  size_t start = 0;
  // Takes only parts followed by "::", which leaves out the type's own name: "orm::(anonymous
  // namespace)::Doc" gives "orm".
  for (size_t sep; (sep = full.find("::", start)) != std::string::npos; start = sep + 2) {
    std::string_view part(full.data() + start, sep - start);
    if (part == "(anonymous namespace)") continue;
    if (!path.empty()) path += '.';
    path += part;
  }
  return path;
}

Status loadEventTypes(DB& db, const Context& ctx, TypeDict& dict, int64_t& next) {
  auto rows = db.q().query(ctx, "SELECT type_id, type FROM tsrn_event_types");
  if (!rows) return fail(rows.error());
  next = 1;
  while (rows->next()) {
    int64_t id = 0;
    std::string name;
    if (auto st = detail::decodeIntValue(rows->row()[0], "type_id", id); !st) return st;
    if (auto st = detail::decodeTextValue(rows->row()[1], "type", name); !st) return st;
    // Keeps next above the highest number seen, whatever the row order: 1, 2 and 7 give 8, and the
    // gap stays open.
    if (id >= next) next = id + 1;
    dict.add(id, std::move(name));
  }
  // The loop also ends when reading fails; without this check a partial dictionary would pass for
  // a complete one and numbers could be assigned twice.
  return rows->err();
}

}  // namespace

std::string fullTypeName(std::string_view prefix, std::string_view event, int version) {
  return fmt::format("{}.{}.v{}", prefix, event, version);
}

std::optional<ParsedType> parseType(std::string_view prefix, std::string_view full) {
  // The length test comes first because it makes the index prefix.size() valid. Requiring the dot
  // keeps prefix "x" from matching "xy.a.v1".
  if (full.size() <= prefix.size() || !full.starts_with(prefix) || full[prefix.size()] != '.')
    return std::nullopt;
  std::string_view rest = full.substr(prefix.size() + 1);
  // Searching from the right lets an event name contain ".v" itself: "a.vb.v2" gives "a.vb" and 2.
  size_t at = rest.rfind(".v");
  if (at == std::string_view::npos) return std::nullopt;
  auto version = atoi64(rest.substr(at + 2));
  if (!version || *version <= 0) return std::nullopt;
  return ParsedType{std::string(rest.substr(0, at)), *version};
}

std::optional<int64_t> TypeDict::idOf(std::string_view name) const {
  auto it = byName_.find(name);
  if (it == byName_.end()) return std::nullopt;
  return it->second;
}

const std::string* TypeDict::typeOf(int64_t id) const {
  auto it = byID_.find(id);
  return it == byID_.end() ? nullptr : &it->second;
}

std::vector<std::string> TypeDict::names() const {
  std::vector<std::pair<int64_t, const std::string*>> ids;
  ids.reserve(byID_.size());
  for (const auto& [id, name] : byID_) ids.emplace_back(id, &name);
  // The hash map has no order; the numbers are unique, so the pointers never decide the sort.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& [id, name] : ids) out.push_back(*name);
  return out;
}

void TypeDict::add(int64_t id, std::string name) {
  // The name is copied as a key first, because the next line moves it away.
  byName_[name] = id;
  byID_[id] = std::move(name);
}

Result<std::shared_ptr<const TypeDict>> typeDict(const DB& db) {
  auto dict = esState(db).types.load();
  if (!dict) return fail(ErrMigrateFirst);
  return dict;
}

Status bootstrapEventTypes(DB& db, const Context& ctx) {
  auto dict = std::make_shared<TypeDict>();
  int64_t next = 1;
  if (auto st = loadEventTypes(db, ctx, *dict, next); !st) return st;
  for (Model* m : db.registry().ordered) {
    if (m->kind != ModelKind::EventSourced || !m->es) continue;
    EsInfo& es = *m->es;
    es.prefix = db.options().eventTypePrefix.empty() ? packagePath(*m->declType)
                                                     : db.options().eventTypePrefix;
    for (const auto& d : es.decls) {
      std::string name = fullTypeName(es.prefix, d.name, d.version);
      // Covers names already stored as well as a name declared twice, since new names join dict as
      // they are inserted.
      if (dict->idOf(name)) continue;
      auto done = db.q().exec(ctx, "INSERT INTO tsrn_event_types (type_id, type) VALUES (?, ?)",
                              {next, name});
      if (!done)
        return fail(wrapf(done.error(), "orm: Event-Typ {} registrieren: {}", quote(name),
                          done.error().text()));
      // The number is used up only after the insert has succeeded.
      dict->add(next++, std::move(name));
    }
  }
  // Installed last, so a failure above leaves the previous dictionary, or none, in place.
  esState(db).types.store(std::move(dict));
  return {};
}

}  // namespace orm
