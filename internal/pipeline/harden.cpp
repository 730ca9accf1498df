#include "internal/pipeline/harden.h"

#include "internal/common/mailaddr.h"
#include "internal/common/textutil.h"
#include "orm/base/json.h"
#include "orm/base/text.h"

namespace pipeline {

namespace {

std::unexpected<orm::Error> reject(std::string_view detail) {
  return orm::fail(orm::wrapf(ErrInputRejected, "{}: {}", ErrInputRejected.text(), detail));
}

bool validFieldName(std::string_view name) {
  if (name.empty() || name.size() > kMaxFieldNameBytes) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Invalid UTF-8 and NUL both become U+FFFD: the stored JSON of a submission can hold neither.
// Valid runs are copied whole.
std::string cleanValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  size_t copied = 0;
  for (size_t i = 0; i < v.size();) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (c != 0 && c < 0x80) {
      ++i;
      continue;
    }
    size_t at = i;
    // decodeRune steps over a valid sequence, or over one byte of an invalid one.
    if (c != 0 && orm::decodeRune(v, i) >= 0) continue;
    if (c == 0) ++i;
    out.append(v.substr(copied, at - copied));
    out += "\xEF\xBF\xBD";
    copied = i;
  }
  out.append(v.substr(copied));
  return out;
}

// Drops control characters, trims, and cuts to the byte limit at a character boundary.
std::string cleanFormID(std::string_view v) {
  std::string valid = orm::validUTF8(v);
  std::string kept;
  kept.reserve(valid.size());
  for (char c : valid)
    if (static_cast<unsigned char>(c) >= 0x20) kept.push_back(c);
  std::string id(common::TrimSpace(kept));
  if (id.size() > kMaxFormIDBytes) {
    size_t n = kMaxFormIDBytes;
    while (n > 0 && (static_cast<unsigned char>(id[n]) & 0xC0) == 0x80) --n;
    id.resize(n);
  }
  return id;
}

// C0 and C1 controls, DEL and the Unicode line and paragraph separators: none belongs in an
// address that ends up in a mail header.
bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    int32_t r = orm::decodeRune(s, i);
    if ((r >= 0 && r < 0x20) || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029) return true;
  }
  return false;
}

orm::Result<std::string> bareReplyAddress(std::string_view reply) {
  if (hasControl(reply)) return reject("ungültige antwortadresse");
  auto addr = common::ParseAddress(reply);
  if (!addr || addr->Address.size() > kMaxReplyAddressBytes)
    return reject("ungültige antwortadresse");
  return std::move(addr->Address);
}

}  // namespace

orm::Result<HardenedFields> HardenFields(const std::map<std::string, std::string>& fields) {
  if (fields.empty()) return reject("keine felder");
  if (fields.size() > kMaxFields) return reject("zu viele felder");
  HardenedFields out;
  size_t total = 0;
  for (const auto& [name, value] : fields) {
    if (name == kFormIDField) {
      out.FormID = cleanFormID(value);
      continue;
    }
    if (name == kReplyField) {
      out.ReplyTo = std::string(common::TrimSpace(value));
      continue;
    }
    if (name == kHoneypotField) continue;
    if (!validFieldName(name)) return reject("ungültiger feldname");
    if (value.size() > kMaxFieldValueBytes) return reject("feld zu lang");
    total += value.size();
    if (total > kMaxContentBytes) return reject("eingabe zu lang");
    out.Fields.emplace(name, cleanValue(value));
  }
  if (!out.ReplyTo.empty()) {
    auto bare = bareReplyAddress(out.ReplyTo);
    if (!bare) return orm::fail(bare.error());
    out.ReplyTo = std::move(*bare);
  }
  if (out.Fields.empty()) return reject("keine inhaltsfelder");
  return out;
}

}  // namespace pipeline
