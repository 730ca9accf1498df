#pragma once
// The model registry and the field-tag language. Registration never fails on the spot: problems
// are collected and reported together by the first migration.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "orm/base/error.h"
#include "orm/model/record.h"

namespace orm {

enum class ModelKind : int { CRUD = 0, EventSourced = 1 };
enum class OnDelete : int { Restrict = 0, Cascade = 1, SetNull = 2 };

struct EventDecl {
  std::string name;
  int version = 1;
  const RecordInfo* payload = nullptr;
};
using EventOption = std::function<void(EventDecl&)>;

// Declares an event with payload record P (version 1 unless an option changes it).
template <class P>
EventDecl E(std::string name, std::vector<EventOption> opts = {}) {
  EventDecl d{std::move(name), 1, nullptr};
  if constexpr (OrmRecord<P>) {
    d.payload = &P::ormRecord();
  } else {
    static const RecordInfo notRecord = [] {
      RecordInfo r;
      r.isStruct = false;
      r.qualified = typeText<P>();
      r.name = r.qualified;
      r.type = typeid(P);
      return r;
    }();
    d.payload = &notRecord;
  }
  for (auto& o : opts) o(d);
  return d;
}

// Where a model's rows live among the regions. The numbers are part of the schema fingerprint.
enum class GeoMode : int { Default = 0, Regional = 1, Replicated = 2 };

struct ModelOptions {
  bool tenantFree = false;
  GeoMode geoMode = GeoMode::Default;
  bool writeForward = false;
  std::vector<std::vector<std::string>> uniques;
  std::vector<std::vector<std::string>> indexes;
  std::vector<EventDecl> events;
  int snapshotEvery = 0;
  Duration snapshotMaxAge{0};
  int snapshotKeepLast = 2;
  bool snapshotDisabled = false;
};
using ModelOption = std::function<void(ModelOptions&)>;

ModelOption TenantFree();
ModelOption Unique(std::vector<std::string> names);
ModelOption Index(std::vector<std::string> names);
ModelOption Events(std::vector<EventDecl> decls);

struct Model;

struct Field {
  std::string name;
  std::string column;
  std::vector<int> index;  // position of the member in the record's declaration
  const TypeOps* declType = nullptr;
  const MemberDesc* member = nullptr;
  bool nullable = false;
  bool pk = false;
  bool indexed = false;
  bool unique = false;
  bool json = false;
  bool version = false;
  bool autoCreate = false;
  bool autoUpdate = false;
  bool immutable = false;
  bool required = false;
  bool deprecated = false;
  bool encrypted = false;
  std::vector<std::string> enumVals;
  std::string defaultVal;
  bool hasDefault = false;
  std::string refModel;
  OnDelete refOn = OnDelete::Restrict;
  Model* ref = nullptr;
  std::string refSQL;
  std::string restrictSQL;
  DecKind dk = DecKind::Other;

  void* in(void* rec) const { return member->access(rec); }
  const void* in(const void* rec) const { return member->access(const_cast<void*>(rec)); }
};

struct CompiledEvent {
  std::string name;
  int version = 1;
  const RecordInfo* payload = nullptr;
};

struct EsInfo {
  std::vector<int> aggIdx;
  std::vector<CompiledEvent> decls;
  std::unordered_map<std::type_index, std::size_t> byType;  // payload type -> index in decls
  std::map<std::string, std::size_t> byName;                // event name -> index in decls
  std::string prefix;
  std::string sqlTopAndSeq;
  std::string sqlGeoSeq;
  std::string sqlInsert;
  // One append of one event: reads the aggregate's top and its geo's highest seq and inserts,
  // all in one statement; see esAppendSQL.
  std::string sqlAppend;
};

struct SqlC {
  std::string selectList;
  std::string insert;
  std::string getByPK;
  std::string update;
  std::string upsert;
  std::string deleteByPK;
};

struct ReferencedBy {
  Model* model;
  const Field* field;
};

struct Model {
  const RecordInfo* declType = nullptr;
  std::string name;
  std::string table;
  ModelKind kind = ModelKind::CRUD;
  ModelOptions opts;
  std::vector<Field> fields;
  const Field* pk = nullptr;
  const Field* version = nullptr;
  std::optional<EsInfo> es;
  std::vector<ReferencedBy> referencedBy;
  SqlC sqlc;
  std::vector<const Field*> updateFields;

  const Field* fieldByName(std::string_view name) const;
  bool tenanted() const { return !opts.tenantFree; }
  std::string pkColumn() const;
};

struct Registry {
  std::unordered_map<std::type_index, Model*> models;
  std::map<std::string, Model*, std::less<>> byName;
  std::vector<Model*> ordered;
  std::vector<Error> errs;
  std::vector<std::unique_ptr<Model>> owned;

  template <class... A>
  void errf(fmt::format_string<A...> f, A&&... a) {
    errs.emplace_back("orm: " + fmt::format(f, std::forward<A>(a)...));
  }
  const Model* find(std::type_index t) const {
    auto it = models.find(t);
    return it == models.end() ? nullptr : it->second;
  }
};

// Registers a record type described by `info`.
void registerModel(Registry& reg, const RecordInfo& info, ModelKind kind,
                   const std::vector<ModelOption>& opts);

template <class T>
void registerModel(Registry& reg, ModelKind kind, std::vector<ModelOption> opts = {}) {
  static_assert(OrmRecord<T>, "a model must declare its members with ORM_FIELDS");
  registerModel(reg, T::ormRecord(), kind, opts);
}

// Parses one member's tag; the error is the bare text (without model and member).
Result<Field> parseField(std::string_view tag, std::string_view memberName, const TypeOps& type,
                         std::vector<int> index);
// Compiles the event declarations of an event-sourced model; the error is the bare text.
Status compileES(Model& m, const RecordInfo& info, const std::vector<EventDecl>& decls);
DecKind decKindOf(const Field& f);
std::string snakeCase(std::string_view name);

// "%q" over identifiers, joined by ", ".
// A boolean or number default as the database's literal (booleans 1 or 0); nothing when the
// type is none of these or text does not parse as one.
std::optional<std::string> numberLiteral(std::string_view text, const TypeOps& type);

std::string quoteIdent(std::string_view name);
std::string quoteAll(const std::vector<std::string>& names);
std::string insertSQL(std::string_view table, const std::vector<std::string>& columns);
inline std::string esEventsTable(const Model& m) { return m.table + "_events"; }
// The statement that appends n events to one aggregate when its stored top is at most the
// expected version: arguments aggregate ID, the geo of a new aggregate, the expected version,
// then per event aggregate ID, aggregate_seq, event ID, occurred_at, type ID, data and (tenanted)
// the tenant ID. It returns (seq, geo) of every inserted event; no row means a version conflict.
std::string esAppendSQL(const Model& m, std::size_t n);

}  // namespace orm
