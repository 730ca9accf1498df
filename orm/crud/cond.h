#pragma once
// Query conditions. The comparison operators are a closed set: no text from outside reaches the
// SQL except as a bound argument.

#include <string>
#include <vector>

#include "orm/model/codec.h"
#include "orm/model/registry.h"

namespace orm {

enum class Dir : int { Asc = 0, Desc = 1 };

enum class Cmp { Eq, Ne, Lt, Lte, Gt, Gte };

class Cond {
 public:
  // Renders the condition over model m; appends its arguments.
  Result<std::string> sql(const Model& m, Args& args) const;

 private:
  friend Cond And(std::vector<Cond>);
  friend Cond Or(std::vector<Cond>);
  friend Cond Not(Cond);
  friend Cond cmpCond(std::string, Cmp, Value, bool);
  friend Cond inCond(std::string, std::vector<Value>, bool);
  friend Cond Like(std::string, std::string);
  friend Cond IsNull(std::string);
  friend Cond NotNull(std::string);

  enum class Kind { None, And, Or, Not, Cmp, In, Like, Null, NotNull };

  Kind kind_ = Kind::None;
  std::string field_;
  Cmp cmp_ = Cmp::Eq;
  Value value_;
  std::vector<Value> values_;
  std::vector<Cond> children_;
  bool badTime_ = false;  // a time value outside the years 0001-9999
};

Cond And(std::vector<Cond> children);
Cond Or(std::vector<Cond> children);
Cond Not(Cond child);
// badTime: a value was a time outside the years 0001-9999; rendering the condition refuses it.
Cond cmpCond(std::string field, Cmp op, Value v, bool badTime = false);
Cond inCond(std::string field, std::vector<Value> values, bool badTime = false);
Cond Like(std::string field, std::string pattern);
Cond IsNull(std::string field);
Cond NotNull(std::string field);

template <class T>
Cond Eq(std::string field, const T& v) {
  return cmpCond(std::move(field), Cmp::Eq, encodeQueryValue(nullptr, v), badQueryValue(v));
}
template <class T>
Cond Ne(std::string field, const T& v) {
  return cmpCond(std::move(field), Cmp::Ne, encodeQueryValue(nullptr, v), badQueryValue(v));
}
template <class T>
Cond Lt(std::string field, const T& v) {
  return cmpCond(std::move(field), Cmp::Lt, encodeQueryValue(nullptr, v), badQueryValue(v));
}
template <class T>
Cond Lte(std::string field, const T& v) {
  return cmpCond(std::move(field), Cmp::Lte, encodeQueryValue(nullptr, v), badQueryValue(v));
}
template <class T>
Cond Gt(std::string field, const T& v) {
  return cmpCond(std::move(field), Cmp::Gt, encodeQueryValue(nullptr, v), badQueryValue(v));
}
template <class T>
Cond Gte(std::string field, const T& v) {
  return cmpCond(std::move(field), Cmp::Gte, encodeQueryValue(nullptr, v), badQueryValue(v));
}
template <class T>
Cond In(std::string field, const std::vector<T>& vs) {
  std::vector<Value> enc;
  enc.reserve(vs.size());
  bool bad = false;
  for (const auto& v : vs) {
    enc.push_back(encodeQueryValue(nullptr, v));
    bad = bad || badQueryValue(v);
  }
  return inCond(std::move(field), std::move(enc), bad);
}

// One column change of UpdateSet.
struct Assignment {
  std::string field;
  Value value;
  bool badTime = false;  // a time outside the years 0001-9999, refused by UpdateSet
};
template <class T>
Assignment Set(std::string field, const T& v) {
  return Assignment{std::move(field), encodeQueryValue(nullptr, v), badQueryValue(v)};
}

// The column of a field usable in conditions and ordering.
Result<std::string> queryColumn(const Model& m, std::string_view field);

}  // namespace orm
