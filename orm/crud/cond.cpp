#include "orm/crud/cond.h"

#include "orm/base/text.h"

namespace orm {

Cond And(std::vector<Cond> children) {
  Cond c;
  c.op_ = "and";
  c.children_ = std::move(children);
  return c;
}
Cond Or(std::vector<Cond> children) {
  Cond c;
  c.op_ = "or";
  c.children_ = std::move(children);
  return c;
}
Cond Not(Cond child) {
  Cond c;
  c.op_ = "not";
  c.children_.push_back(std::move(child));
  return c;
}
Cond cmpCond(std::string field, const char* op, Value v) {
  Cond c;
  c.op_ = "cmp";
  c.field_ = std::move(field);
  c.cmp_ = op;
  c.value_ = std::move(v);
  return c;
}
Cond inCond(std::string field, std::vector<Value> values) {
  Cond c;
  c.op_ = "in";
  c.field_ = std::move(field);
  c.values_ = std::move(values);
  return c;
}
Cond Like(std::string field, std::string pattern) {
  Cond c;
  c.op_ = "like";
  c.field_ = std::move(field);
  c.value_ = std::move(pattern);
  return c;
}
Cond IsNull(std::string field) {
  Cond c;
  c.op_ = "null";
  c.field_ = std::move(field);
  return c;
}
Cond NotNull(std::string field) {
  Cond c;
  c.op_ = "notnull";
  c.field_ = std::move(field);
  return c;
}

Result<std::string> queryColumn(const Model& m, std::string_view name) {
  const Field* f = m.fieldByName(name);
  if (!f) return failf("orm: {}: unbekanntes Feld {} in Query", m.name, quote(name));
  if (f->encrypted)
    return failf("orm: {}.{} ist encrypted — nicht filter-/sortierbar (Ciphertext)", m.name, name);
  return f->column;
}

Result<std::string> Cond::sql(const Model& m, Args& args) const {
  if (op_ == "and" || op_ == "or") {
    if (children_.empty()) return std::string("1 = 1");
    std::string out = "(";
    for (size_t i = 0; i < children_.size(); ++i) {
      auto s = children_[i].sql(m, args);
      if (!s) return s;
      if (i) out += op_ == "and" ? " AND " : " OR ";
      out += *s;
    }
    return out + ")";
  }
  if (op_ == "not") {
    // The constructor always gives one child.
    auto s = children_.front().sql(m, args);
    if (!s) return s;
    return "NOT (" + *s + ")";
  }
  if (op_ == "cmp" || op_ == "in" || op_ == "like" || op_ == "null" || op_ == "notnull") {
    auto col = queryColumn(m, field_);
    if (!col) return col;
    std::string q = quoteIdent(*col);
    if (op_ == "cmp") {
      args.push_back(value_);
      return fmt::format("{} {} ?", q, cmp_);
    }
    if (op_ == "in") {
      if (values_.empty()) return std::string("1 = 0");
      std::string marks;
      for (size_t i = 0; i < values_.size(); ++i) marks += i ? ", ?" : "?";
      args.insert(args.end(), values_.begin(), values_.end());
      return fmt::format("{} IN ({})", q, marks);
    }
    if (op_ == "like") {
      args.push_back(value_);
      return q + " LIKE ?";
    }
    return q + (op_ == "null" ? " IS NULL" : " IS NOT NULL");
  }
  return failf("orm: unbekannter Bedingungstyp {}", quote(op_));
}

}  // namespace orm
