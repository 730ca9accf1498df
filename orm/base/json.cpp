/*
 * Writes JSON text in the style of Go's encoder and parses it under limits on depth and number of
 * values. Output runs from jsonDump through the recursive write, which passes strings and object
 * keys to writeString and floats to writeFloat. Input runs through jsonParse, which refuses NUL,
 * repairs invalid UTF-8 and lets the library's parser drive a BoundedBuilder; the builder ends the
 * parse by returning false and keeps flags that tell jsonParse which limit was hit. jsonMember and
 * jsonTypeError serve code that reads the resulting tree.
 */
#include "orm/base/json.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <cmath>
#include <cstdlib>

#include "orm/base/hex.h"
#include "orm/base/text.h"

namespace orm {

std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    size_t start = i;
    // decodeRune moves i past what it read, so start and i frame the bytes to copy; a negative
    // result puts one U+FFFD in their place.
    int32_t r = decodeRune(s, i);
    if (r < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(s.substr(start, i - start));
  }
  return out;
}

namespace {

void writeString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          appendHexByte(out, c);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            appendHexByte(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      continue;
    }
    size_t start = i;
    int32_t r = decodeRune(s, i);
    // Invalid bytes become the six-character escape here, not the three raw bytes validUTF8
    // writes. U+2028 and U+2029 are legal in JSON but have counted as line ends in JavaScript
    // source, so they are escaped too.
    if (r < 0)
      out += "\\ufffd";
    else if (r == 0x2028)
      out += "\\u2028";
    else if (r == 0x2029)
      out += "\\u2029";
    else
      out.append(s.substr(start, i - start));
  }
  out.push_back('"');
}

// Go's float64 form: shortest digits, plain notation between 1e-6 and 1e21.
void writeFloat(std::string& out, double d) {
  // JSON has no notation for NaN or the infinities.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Gives the shortest digits that read back as the same double, but fmt changes to exponent form
  // at bounds of its own: 1e20 arrives as "1e+20". The rest of the function moves those bounds to
  // Go's.
  std::string s = fmt::format("{}", d);
  double a = std::fabs(d);
  auto e = s.find('e');
  if (e == std::string::npos) {
    out += s;
    return;
  }
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string mant = s.substr(0, e);
    // Going through an integer drops fmt's zero padding: "1e-07" is written as 1e-7.
    int exp = std::stoi(s.substr(e + 1));
    out += fmt::format("{}e{}{}", mant, exp < 0 ? '-' : '+', std::abs(exp));
    return;
  }
  // Expand the exponent form into plain digits.
  bool neg = s[0] == '-';
  std::string mant = s.substr(neg ? 1 : 0, e - (neg ? 1 : 0));
  int exp = std::stoi(s.substr(e + 1));
  std::string digits;
  // Number of digits before the decimal point; the mantissa has one, and the exponent shifts it.
  int point = 1;
  for (char c : mant) {
    if (c == '.') continue;
    digits.push_back(c);
  }
  point += exp;
  std::string plain;
  if (point <= 0) {
    // 1.5e-05 has the digits "15" and point -4, which gives "0." + "0000" + "15".
    plain = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // 1.5e+20 has the digits "15" and point 21, so 19 zeros follow.
    plain = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    plain = digits.substr(0, static_cast<size_t>(point)) + "." +
            digits.substr(static_cast<size_t>(point));
  }
  if (neg) out.push_back('-');
  out += plain;
}

// Calls itself once per nesting level, so stack use grows with the depth of the tree. Object
// members come out in the order j iterates them.
template <class J>
void write(std::string& out, const J& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += j.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += fmt::format("{}", j.template get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += fmt::format("{}", j.template get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      writeFloat(out, j.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      writeString(out, j.template get_ref<const std::string&>());
      break;
    // JSON has no binary type, so such a value is written as null.
    case nlohmann::json::value_t::binary:
      out += "null";
      break;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : j) {
        if (!first) out.push_back(',');
        first = false;
        write(out, e);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        writeString(out, it.key());
        out.push_back(':');
        write(out, it.value());
      }
      out.push_back('}');
      break;
    }
  }
}

// Compares rune by rune. The two positions advance separately because case variants can differ in
// length: the Kelvin sign U+212A takes three bytes and matches the one-byte 'k'.
bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, k = 0;
  while (i < a.size() && k < b.size()) {
    int32_t ra = decodeRune(a, i), rb = decodeRune(b, k);
    if (ra == rb) continue;
    if (ra < 0 || rb < 0) return false;
    if (utf8proc_tolower(ra) != utf8proc_tolower(rb)) return false;
  }
  // Both texts must be used up, or "ab" would match "abc".
  return i == a.size() && k == b.size();
}

}  // namespace

