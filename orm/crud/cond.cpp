/*
 * Builds condition trees and renders them as SQL text with "?" marks. The factory functions fill
 * in only the members their kind uses, and nothing is checked until sql() walks the tree with a
 * model at hand. Field names are resolved through queryColumn, which ordering shares, and values
 * go to the argument list in the order of their marks.
 */
#include "orm/crud/cond.h"

#include "orm/base/text.h"

namespace orm {

namespace {
std::string_view cmpText(Cmp op) {
  switch (op) {
    case Cmp::Eq:
      return "=";
    case Cmp::Ne:
      return "<>";
    case Cmp::Lt:
      return "<";
    case Cmp::Lte:
      return "<=";
    case Cmp::Gt:
      return ">";
    case Cmp::Gte:
      return ">=";
  }
  // Reached only by a value outside the enumerators, since the switch returns for all six.
  return "=";
}
}  // namespace

Cond And(std::vector<Cond> children) {
  Cond c;
  c.kind_ = Cond::Kind::And;
  c.children_ = std::move(children);
  return c;
}
Cond Or(std::vector<Cond> children) {
  Cond c;
  c.kind_ = Cond::Kind::Or;
  c.children_ = std::move(children);
  return c;
}
Cond Not(Cond child) {
  Cond c;
  c.kind_ = Cond::Kind::Not;
  c.children_.push_back(std::move(child));
  return c;
}
Cond cmpCond(std::string field, Cmp op, Value v, bool badTime) {
  Cond c;
  c.badTime_ = badTime;
  c.kind_ = Cond::Kind::Cmp;
  c.field_ = std::move(field);
  c.cmp_ = op;
  c.value_ = std::move(v);
  return c;
}
Cond inCond(std::string field, std::vector<Value> values, bool badTime) {
  Cond c;
  c.badTime_ = badTime;
  c.kind_ = Cond::Kind::In;
  c.field_ = std::move(field);
  c.values_ = std::move(values);
  return c;
}
Cond Like(std::string field, std::string pattern) {
  Cond c;
  c.kind_ = Cond::Kind::Like;
  c.field_ = std::move(field);
  c.value_ = std::move(pattern);
  return c;
}
Cond IsNull(std::string field) {
  Cond c;
  c.kind_ = Cond::Kind::Null;
  c.field_ = std::move(field);
  return c;
}
Cond NotNull(std::string field) {
  Cond c;
  c.kind_ = Cond::Kind::NotNull;
  c.field_ = std::move(field);
  return c;
}

// Maps a member name to its column. An encrypted field is refused because the database sees only
// ciphertext, which it cannot compare or sort by the plain value.
Result<std::string> queryColumn(const Model& m, std::string_view name) {
  const Field* f = m.fieldByName(name);
  if (!f) return failf("orm: {}: unbekanntes Feld {} in Query", m.name, quote(name));
  if (f->encrypted)
    return failf("orm: {}.{} ist encrypted — nicht filter-/sortierbar (Ciphertext)", m.name, name);
  return f->column;
}

// Text and arguments grow together from left to right, so the nth "?" belongs to the nth argument
// added. On failure args may already hold values of earlier terms, and the caller must discard it.
Result<std::string> Cond::sql(const Model& m, Args& args) const {
  if (kind_ == Kind::And || kind_ == Kind::Or) {
    // An empty group still has to yield a valid term; Or gives the same true term as And.
    if (children_.empty()) return std::string("1 = 1");
    std::string out = "(";
    for (size_t i = 0; i < children_.size(); ++i) {
      auto s = children_[i].sql(m, args);
      if (!s) return s;
      if (i) out += kind_ == Kind::And ? " AND " : " OR ";
      out += *s;
    }
    // The parentheses keep an OR group whole when the caller joins it to other terms with AND.
    return out + ")";
  }
  if (kind_ == Kind::Not) {
    // The constructor always gives one child.
    auto s = children_.front().sql(m, args);
    if (!s) return s;
    return "NOT (" + *s + ")";
  }
  if (kind_ != Kind::None) {
    auto col = queryColumn(m, field_);
    if (!col) return col;
    // Checked before any argument is added, and for In one bad element refuses the whole list.
    if (badTime_)
      return fail(wrapf(ErrTimeRange, "{} (Bedingung auf {})", ErrTimeRange.text(), field_));
    std::string q = quoteIdent(*col);
    if (kind_ == Kind::Cmp) {
      args.push_back(value_);
      return fmt::format("{} {} ?", q, cmpText(cmp_));
    }
    if (kind_ == Kind::In) {
      // An empty list matches no row. The column was resolved first, so a wrong field name fails
      // even here.
      if (values_.empty()) return std::string("1 = 0");
      std::string marks;
      for (size_t i = 0; i < values_.size(); ++i) marks += i ? ", ?" : "?";
      args.insert(args.end(), values_.begin(), values_.end());
      return fmt::format("{} IN ({})", q, marks);
    }
    if (kind_ == Kind::Like) {
      args.push_back(value_);
      return q + " LIKE ?";
    }
    return q + (kind_ == Kind::Null ? " IS NULL" : " IS NOT NULL");
  }
  return failf("orm: unbekannter Bedingungstyp {}", quote(""));
}

}  // namespace orm
