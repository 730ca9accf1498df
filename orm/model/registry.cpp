/*
 * Turns described record types into models: each member's tag text becomes a Field, the record's
 * name gives the table name, and event-sourced records also get SQL for their event table.
 * registerModel drives this by applying the options, parsing the members, then checking keys and
 * the names used in Unique and Index. The parsers return bare error text, which registerModel
 * prefixes with the model and collects in the Registry. Apart from a non-struct or an already
 * registered type, a model is stored even when errors were recorded, so errs has to be consulted
 * before relying on it.
 */
#include "orm/model/registry.h"

#include <utf8proc.h>

#include <cmath>

#include "orm/base/text.h"

namespace orm {

ModelOption TenantFree() {
  // Makes Model::tenanted() false, which drops tenant_id from the event insert and append
  // statements.
  return [](ModelOptions& o) { o.tenantFree = true; };
}
ModelOption Unique(std::vector<std::string> names) {
  // Each Unique option adds one group of member names. The list is copied because the lambda holds
  // it as const and may be applied more than once.
  return [names = std::move(names)](ModelOptions& o) { o.uniques.push_back(names); };
}
ModelOption Index(std::vector<std::string> names) {
  return [names = std::move(names)](ModelOptions& o) { o.indexes.push_back(names); };
}
ModelOption Events(std::vector<EventDecl> decls) {
  return [decls = std::move(decls)](ModelOptions& o) {
    // Appends instead of assigning, so several Events options on one model add up in the order
    // given.
    o.events.insert(o.events.end(), decls.begin(), decls.end());
  };
}

// Matches the member's declared name exactly, not its column. The pointer refers into fields, so
// it goes stale if that vector reallocates.
const Field* Model::fieldByName(std::string_view n) const {
  for (const auto& f : fields)
    if (f.name == n) return &f;
  return nullptr;
}

std::string Model::pkColumn() const {
  // compileES refuses a pk field on these models, so the key column is the implied id and pk stays
  // unused.
  if (kind == ModelKind::EventSourced) return "id";
  return pk ? pk->column : std::string();
}

std::string snakeCase(std::string_view name) {
  std::vector<int32_t> runes;
  // decodeRune advances i itself, which is why the loop has no increment.
  for (size_t i = 0; i < name.size();) runes.push_back(decodeRune(name, i));
  auto isUpper = [](int32_t r) { return r >= 0 && utf8proc_category(r) == UTF8PROC_CATEGORY_LU; };
  auto isLower = [](int32_t r) { return r >= 0 && utf8proc_category(r) == UTF8PROC_CATEGORY_LL; };
  auto isDigit = [](int32_t r) { return r >= 0 && utf8proc_category(r) == UTF8PROC_CATEGORY_ND; };
  std::string out;
  out.reserve(name.size() + 4);
  for (size_t i = 0; i < runes.size(); ++i) {
    int32_t r = runes[i];
    if (!isUpper(r)) {
      // A negative rune stands for input that did not decode and is written as U+FFFD, so the
      // result still encodes cleanly.
      appendRune(out, r < 0 ? 0xFFFD : static_cast<char32_t>(r));
      continue;
    }
    if (i > 0) {
      int32_t prev = runes[i - 1];
      // An underscore goes before an upper-case letter that follows a lower-case letter or digit,
      // or that ends an upper-case run by starting a new word. In "IPHash", P gets none because H
      // is not lower case, while H gets one because "a" follows, giving "ip_hash".
      bool nextLower = i + 1 < runes.size() && isLower(runes[i + 1]);
      if (isLower(prev) || isDigit(prev) || (isUpper(prev) && nextLower)) out += '_';
    }
    appendRune(out, static_cast<char32_t>(utf8proc_tolower(r)));
  }
  return out;
}

DecKind decKindOf(const Field& f) {
  // A json field is handled as JSON whatever its declared type; the base kind counts only when
  // neither flag is set.
  if (f.json) return DecKind::Json;
  if (f.encrypted) return DecKind::Encrypted;
  return f.declType->baseKind;
}

// Works in two passes: the loop records what the tag says, then the rules below compare the
// finished flags with the type. Key order in the tag therefore does not affect the combination
// rules, and the first failure is the one returned.
Result<Field> parseField(std::string_view tag, std::string_view memberName, const TypeOps& type,
                         std::vector<int> index) {
  Field f;
  f.name = std::string(memberName);
  f.column = snakeCase(memberName);
  f.index = std::move(index);
  f.declType = &type;
  f.nullable = type.nullable;
  bool hasEnum = false;

  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                          s.front() == '\r' || s.front() == '\v' || s.front() == '\f'))
      s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
                          s.back() == '\r' || s.back() == '\v' || s.back() == '\f'))
      s.remove_suffix(1);
    return s;
  };

  if (!tag.empty()) {
    // Commas split before anything else, so no value can contain one. An empty item, as in
    // "unique,", reaches the unknown-key error.
    for (std::string_view item : splitOn(tag, ',')) {
      // Only the first equals sign separates, so "default=a=b" yields the value "a=b".
      size_t eq = item.find('=');
      bool hasValue = eq != std::string_view::npos;
      std::string_view key = trim(hasValue ? item.substr(0, eq) : item);
      // Unlike the key, the value keeps its spaces, so "ondelete= cascade" is refused.
      std::string_view value = hasValue ? item.substr(eq + 1) : std::string_view();

      if (key == "pk") {
        f.pk = f.immutable = true;
      } else if (key == "ref") {
        if (!hasValue || value.empty()) return failf("ref ohne Ziel-Model");
        f.refModel = std::string(value);
      } else if (key == "ondelete") {
        if (value == "cascade" && hasValue)
          f.refOn = OnDelete::Cascade;
        else if (value == "setnull" && hasValue)
          f.refOn = OnDelete::SetNull;
        else if (value == "restrict" && hasValue)
          f.refOn = OnDelete::Restrict;
        else
          return failf("unbekanntes ondelete {}", quote(value));
      } else if (key == "enum") {
        if (!hasValue || value.empty()) return failf("enum ohne Wertemenge");
        // Empty parts are kept: "|off" allows the empty string and "off". A second enum key adds
        // to the list instead of replacing it.
        for (std::string_view v : splitOn(value, '|')) f.enumVals.emplace_back(v);
        hasEnum = true;
      } else if (key == "default") {
        // Only a missing equals sign is an error; "default=" is a valid empty default, which
        // hasDefault tells apart from none.
        if (!hasValue) return failf("default ohne Wert");
        f.defaultVal = std::string(value);
        f.hasDefault = true;
      } else if (key == "json") {
        f.json = true;
      } else if (key == "index") {
        f.indexed = true;
      } else if (key == "unique") {
        f.unique = true;
      } else if (key == "required") {
        f.required = true;
      } else if (key == "version") {
        f.version = true;
      } else if (key == "immutable") {
        f.immutable = true;
      } else if (key == "encrypted") {
        f.encrypted = true;
      } else if (key == "autocreate") {
        f.autoCreate = true;
      } else if (key == "autoupdate") {
        f.autoUpdate = true;
      } else if (key == "deprecated") {
        f.deprecated = true;
      } else {
        return failf("unbekanntes Tag {}", quote(key));
      }
    }
  }

  if (f.required && f.hasDefault) return failf("required und default sind nicht kombinierbar");
  // The schema writes these defaults as the database's number literals, so they must be numbers.
  if (f.hasDefault && !f.json && !f.encrypted &&
      (type.baseKind == DecKind::Bool || type.baseKind == DecKind::Int ||
       type.baseKind == DecKind::Uint || type.baseKind == DecKind::Float) &&
      !numberLiteral(f.defaultVal, type))
    return failf("default {} passt nicht zu {}", quote(f.defaultVal), type.typeText);
  // Tests hasEnum rather than waiting for a later use of enumVals, so the type mismatch is
  // reported at registration.
  if (hasEnum && !type.textLike) return failf("enum nur auf String-Feldern");
  if (f.version && !type.versionable) return failf("version-Feld muss ein Integer sein");
  if ((f.autoCreate || f.autoUpdate) && !type.exactTime)
    return failf("autocreate/autoupdate nur auf time.Time-Feldern erlaubt");
  if (!f.refModel.empty() && !type.idLike) return failf("ref-Feld muss orm.ID oder *orm.ID sein");
  if (f.encrypted && (f.pk || f.indexed || f.unique || f.json || f.version || f.hasDefault ||
                      !f.enumVals.empty() || !f.refModel.empty()))
    return failf(
        "encrypted ist nicht kombinierbar mit pk/index/unique/json/version/default/enum/ref "
        "(Ciphertext ist nicht vergleichbar)");
  if (f.encrypted && !type.bytesLike)
    return failf("encrypted nur auf String- oder []byte-Feldern erlaubt");

  // Must come after the loop, since json and encrypted decide the kind.
  f.dk = decKindOf(f);
  return f;
}

