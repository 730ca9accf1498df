/*
 * Moves single field values between a record in memory and its database column. encodeField and
 * decodeField find the member through the Field, branch on its DecKind and handle JSON,
 * encryption, NULL and empty values themselves; other kinds go to the type's TypeOps. The detail
 * functions below turn one database value into one C++ type, and parseDefault reads a default
 * written as text. Failures come back as a Status or Result, with exceptions from JSON encoding
 * and number parsing caught here.
 */
#include "orm/model/codec.h"

#include "orm/base/text.h"

namespace orm {

namespace detail {

// Accepts a boolean as 1 or 0 but refuses a double, even a whole one. As in the functions that
// follow, NULL counts as a wrong type, because decodeField deals with it before it calls
// ops.decode, and out stays untouched on failure.
Status decodeIntValue(const Value& v, std::string_view column, int64_t& out) {
  if (auto* i = std::get_if<int64_t>(&v))
    out = *i;
  else if (auto* b = std::get_if<bool>(&v))
    out = *b ? 1 : 0;
  else
    return failf("orm: Spalte {}: {} statt Integer", column, typeName(v));
  return {};
}

// An integer is accepted too, so a stored 3 reads as 3.0. Beyond 2^53 the conversion can round.
Status decodeFloatValue(const Value& v, std::string_view column, double& out) {
  if (auto* i = std::get_if<int64_t>(&v))
    out = static_cast<double>(*i);
  else if (auto* d = std::get_if<double>(&v))
    out = *d;
  else
    return failf("orm: Spalte {}: {} statt Float", column, typeName(v));
  return {};
}

// Text may also arrive as bytes, which are taken over as they are.
Status decodeTextValue(const Value& v, std::string_view column, std::string& out) {
  if (auto* s = std::get_if<std::string>(&v))
    out = *s;
  else if (auto* b = std::get_if<Bytes>(&v))
    out = toString(*b);
  else
    return failf("orm: Spalte {}: {} statt String", column, typeName(v));
  return {};
}

// An integer other than 0 counts as true, so 2 reads as true; text such as "1" is refused.
Status decodeBoolValue(const Value& v, std::string_view column, bool& out) {
  if (auto* i = std::get_if<int64_t>(&v))
    out = *i != 0;
  else if (auto* b = std::get_if<bool>(&v))
    out = *b;
  else
    return failf("orm: Spalte {}: {} statt Bool", column, typeName(v));
  return {};
}

// Times are read from text alone, given as a string or as bytes; an integer is refused and not
// taken as a Unix time.
Status decodeTimeValue(const Value& v, std::string_view column, Time& out) {
  Result<Time> t;
  if (auto* s = std::get_if<std::string>(&v))
    t = parseTime(*s);
  else if (auto* b = std::get_if<Bytes>(&v))
    t = parseTime(toString(*b));
  else
    return failf("orm: Zeit-Spalte {}: unerwarteter Typ {}", column, typeName(v));
  // out is assigned only after parsing has succeeded, so a bad text leaves the old time in place.
  if (!t) return fail(t.error());
  out = *t;
  return {};
}

Status decodeBytesValue(const Value& v, std::string_view column, Bytes& out) {
  auto* b = std::get_if<Bytes>(&v);
  if (!b) return failf("orm: Spalte {}: {} statt BLOB", column, typeName(v));
  out = *b;
  return {};
}

// Writes through the one pointer that belongs to kind, which must not be null; the others are not
// touched. After an error the target can already be changed: for "12x" *i holds 12 although the
// call fails.
Status parseDefault(std::string_view text, std::string_view type, DecKind kind, int64_t* i,
                    uint64_t* u, double* f, bool* b, Time* t, ID* id) {
  std::string s(text);
  auto bad = [&] { return failf("orm: default {} passt nicht zu {}", quote(text), type); };
  try {
    size_t used = 0;
    switch (kind) {
      case DecKind::Int:
        *i = std::stoll(s, &used);
        break;
      case DecKind::Uint:
        // std::stoull accepts a minus sign and wraps, so "-1" would become 18446744073709551615.
        if (!s.empty() && s[0] == '-') return bad();
        *u = std::stoull(s, &used);
        break;
      case DecKind::Float:
        *f = std::stod(s, &used);
        break;
      // Bool, Time and ID return from within the switch, since they leave used at 0 and the length
      // check below would reject them.
      case DecKind::Bool:
        if (s == "true" || s == "1")
          *b = true;
        else if (s == "false" || s == "0")
          *b = false;
        else
          return bad();
        return {};
      case DecKind::Time: {
        auto p = parseTime(s);
        if (!p) return fail(p.error());
        *t = *p;
        return {};
      }
      case DecKind::ID: {
        auto p = ParseID(s);
        if (!p) return fail(p.error());
        *id = *p;
        return {};
      }
      // The remaining kinds, text and bytes among them, cannot take a default through this
      // function.
      default:
        return bad();
    }
    // The std::sto functions stop at the first character that does not fit. For "12x" used is 2
    // while the size is 3, so the text is refused.
    if (used != s.size()) return bad();
  } catch (const std::exception&) {
    // Reached for text without a number, the empty text included, and for a number out of range.
    return bad();
  }
  return {};
}

}  // namespace detail

namespace {
// False for NULL, numbers and booleans, so those go on to the type checks of the caller.
bool emptyTextOrBytes(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return s->empty();
  if (auto* b = std::get_if<Bytes>(&v)) return b->empty();
  return false;
}
}  // namespace

Result<Value> encodeField(const KeyProvider* keys, const Field& f, const void* rec) {
  const void* m = f.in(rec);
  const TypeOps& ops = *f.declType;
  switch (f.dk) {
    case DecKind::Json: {
      try {
        JsonTimesStored stored;
        // Built in place: a temporary Value here makes g++ 12 warn falsely (free-nonheap-object).
        return Result<Value>(std::in_place, std::in_place_type<std::string>,
                             jsonDump(ops.toJson(m)));
      } catch (const JsonTimeRange&) {
        // Thrown by toJson for a time without a storable text. It has its own handler so that the
        // result wraps ErrTimeRange and callers can test for it.
        return fail(wrapf(ErrTimeRange, "orm: {} als JSON: {}", f.name, ErrTimeRange.text()));
      } catch (const std::exception& e) {
        Error cause(e.what());
        return fail(wrapf(cause, "orm: {} als JSON: {}", f.name, cause.text()));
      }
    }
    case DecKind::Encrypted: {
      auto plain = ops.plaintext(m);
      // Comes before the key check, so an absent value can be written without a key provider.
      if (!plain) return Value(Null{});
      if (!keys) return failf("orm: {}: kein Schlüssel für verschlüsselte Felder", f.name);
      auto env = encryptValue(*keys, *plain);
      if (!env) return fail(env.error());
      return Value(toBytes(*env));
    }
    case DecKind::Other:
      return failf("orm: Spalte {}: nicht unterstützter Typ {}", f.column, ops.typeText);
    case DecKind::Time:
      // Any other year gives a stored text that no longer parses: the row would be unreadable.
      if (const Time* t = ops.timeOf(m); t && !t->isZero() && !t->storable())
        return fail(wrapf(ErrTimeRange, "{} (Spalte {})", ErrTimeRange.text(), f.column));
      return ops.encode(m);
    default:
      return ops.encode(m);
  }
}

Status decodeField(const KeyProvider* keys, const Field& f, void* rec, const Value& v) {
  void* m = f.in(rec);
  const TypeOps& ops = *f.declType;
  if (f.dk == DecKind::Json) {
    // SQL NULL and empty text both mean no value here and skip the parser, which would need a
    // document.
    if (isNull(v) || emptyTextOrBytes(v)) {
      ops.setZero(m);
      return {};
    }
    std::string_view text;
    // Owns the text when the column arrives as bytes. It is declared outside the branch because
    // text points into it until jsonParse is done.
    std::string holder;
    if (auto* s = std::get_if<std::string>(&v)) {
      text = *s;
    } else if (auto* b = std::get_if<Bytes>(&v)) {
      holder = toString(*b);
      text = holder;
    } else {
      return failf("orm: JSON-Spalte {}: unerwarteter Typ {}", f.column, typeName(v));
    }
    auto j = jsonParse(text);
    if (!j) return fail(j.error());
    // fromJson leaves a member alone when its key is missing or null, and adds to an existing map.
    // Without the reset, reading {} into a used record would keep its old values. Unparsable text
    // returns earlier and leaves the field as it was.
    ops.setZero(m);
    return ops.fromJson(m, *j);
  }
  // Handles NULL for the remaining kinds, so ops.decode is not given one.
  if (isNull(v)) {
    ops.setZero(m);
    return {};
  }
  switch (f.dk) {
    case DecKind::Encrypted: {
      auto* b = std::get_if<Bytes>(&v);
      if (!b) return failf("orm: encrypted-Spalte {}: {} statt BLOB", f.column, typeName(v));
      // Columns added to existing tables hold an empty byte string: no value yet.
      if (b->empty()) {
        ops.setZero(m);
        return {};
      }
      // Checked after NULL and the empty value, so rows without a secret can be read without a
      // key.
      if (!keys) return failf("orm: {}: kein Schlüssel für verschlüsselte Felder", f.name);
      auto plain = decryptValue(
          *keys, std::string_view(reinterpret_cast<const char*>(b->data()), b->size()));
      if (!plain)
        return fail(wrapf(plain.error(), "orm: Spalte {}: {}", f.column, plain.error().text()));
      ops.setPlaintext(m, std::move(*plain));
      return {};
    }
    case DecKind::ID:
    case DecKind::Time:
      // Columns added to existing tables hold '' for rows written before: no value yet.
      if (emptyTextOrBytes(v)) {
        ops.setZero(m);
        return {};
      }
      return ops.decode(m, v, f.column);
    case DecKind::Bytes:
      if (auto* b = std::get_if<Bytes>(&v); b && b->empty()) {
        ops.setZero(m);  // an empty list reads as absent
        return {};
      }
      return ops.decode(m, v, f.column);
    case DecKind::Other:
      return failf("orm: Spalte {}: nicht unterstützter Zieltyp {}", f.column, ops.typeText);
    default:
      return ops.decode(m, v, f.column);
  }
}

}  // namespace orm
