#pragma once
// Records without reflection: a record declares its persisted members once with ORM_FIELDS,
// each with its exact name and tag text. Templates derive a type-erased field table from that,
// so the registry, repositories and event store handle any record without knowing its type.
//
//   struct Nonce {
//     orm::ID ID;
//     std::string Value;
//     ORM_FIELDS(Nonce, ORM_F(ID, "pk"), ORM_F(Value, "required"))
//   };

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "orm/base/db_value.h"
#include "orm/base/error.h"
#include "orm/base/id.h"
#include "orm/base/time.h"
#include "orm/base/typename.h"
#include "orm/model/aggregate_base.h"
#include "orm/model/json.h"

namespace orm {

// How the codec treats a field.
enum class DecKind : int {
  Other = 0,
  Json = 1,
  Encrypted = 2,
  ID = 3,
  Time = 4,
  Text = 5,
  Bool = 6,
  Int = 7,
  Uint = 8,
  Float = 9,
  Bytes = 10,
};

// Operations on a member of one declared type, reached through a void pointer to the member.
struct TypeOps {
  std::string typeText;  // fixed text form, for checksums and messages
  DecKind baseKind;      // kind of the type itself (through one optional), flags not applied
  bool nullable;         // std::optional<...>
  bool versionable;      // int32_t or int64_t exactly
  bool exactTime;        // Time exactly (not optional)
  bool idLike;           // ID or optional ID
  bool textLike;         // string or optional string
  bool bytesLike;        // string, Bytes or their optional forms

