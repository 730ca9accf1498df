/*
 * Moves data between Values and libpq's C interface. Params::set fills one slot of the parallel
 * arrays that describe a statement's parameters, and readValue turns one text result field back
 * into a Value, chosen by the column's type OID. resultError collects the fields of a failed
 * result into an Error that carries a DbErrorInfo. The arrays point into the Args for strings and
 * bytes, so the Args must outlive the Params.
 */
#include "orm/sql/postgres_wire.h"

#include <charconv>

#include "orm/base/hex.h"

namespace orm::pg {

namespace {

DbErrorKind classify(std::string_view sqlstate) {
  if (sqlstate == "23505") return DbErrorKind::Unique;
  if (sqlstate == "23503") return DbErrorKind::ForeignKey;
  if (sqlstate == "23502") return DbErrorKind::NotNull;
  if (sqlstate == "23514") return DbErrorKind::Check;
  return DbErrorKind::Other;
}

}  // namespace

// Relies on Params::of having set slot i to zeros and a null pointer: NULL needs nothing more, and
// type 0 lets the server infer the type.
Status Params::set(std::size_t i, const Value& v) {
  std::string& text = texts_[i];
  if (std::holds_alternative<Null>(v)) return {};
  if (auto* b = std::get_if<Bytes>(&v)) {
    types_[i] = kOidBytea;
    formats_[i] = 1;
    lengths_[i] = static_cast<int>(b->size());
    values_[i] = reinterpret_cast<const char*>(b->data());
    // An empty vector's data() may be null, which libpq would send as SQL NULL; this keeps empty
    // bytes an empty value.
    if (!values_[i]) values_[i] = "";
    return {};
  }
  if (auto* s = std::get_if<std::string>(&v)) {
    if (s->find('\0') != std::string::npos)
      return failf("orm: Text-Parameter ${} enthält ein NUL-Byte", i + 1);
    values_[i] = s->c_str();
    return {};
  }
  if (auto* n = std::get_if<int64_t>(&v))
    text = fmt::format("{}", *n);
  else if (auto* d = std::get_if<double>(&v))
    text = fmt::format("{}", *d);
  // "1"/"0" reads as a boolean and as an integer (booleans live in integer columns).
  else if (auto* f = std::get_if<bool>(&v))
    text = *f ? "1" : "0";
  // Stays valid when the Params is moved, since texts_ hands over its buffer and the string
  // objects keep their addresses.
  values_[i] = text.c_str();
  return {};
}

std::string trimmed(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// "ERROR: <message> (SQLSTATE <code>)", with SQLSTATE and constraint attached.
Error resultError(const PGresult* r) {
  auto field = [&](int code) {
    const char* v = PQresultErrorField(r, code);
    return std::string(v ? v : "");
  };
  DbErrorInfo info;
  info.sqlstate = field(PG_DIAG_SQLSTATE);
  info.constraint = field(PG_DIAG_CONSTRAINT_NAME);
  info.kind = classify(info.sqlstate);
  std::string primary = field(PG_DIAG_MESSAGE_PRIMARY);
  std::string severity = field(PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity.empty()) severity = field(PG_DIAG_SEVERITY);
  // Errors raised by libpq itself, such as a lost connection, have no primary message, so its full
  // text is used.
  std::string text = primary.empty()
                         ? trimmed(PQresultErrorMessage(r))
                         : fmt::format("{}: {} (SQLSTATE {})", severity, primary, info.sqlstate);
  return Error::withDetail(std::move(text), std::move(info));
}

Bytes decodeBytea(const char* v, std::size_t len) {
  // Hex format: \x4869 has length 6, so 2 bytes are reserved and 0x48, 0x69 come out.
  if (len >= 2 && v[0] == '\\' && v[1] == 'x') {
    Bytes out;
    out.reserve((len - 2) / 2);
    for (std::size_t i = 2; i + 1 < len; i += 2)
      out.push_back(static_cast<std::uint8_t>(hexValue(v[i]) << 4 | hexValue(v[i + 1])));
    return out;
  }
  std::size_t n = 0;  // the older escape format
  unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(v), &n);
  Bytes out(raw, raw + n);
  PQfreemem(raw);
  return out;
}

void readValue(const PGresult* r, int row, int col, Oid oid, Value& out) {
  // Must come first: PQgetvalue gives an empty string for NULL, not a null pointer.
  if (PQgetisnull(r, row, col)) {
    out = Null{};
    return;
  }
  const char* v = PQgetvalue(r, row, col);
  const auto len = static_cast<std::size_t>(PQgetlength(r, row, col));
  switch (oid) {
    case kOidInt8:
    case kOidInt4:
    case kOidInt2:
    case kOidOid: {
      int64_t n = 0;
      std::from_chars(v, v + len, n);
      out = n;
      return;
    }
    case kOidBool:
      out = len > 0 && v[0] == 't';
      return;
    case kOidFloat4:
    case kOidFloat8: {
      double d = 0;
      std::from_chars(v, v + len, d);
      out = d;
      return;
    }
    case kOidBytea:
      out = decodeBytea(v, len);
      return;
    default:
      if (auto* s = std::get_if<std::string>(&out))
        s->assign(v, len);
      else
        out = std::string(v, len);
  }
}

}  // namespace orm::pg
