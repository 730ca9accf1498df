/*
 * Joins the field values into one text, lower-cases a copy and runs four rules over them; a rule
 * that fires adds points and a reason. Link and phrase counting read the lower-cased copy, while
 * the capitals rule needs the original case. The link pattern and the phrase automaton are built
 * on first use and shared by later calls; the rest of the state is local to one call.
 */
#include "internal/pipeline/spam.h"

#include <re2/re2.h>
#include <re2/set.h>
#include <utf8proc.h>

#include <array>
#include <string_view>

#include "internal/common/textutil.h"
#include "orm/base/text.h"

namespace pipeline {

namespace {

constexpr std::array<std::string_view, 19> kKeywords = {
    "viagra",           "cialis",          "casino",      "jackpot",  "forex",
    "crypto invest",    "bitcoin profit",  "seo service", "backlink", "guest post",
    "increase traffic", "loan offer",      "winner",      "lottery",  "prize",
    "work from home",   "earn money fast", "penis",       "escort",
};

constexpr double kCapitalsRatio = 0.6;
constexpr size_t kCapitalsMinBytes = 40;  // the text must be longer than this
constexpr size_t kShortTextBytes = 60;    // a text shorter than this counts as short

const RE2& linkPattern() {
  static const RE2 re("https?://");
  return re;
}

int countLinks(std::string_view lower) {
  // FindAndConsume moves this view past each match, so the loop ends once no link is left.
  re2::StringPiece rest(lower.data(), lower.size());
  int n = 0;
  while (RE2::FindAndConsume(&rest, linkPattern())) ++n;
  return n;
}

// All phrases in one automaton, so the text is scanned once whatever the list's length.
const RE2::Set& keywordSet() {
  static const RE2::Set* set = [] {
    auto* s = new RE2::Set(RE2::Options(), RE2::UNANCHORED);
    // QuoteMeta makes each phrase match as literal text.
    for (auto k : kKeywords) s->Add(RE2::QuoteMeta(re2::StringPiece(k.data(), k.size())), nullptr);
    // Match needs a compiled set, and Add is not allowed after this.
    s->Compile();
    return s;
  }();
  return *set;
}

int countKeywords(std::string_view lower) {
  // Receives the index of each phrase that matched, once however often it occurs: "winner winners"
  // counts 1.
  std::vector<int> found;
  keywordSet().Match(re2::StringPiece(lower.data(), lower.size()), &found);
  return static_cast<int>(found.size());
}

// ASCII letters: bit 0 letter, bit 1 upper case.
constexpr std::array<unsigned char, 128> kASCIILetters = [] {
  std::array<unsigned char, 128> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = 1;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = 3;
  return t;
}();

bool mostlyCapitals(std::string_view text) {
  if (text.size() <= kCapitalsMinBytes) return false;
  size_t letters = 0, upper = 0;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      letters += kASCIILetters[c] & 1;
      upper += kASCIILetters[c] >> 1;
      continue;
    }
    // The loop header has no increment, so decodeRune must advance i, also when it returns a
    // negative value.
    int32_t r = orm::decodeRune(text, i);
    if (r < 0) continue;
    switch (utf8proc_category(r)) {
      case UTF8PROC_CATEGORY_LU:
        ++upper;
        ++letters;
        break;
      case UTF8PROC_CATEGORY_LL:
      case UTF8PROC_CATEGORY_LT:
      case UTF8PROC_CATEGORY_LM:
      case UTF8PROC_CATEGORY_LO:
        // Letters without case count too and so lower the ratio.
        ++letters;
        break;
      default:
        break;
    }
  }
  // The comparison is strict: 24 capitals among 40 letters give 0.6 and do not fire.
  return letters > 0 && static_cast<double>(upper) / static_cast<double>(letters) > kCapitalsRatio;
}

}  // namespace

ScoreResult ScoreFields(const std::map<std::string, std::string>& fields) {
  std::string text;
  size_t size = 0;
  for (const auto& [name, value] : fields) size += value.size() + 1;
  text.reserve(size);
  for (const auto& [name, value] : fields) {
    text += value;
    // The newline keeps a phrase or link from forming across two fields.
    text.push_back('\n');
  }
  const std::string lower = common::ToLower(text);
  ScoreResult res;
  auto fire = [&](int points, const char* reason) {
    res.Score += points;
    if (!res.Reasons) res.Reasons.emplace();
    res.Reasons->emplace_back(reason);
  };
  const int links = countLinks(lower);
  // The first link is free: two links give 2 points, three give 4.
  if (links >= 2) fire(2 * (links - 1), "mehrere links");
  if (int k = countKeywords(lower); k >= 1) fire(3 * k, "spam-keywords");
  if (mostlyCapitals(text)) fire(2, "ueberwiegend grossbuchstaben");
  if (common::TrimSpace(text).size() < kShortTextBytes && links >= 1)
    fire(2, "kurznachricht mit link");
  return res;
}

}  // namespace pipeline