// Parses the text and prints the parsed value again, so the schema receives a literal built from a
// number and not the tag's own characters.
std::optional<std::string> numberLiteral(std::string_view text, const TypeOps& type) {
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  Time t;
  ID id;
  if (!detail::parseDefault(text, type.typeText, type.baseKind, &i, &u, &d, &b, &t, &id))
    return std::nullopt;
  switch (type.baseKind) {
    case DecKind::Bool:
      return b ? "1" : "0";
    case DecKind::Int:
      return fmt::format("{}", i);
    case DecKind::Uint:
      return fmt::format("{}", u);
    case DecKind::Float:
      // Infinity and NaN can parse as doubles but have no plain number literal, so they count as
      // no match.
      if (std::isfinite(d)) return fmt::format("{}", d);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::string quoteIdent(std::string_view name) { return quote(name); }

std::string quoteAll(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quoteIdent(names[i]);
  }
  return out;
}

std::string insertSQL(std::string_view table, const std::vector<std::string>& columns) {
  std::string marks;
  // Writes one placeholder per column: three columns give "?, ?, ?". Arguments must be bound in
  // column order.
  for (size_t i = 0; i < columns.size(); ++i) marks += i ? ", ?" : "?";
  return fmt::format("INSERT INTO {} ({}) VALUES ({})", quoteIdent(table), quoteAll(columns),
                     marks);
}

// Checks the record, then its fields, then each declaration, returning at the first problem.
// Everything is built in a local EsInfo, so m.es stays empty after a failure.
Status compileES(Model& m, const RecordInfo& info, const std::vector<EventDecl>& decls) {
  if (!info.embedsAggregate) return failf("EventSourced-Model muss orm.Aggregate einbetten");
  EsInfo es;
  es.aggIdx = {0};
  if (!info.hasApply) return failf("EventSourced-Model muss Apply(orm.Event) error implementieren");
  for (const auto& f : m.fields)
    if (f.pk) return failf("pk-Tag nicht erlaubt — die ID kommt aus orm.Aggregate");
  if (decls.empty()) return failf("EventSourced-Model braucht die Option Events(orm.E[...](...))");
  // The read model has these two columns implicitly. The comparison uses column names, so a member
  // called AggregateSeq collides too.
  for (const auto& f : m.fields)
    if (f.column == "id" || f.column == "aggregate_seq")
      return failf("das Feld {} kollidiert mit der impliziten Read-Model-Spalte {}", f.name,
                   quote(f.column));
  for (const auto& d : decls) {
    if (d.name.empty()) return failf("Event ohne Namen deklariert");
    // E<P> supplies a payload with isStruct false when P is not a declared record, which is caught
    // here.
    if (!d.payload || !d.payload->isStruct)
      return failf("Event {}: Payload {} muss ein Struct sein", quote(d.name),
                   d.payload ? d.payload->qualified : std::string("<kein Struct>"));
    if (d.version < 1) return failf("Event {}: Version muss ≥ 1 sein", quote(d.name));
    if (es.byName.contains(d.name)) return failf("Event {} doppelt deklariert", quote(d.name));
    // byType maps a payload type to a single declaration, so one type cannot serve two event
    // names.
    if (es.byType.contains(d.payload->type))
      return failf("Payload-Typ {} doppelt deklariert", d.payload->qualified);
    es.decls.push_back(CompiledEvent{d.name, d.version, d.payload});
    // Both maps hold positions in decls, taken after the push; reordering decls later would break
    // them.
    es.byName[d.name] = es.decls.size() - 1;
    es.byType[d.payload->type] = es.decls.size() - 1;
  }
  std::string e = quoteIdent(esEventsTable(m));
  // Takes the aggregate ID and returns its latest aggregate_seq, its geo and the highest seq in
  // that geo. An aggregate without events gives no row.
  es.sqlTopAndSeq = fmt::format(
      "SELECT a.cur, a.geo,\n\t\tCOALESCE((SELECT MAX(e.seq) FROM {} e WHERE e.geo = a.geo), 0)\n"
      "\t\tFROM (SELECT aggregate_seq AS cur, geo FROM {} WHERE aggregate_id = ?\n"
      "\t\t      ORDER BY aggregate_seq DESC LIMIT 1) a",
      e, e);
  es.sqlGeoSeq = fmt::format("SELECT COALESCE(MAX(seq), 0) FROM {} WHERE geo = ?", e);
  std::vector<std::string> cols = {"aggregate_id", "aggregate_seq", "geo",     "seq",
                                   "event_id",     "occurred_at",   "type_id", "data"};
  if (m.tenanted()) cols.push_back("tenant_id");
  // insertSQL quotes the table itself, so it gets the raw name; passing e would quote it twice.
  es.sqlInsert = insertSQL(esEventsTable(m), cols);
  m.es = std::move(es);
  // Needs m.es to be filled first, because the statement is stored inside it.
  m.es->sqlAppend = esAppendSQL(m, 1);
  return {};
}

// Builds a single statement that checks the version and inserts. cur is the aggregate's latest
// row; at falls back to the supplied geo and a top of 0 for a new aggregate; base has a row only
// when that top equals the expected version. Without that row every SELECT is empty and nothing is
// inserted. n must be at least 1, or the INSERT has no SELECT.
std::string esAppendSQL(const Model& m, std::size_t n) {
  const std::string e = quoteIdent(esEventsTable(m));
  std::string sql = fmt::format(
      "WITH cur AS (SELECT aggregate_seq AS top, geo FROM {0} WHERE aggregate_id = ? "
      "ORDER BY aggregate_seq DESC LIMIT 1), "
      "at AS (SELECT COALESCE((SELECT geo FROM cur), CAST(? AS TEXT)) AS geo, "
      "COALESCE((SELECT top FROM cur), 0) AS top), "
      "base AS (SELECT at.geo, COALESCE((SELECT MAX(ev.seq) FROM {0} ev WHERE ev.geo = at.geo), 0) "
      "AS seq FROM at WHERE at.top = CAST(? AS BIGINT)) "
      "INSERT INTO {0} (aggregate_id, aggregate_seq, geo, seq, event_id, occurred_at, type_id, "
      "data{1}) ",
      e, m.tenanted() ? ", tenant_id" : "");
  for (std::size_t i = 1; i <= n; ++i) {
    if (i > 1) sql += " UNION ALL ";
    // Numbers events from the geo's highest seq: with 7 stored, two events get 8 and 9. Each event
    // takes six arguments, or seven when tenanted, after the three leading ones.
    sql += fmt::format(
        "SELECT CAST(? AS TEXT), CAST(? AS BIGINT), base.geo, base.seq + {}, CAST(? AS TEXT), "
        "CAST(? AS TEXT), CAST(? AS BIGINT), CAST(? AS TEXT){} FROM base",
        i, m.tenanted() ? ", CAST(? AS TEXT)" : "");
  }
  return sql + " RETURNING seq, geo";
}

void registerModel(Registry& reg, const RecordInfo& info, ModelKind kind,
                   const std::vector<ModelOption>& opts) {
  if (!info.isStruct) {
    reg.errf("Register[{}]: Model muss ein Struct sein", info.qualified);
    return;
  }
  // Identity is the C++ type. The first registration stays, and the options of the second are
  // never applied.
  if (reg.models.contains(info.type)) {
    reg.errf("Register[{}]: doppelt registriert", info.name);
    return;
  }
  auto owned = std::make_unique<Model>();
  Model& m = *owned;
  // Options come first because compileES reads both the events and the tenancy from them.
  for (const auto& o : opts) o(m.opts);
  m.declType = &info;
  m.name = info.name;
  m.table = snakeCase(info.name);
  m.kind = kind == ModelKind::EventSourced ? ModelKind::EventSourced : ModelKind::CRUD;

  // Positions are kept instead of pointers because push_back may move the fields while the loop
  // runs.
  int pkIdx = -1, versionIdx = -1;
  for (size_t i = 0; i < info.members.size(); ++i) {
    const MemberDesc& md = info.members[i];
    if (md.tag == "-") continue;
    // i counts skipped members as well, so Field::index is the place in the declaration, not in
    // m.fields.
    auto f = parseField(md.tag, md.name, *md.ops, {static_cast<int>(i)});
    if (!f) {
      reg.errf("{}.{}: {}", m.name, md.name, f.error().text());
      // The bad member is left out but the rest are still parsed, so one run reports as many
      // problems as possible.
      continue;
    }
    f->member = &md;
    m.fields.push_back(std::move(*f));
    const Field& added = m.fields.back();
    if (added.pk) {
      if (pkIdx >= 0) reg.errf("{}: mehr als ein pk-Feld", m.name);
      pkIdx = static_cast<int>(m.fields.size() - 1);
    }
    if (added.version) versionIdx = static_cast<int>(m.fields.size() - 1);
  }
  // The field list is final from here on, so pointers into it stay valid.
  if (pkIdx >= 0) m.pk = &m.fields[static_cast<size_t>(pkIdx)];
  if (versionIdx >= 0) m.version = &m.fields[static_cast<size_t>(versionIdx)];

  if (m.kind == ModelKind::EventSourced) {
    if (auto st = compileES(m, info, m.opts.events); !st)
      reg.errf("{}: {}", m.name, st.error().text());
  } else if (!m.pk) {
    reg.errf("{}: kein pk-Feld deklariert", m.name);
  } else if (m.pk->declType->typeText != "orm.ID") {
    reg.errf("{}: pk-Feld muss orm.ID sein", m.name);
  }

  // Looks up member names, not columns. A member dropped for a bad tag is reported here too if a
  // group names it.
  auto checkNames = [&](const std::vector<std::vector<std::string>>& groups) {
    for (const auto& g : groups)
      for (const auto& n : g)
        if (!m.fieldByName(n))
          reg.errf("{}: Unique/Index nennt unbekanntes Feld {}", m.name, quote(n));
  };
  checkNames(m.opts.uniques);
  checkNames(m.opts.indexes);

  // Taken before the move empties owned. The Model lives on the heap, so this address holds while
  // the vector of owners grows.
  Model* ptr = owned.get();
  reg.owned.push_back(std::move(owned));
  reg.models[info.type] = ptr;
  reg.byName[ptr->name] = ptr;
  reg.ordered.push_back(ptr);
}

}  // namespace orm