  bool (*isZero)(const void* m);
  void (*setZero)(void* m);
  // Kinds ID..Bytes: the database value (pointer handling included). Other: not callable.
  Value (*encode)(const void* m);
  // Kinds ID..Bytes: stores a non-NULL database value (allocating an optional first).
  Status (*decode)(void* m, const Value& v, std::string_view column);
  ojson (*toJson)(const void* m);
  Status (*fromJson)(void* m, const json& j);
  // Encrypted fields: the plaintext (absent for an absent optional) and its inverse.
  std::optional<std::string> (*plaintext)(const void* m);
  void (*setPlaintext)(void* m, std::string&& plain);
  // Fills the member from a tag default text.
  Status (*setFromText)(void* m, std::string_view text);
  // The text of a string member (through optional; empty when absent), else nullptr.
  std::optional<std::string_view> (*textOf)(const void* m);
  // Sets a Time member (autocreate/autoupdate); nullptr for other types.
  void (*setTime)(void* m, const Time& t);
  // Reads an ID member (through optional), for references; nullptr for other types.
  ID (*idOf)(const void* m);
  // A Time member (through optional; nullptr when absent); nullptr for other types.
  const Time* (*timeOf)(const void* m);
  // Reads and writes an integer member, for version fields; nullptr for other types.
  int64_t (*intOf)(const void* m);
  void (*setInt)(void* m, int64_t v);
};

// One declared member of a record.
struct MemberDesc {
  std::string name;
  std::string tag;
  std::string jsonName;  // key in JSON; empty: the member name; "-": left out of JSON
  const TypeOps* ops;
  void* (*access)(void* rec);  // the member inside a record
};

// Everything the library knows of a record type.
struct RecordInfo {
  std::string name;       // bare type name, e.g. "OutboundMail"
  std::string qualified;  // qualified type text
  bool isStruct = true;
  std::type_index type = typeid(void);
  std::vector<MemberDesc> members;
  bool embedsAggregate = false;  // derives from orm::Aggregate
  bool hasApply = false;         // offers Status Apply(const Event&)
  std::size_t size = 0;
  void* (*create)() = nullptr;  // a new zero record
  void (*destroy)(void*) = nullptr;
  Aggregate* (*aggregateOf)(void*) = nullptr;
  Status (*apply)(void*, const Event&) = nullptr;
  // A record's own snapshot state, when it offers SnapshotMarshal / SnapshotUnmarshal.
  Result<std::string> (*snapshotMarshal)(const void*) = nullptr;
  Status (*snapshotUnmarshal)(void*, std::string_view) = nullptr;
};

inline void* memberPtr(void* rec, const MemberDesc& m) { return m.access(rec); }
inline const void* memberPtr(const void* rec, const MemberDesc& m) {
  return m.access(const_cast<void*>(rec));
}

namespace detail {

template <class T>
struct Unopt {
  using type = T;
  static constexpr bool optional = false;
};
template <class T>
struct Unopt<std::optional<T>> {
  using type = T;
  static constexpr bool optional = true;
};

template <class U>
constexpr DecKind baseKindOf() {
  if constexpr (std::is_same_v<U, ID>)
    return DecKind::ID;
  else if constexpr (std::is_same_v<U, Time>)
    return DecKind::Time;
  else if constexpr (std::is_same_v<U, std::string>)
    return DecKind::Text;
  else if constexpr (std::is_same_v<U, bool>)
    return DecKind::Bool;
  else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>)
    return DecKind::Int;
  else if constexpr (std::is_integral_v<U> && std::is_unsigned_v<U>)
    return DecKind::Uint;
  else if constexpr (std::is_floating_point_v<U>)
    return DecKind::Float;
  else if constexpr (std::is_same_v<U, Bytes>)
    return DecKind::Bytes;
  else
    return DecKind::Other;
}

template <class U>
bool isZeroValue(const U& v) {
  if constexpr (std::is_same_v<U, ID>)
    return v.IsZero();
  else if constexpr (std::is_same_v<U, Time>)
    return v.isZero();
  else if constexpr (requires { v.empty(); })
    return v.empty();
  else if constexpr (requires { v == U{}; })
    return v == U{};
  else
    return false;  // records: never zero
}

template <class U>
Value encodeScalar(const U& v) {
  if constexpr (std::is_same_v<U, ID>)
    return v.Value();
  else if constexpr (std::is_same_v<U, Time>) {
    if (v.isZero()) return Null{};
    return v.storedText();
  } else if constexpr (std::is_same_v<U, std::string>)
    return v;
  else if constexpr (std::is_same_v<U, bool>)
    return int64_t{v ? 1 : 0};
  else if constexpr (std::is_integral_v<U>)
    return static_cast<int64_t>(v);
  else if constexpr (std::is_floating_point_v<U>)
    return static_cast<double>(v);
  else if constexpr (std::is_same_v<U, Bytes>)
    return v;
  else
    return Null{};
}

Status decodeIntValue(const Value& v, std::string_view column, int64_t& out);
Status decodeFloatValue(const Value& v, std::string_view column, double& out);
Status decodeTextValue(const Value& v, std::string_view column, std::string& out);
Status decodeBoolValue(const Value& v, std::string_view column, bool& out);
Status decodeTimeValue(const Value& v, std::string_view column, Time& out);
Status decodeBytesValue(const Value& v, std::string_view column, Bytes& out);
Status parseDefault(std::string_view text, std::string_view typeText, DecKind kind, int64_t* i,
                    uint64_t* u, double* f, bool* b, Time* t, ID* id);

template <class U>
Status decodeScalar(U& out, const Value& v, std::string_view column) {
  if constexpr (std::is_same_v<U, ID>) {
    return out.Scan(v);
  } else if constexpr (std::is_same_v<U, Time>) {
    return decodeTimeValue(v, column, out);
  } else if constexpr (std::is_same_v<U, std::string>) {
    return decodeTextValue(v, column, out);
  } else if constexpr (std::is_same_v<U, bool>) {
    return decodeBoolValue(v, column, out);
  } else if constexpr (std::is_integral_v<U>) {
    int64_t n;
    if (auto st = decodeIntValue(v, column, n); !st) return st;
    out = static_cast<U>(n);  // unsigned: the 64 bits taken as unsigned
    return {};
  } else if constexpr (std::is_floating_point_v<U>) {
    double d;
    if (auto st = decodeFloatValue(v, column, d); !st) return st;
    out = static_cast<U>(d);
    return {};
  } else if constexpr (std::is_same_v<U, Bytes>) {
    return decodeBytesValue(v, column, out);
  } else {
    return failf("orm: Spalte {}: nicht unterstützter Zieltyp {}", column, typeText<U>());
  }
}

template <class T>
const TypeOps& typeOps() {
  using U = typename Unopt<T>::type;
  constexpr bool opt = Unopt<T>::optional;
  static const TypeOps ops = [] {
    TypeOps o{};
    // An optional list or map is a list that may be nil (stored as JSON null), not a nullable
    // column.
    constexpr bool nilList = opt && (IsVector<U>::value || IsMap<U>::value);
    o.typeText = nilList ? typeText<U>() : typeText<T>();
    o.baseKind = baseKindOf<U>();
    o.nullable = opt && !nilList;
    o.versionable = std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>;
    o.exactTime = std::is_same_v<T, Time>;
    o.idLike = std::is_same_v<U, ID>;
    o.textLike = std::is_same_v<U, std::string>;
    o.bytesLike = std::is_same_v<U, std::string> || std::is_same_v<U, Bytes>;
    o.isZero = [](const void* m) {
      const T& v = *static_cast<const T*>(m);
      if constexpr (opt)
        return !v.has_value();
      else
        return isZeroValue(v);
    };
    o.setZero = [](void* m) { *static_cast<T*>(m) = T{}; };
    o.encode = [](const void* m) -> Value {
      const T& v = *static_cast<const T*>(m);
      if constexpr (opt) {
        if (!v) return Null{};
        return encodeScalar<U>(*v);
      } else {
        return encodeScalar<U>(v);
      }
    };
    o.decode = [](void* m, const Value& v, std::string_view column) -> Status {
      T& t = *static_cast<T*>(m);
      if constexpr (opt) {
        U fresh{};
        if (auto st = decodeScalar<U>(fresh, v, column); !st) return st;
        t = std::move(fresh);
        return {};
      } else {
        return decodeScalar<U>(t, v, column);
      }
    };
    o.toJson = [](const void* m) { return orm::toJson(*static_cast<const T*>(m)); };
    o.fromJson = [](void* m, const json& j) { return orm::fromJson(j, *static_cast<T*>(m)); };
    if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, Bytes>) {
      o.plaintext = [](const void* m) -> std::optional<std::string> {
        const T& v = *static_cast<const T*>(m);
        if constexpr (opt) {
          if (!v) return std::nullopt;
          return std::string(v->begin(), v->end());
        } else {
          return std::string(v.begin(), v.end());
        }
      };
      o.setPlaintext = [](void* m, std::string&& p) {
        T& t = *static_cast<T*>(m);
        if constexpr (std::is_same_v<U, std::string>)
          t = std::move(p);
        else if (p.empty())
          t = T{};
        else
          t = U(p.begin(), p.end());
      };
    }
    if constexpr (std::is_same_v<U, std::string>) {
      o.textOf = [](const void* m) -> std::optional<std::string_view> {
        const T& v = *static_cast<const T*>(m);
        if constexpr (opt) {
          if (!v) return std::nullopt;
          return std::string_view(*v);
        } else {
          return std::string_view(v);
        }
      };
    }
    if constexpr (std::is_same_v<T, Time>)
      o.setTime = [](void* m, const Time& t) { *static_cast<Time*>(m) = t; };
    if constexpr (std::is_same_v<U, Time>) {
      o.timeOf = [](const void* m) -> const Time* {
        const T& v = *static_cast<const T*>(m);
        if constexpr (opt)
          return v ? &*v : nullptr;
        else
          return &v;
      };
    }
    if constexpr (std::is_same_v<U, ID>) {
      o.idOf = [](const void* m) -> ID {
        const T& v = *static_cast<const T*>(m);
        if constexpr (opt)
          return v ? *v : ID{};
        else
          return v;
      };
    }
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      o.intOf = [](const void* m) { return static_cast<int64_t>(*static_cast<const T*>(m)); };
      o.setInt = [](void* m, int64_t v) { *static_cast<T*>(m) = static_cast<T>(v); };
    }
    o.setFromText = [](void* m, std::string_view text) -> Status {
      T& t = *static_cast<T*>(m);
      if constexpr (std::is_same_v<U, std::string>) {
        t = std::string(text);
        return {};
      } else if constexpr (std::is_same_v<U, bool> || std::is_integral_v<U> ||
                           std::is_floating_point_v<U> || std::is_same_v<U, Time> ||
                           std::is_same_v<U, ID>) {
        int64_t i = 0;
        uint64_t u = 0;
        double f = 0;
        bool b = false;
        Time tm;
        ID id;
        if (auto st = parseDefault(text, typeText<T>(), baseKindOf<U>(), &i, &u, &f, &b, &tm, &id);
            !st)
          return st;
        if constexpr (std::is_same_v<U, bool>)
          t = b;
        else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>)
          t = static_cast<U>(i);
        else if constexpr (std::is_integral_v<U>)
          t = static_cast<U>(u);
        else if constexpr (std::is_floating_point_v<U>)
          t = static_cast<U>(f);
        else if constexpr (std::is_same_v<U, Time>)
          t = tm;
        else
          t = id;
        return {};
      } else {
        // Lists, maps and records take their default as JSON text.
        return orm::unmarshal(text, t);
      }
    };
    return o;
  }();
  return ops;
}

