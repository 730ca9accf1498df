// Field hardening. The input is a list of fields, each name and value ended by a NUL byte.
// Whatever passes must keep every bound that the stored submission and the mail rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "internal/common/mailaddr.h"
#include "internal/pipeline/harden.h"
#include "orm/base/json.h"
#include "orm/base/text.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// orm::validUTF8 returns text, not a verdict, so only a string that comes back unchanged counts as
// valid.
bool validUTF8(std::string_view s) { return orm::validUTF8(s) == s; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> fields;
  while (!in.empty()) {
    // With no NUL left, end is npos and substr takes the rest: the bytes a, NUL, b give a=b, a
    // lone a gets an empty value.
    size_t end = in.find('\0');
    std::string name(in.substr(0, end));
    in.remove_prefix(end == std::string_view::npos ? in.size() : end + 1);
    end = in.find('\0');
    std::string value(in.substr(0, end));
    in.remove_prefix(end == std::string_view::npos ? in.size() : end + 1);
    // A repeated name keeps its last value.
    fields[std::move(name)] = std::move(value);
  }

  auto h = pipeline::HardenFields(fields);
  if (!h) {
    check(orm::is(h.error(), pipeline::ErrInputRejected));
    return 0;
  }
  check(!h->Fields.empty() && h->Fields.size() <= pipeline::kMaxFields);
  for (const auto& [name, value] : h->Fields) {
    check(name != pipeline::kFormIDField && name != pipeline::kReplyField &&
          name != pipeline::kHoneypotField);
    check(validUTF8(value) && value.find('\0') == std::string::npos);
  }
  check(h->FormID.size() <= pipeline::kMaxFormIDBytes && validUTF8(h->FormID));
  // Where char is signed, byte 0xC3 of a UTF-8 letter would be -61 and fail without the cast.
  for (char c : h->FormID) check(static_cast<unsigned char>(c) >= 0x20);
  if (!h->ReplyTo.empty()) {
    check(h->ReplyTo.size() <= 254 && validUTF8(h->ReplyTo));
    // decodeRune advances i. Testing runes, not bytes, catches U+0085 (bytes C2 85) yet passes
    // other characters containing 0x85.
    for (size_t i = 0; i < h->ReplyTo.size();) {
      int32_t r = orm::decodeRune(h->ReplyTo, i);
      check(r >= 0x20 && !(r >= 0x7f && r <= 0x9f) && r != 0x2028 && r != 0x2029);
    }
    // Parsing must give back the identical text, so a display name around the address would fail
    // here.
    auto again = common::ParseAddress(h->ReplyTo);
    check(again && again->Address == h->ReplyTo);
  }
  return 0;
}