std::string jsonDump(const ojson& j) {
  std::string out;
  write(out, j);
  return out;
}

void jsonAppendString(std::string& out, std::string_view s) { writeString(out, s); }

namespace {

// The tree builder of the library with bounds on nesting and on the number of values: a value
// beyond them stops the parse before anything of it is made, in the same pass.
class BoundedBuilder {
 public:
  using Inner = nlohmann::detail::json_sax_dom_parser<json>;
  // The true passed to inner_ lets it throw on syntax errors; jsonParse catches those exceptions.
  BoundedBuilder(json& out, std::size_t maxDepth, std::size_t maxValues)
      : inner_(out, true), maxDepth_(maxDepth), maxValues_(maxValues) {}

  bool null() { return count() && inner_.null(); }
  bool boolean(bool v) { return count() && inner_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return count() && inner_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return count() && inner_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) {
    return count() && inner_.number_float(v, s);
  }
  bool string(json::string_t& v) { return count() && inner_.string(v); }
  bool binary(json::binary_t& v) { return count() && inner_.binary(v); }
  // count runs before enter, so a container that breaks both limits is reported as too many
  // values.
  bool start_object(std::size_t n) { return count() && enter() && inner_.start_object(n); }
  // Keys are not counted: {"a":1} makes two values, the object and the number.
  bool key(json::string_t& v) { return inner_.key(v); }
  // Leaving a container gives its level back, so siblings do not add up: [[],[]] reaches depth 2.
  bool end_object() {
    --depth_;
    return inner_.end_object();
  }
  bool start_array(std::size_t n) { return count() && enter() && inner_.start_array(n); }
  bool end_array() {
    --depth_;
    return inner_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t at, const std::string& token, const Exception& e) {
    return inner_.parse_error(at, token, e);
  }

  bool tooDeep() const { return tooDeep_; }
  bool tooMany() const { return tooMany_; }

 private:
  bool count() {
    // Tested before counting, so exactly maxValues_ values pass and the next one stops the parse.
    if (values_ == maxValues_) {
      tooMany_ = true;
      return false;
    }
    ++values_;
    return true;
  }
  bool enter() {
    // With a limit of 1, [1] passes and [[1]] is refused at the inner bracket.
    if (depth_ == maxDepth_) {
      tooDeep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }

  Inner inner_;
  std::size_t maxDepth_;
  std::size_t maxValues_;
  std::size_t depth_ = 0;
  std::size_t values_ = 0;
  bool tooDeep_ = false;
  bool tooMany_ = false;
};

}  // namespace

Result<json> jsonParse(std::string_view text, std::size_t maxDepth, std::size_t maxValues) {
  // The parser takes a NUL byte for the end of the input and would accept whatever follows it;
  // in JSON text it is never valid, inside strings or out.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return failf("json: syntax error at byte {}: invalid character NUL", nul + 1);
  // Valid text, the common case, is parsed where it lies: a copy of a large body would stay with
  // the allocator of the thread that made it.
  std::string repaired;
  if (!isValidUTF8(text)) {
    repaired = validUTF8(text);
    // text now views repaired, which therefore has to live until the parse is over.
    text = repaired;
  }
  json out;
  BoundedBuilder builder(out, maxDepth, maxValues);
  try {
    // A limit shows up as false with one of the flags set, whereas a syntax error throws and lands
    // in the catch below.
    if (!json::sax_parse(text.begin(), text.end(), &builder)) {
      if (builder.tooDeep()) return failf("json: nested deeper than {} levels", maxDepth);
      if (builder.tooMany()) return failf("json: more than {} values", maxValues);
    }
  } catch (const json::exception& e) {
    // Not only syntax errors: a number beyond a double's range (1e400) is an out_of_range.
    return failf("json: {}", e.what());
  }
  return out;
}

// The pointer refers into obj, so it is good only while obj lives and is not changed.
const json* jsonMember(const json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  // An exact name wins over one that differs in case; the linear scan runs only when there is
  // none, and takes the first match in iteration order.
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (equalFold(it.key(), name)) return &*it;
  return nullptr;
}

std::string_view jsonTypeName(const json& j) {
  switch (j.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    // The signed, unsigned and floating kinds share one name.
    default:
      return "number";
  }
}

Error jsonTypeError(const json& j, std::string_view goType) {
  std::string what(jsonTypeName(j));
  // Numbers are named along with their text, so 1.5 reads as "number 1.5"; other kinds show only
  // the type.
  if (j.is_number()) what = "number " + jsonDump(ojson(j));
  return Error(fmt::format("json: cannot unmarshal {} into Go value of type {}", what, goType));
}

}  // namespace orm