template <class M>
struct MemberTraits;
template <class C, class T>
struct MemberTraits<T C::*> {
  using Class = C;
  using Type = T;
};

// The class is a parameter of its own: a member pointer alone does not keep instantiations of
// records with equal names in different translation units apart.
template <class C, auto M>
MemberDesc makeMember(const char* name, const char* tag, const char* jsonName = "") {
  using T = typename MemberTraits<decltype(M)>::Type;
  return MemberDesc{name, tag, jsonName, &typeOps<T>(),
                    [](void* rec) -> void* { return &(static_cast<C*>(rec)->*M); }};
}

template <class T>
concept HasApply = requires(T& t, const Event& e) {
  { t.Apply(e) } -> std::same_as<Status>;
};

// "package.Type" from the C++ type: the innermost namespace and the type name.
std::string qualifiedTypeName(const std::type_info& t, const char* bare);

template <class T>
RecordInfo makeRecord(const char* name, std::vector<MemberDesc> members) {
  RecordInfo r;
  r.name = name;
  r.qualified = qualifiedTypeName(typeid(T), name);
  r.type = typeid(T);
  r.members = std::move(members);
  r.size = sizeof(T);
  r.create = []() -> void* { return new T{}; };
  r.destroy = [](void* p) { delete static_cast<T*>(p); };
  if constexpr (std::is_base_of_v<Aggregate, T>) {
    r.embedsAggregate = true;
    r.aggregateOf = [](void* p) -> Aggregate* { return static_cast<T*>(p); };
  }
  if constexpr (requires(const T& t) {
                  { t.SnapshotMarshal() } -> std::same_as<Result<std::string>>;
                })
    r.snapshotMarshal = [](const void* p) { return static_cast<const T*>(p)->SnapshotMarshal(); };
  if constexpr (requires(T & t, std::string_view s) {
                  { t.SnapshotUnmarshal(s) } -> std::same_as<Status>;
                })
    r.snapshotUnmarshal = [](void* p, std::string_view s) {
      return static_cast<T*>(p)->SnapshotUnmarshal(s);
    };
  if constexpr (HasApply<T>) {
    r.hasApply = true;
    r.apply = [](void* p, const Event& e) { return static_cast<T*>(p)->Apply(e); };
  }
  return r;
}

}  // namespace detail

#define ORM_F(member, tag) ::orm::detail::makeMember<OrmSelf, &OrmSelf::member>(#member, tag)
#define ORM_M(member) ORM_F(member, "")
// A member with its own JSON key ("-" leaves it out of JSON).
#define ORM_FJ(member, tag, jsonName) \
  ::orm::detail::makeMember<OrmSelf, &OrmSelf::member>(#member, tag, jsonName)
#define ORM_FIELDS(Type, ...)                                                                    \
  using OrmSelf = Type;                                                                          \
  static const ::orm::RecordInfo& ormRecord() {                                                  \
    static const ::orm::RecordInfo info = ::orm::detail::makeRecord<Type>(#Type, {__VA_ARGS__}); \
    return info;                                                                                 \
  }

}  // namespace orm
