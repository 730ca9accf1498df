/*
 * Turns loosely written country and region entries into country codes. Entries pass through
 * Normalize before any test or lookup, so letter case and outer blanks make no difference, and the
 * lookups share one table of groups.
 */
#include "internal/geo/geo.h"

#include "internal/common/textutil.h"

namespace geo {

namespace {

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::map<std::string, std::vector<std::string>, std::less<>> buildGroups() {
  const std::vector<std::string> eu = {"AT", "BE", "BG", "CY", "CZ", "DE", "DK", "EE", "ES",
                                       "FI", "FR", "GR", "HR", "HU", "IE", "IT", "LT", "LU",
                                       "LV", "MT", "NL", "PL", "PT", "RO", "SE", "SI", "SK"};
  // Each larger group appends to the smaller one, giving 27, then 27 + 3 = 30, then 30 + 25 = 55
  // members, with the smaller group as its prefix.
  const std::vector<std::string> eea = concat(eu, {"IS", "LI", "NO"});
  const std::vector<std::string> europe =
      concat(eea, {"AD", "AL", "AM", "AZ", "BA", "BY", "CH", "FO", "GB", "GE", "GG", "GI", "IM",
                   "JE", "MC", "MD", "ME", "MK", "RS", "RU", "SM", "TR", "UA", "VA", "XK"});
  return {{"EU", eu}, {"EEA", eea}, {"EUROPE", europe}, {"DACH", {"DE", "AT", "CH"}}};
}

bool twoLetters(std::string_view s) {
  return s.size() == 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'A' && s[1] <= 'Z';
}

}  // namespace

const std::map<std::string, std::vector<std::string>, std::less<>>& RegionGroups() {
  // Built once on the first call, even with concurrent callers, so the returned reference stays
  // good afterwards.
  static const auto groups = buildGroups();
  return groups;
}

std::string Normalize(std::string_view entry) { return common::ToUpper(common::TrimSpace(entry)); }

bool IsRegion(std::string_view name) { return RegionGroups().contains(Normalize(name)); }

bool ValidEntry(std::string_view entry) {
  std::string n = Normalize(entry);
  return twoLetters(n) || RegionGroups().contains(n);
}

std::unordered_set<std::string> Expand(const std::vector<std::string>& entries) {
  std::unordered_set<std::string> codes;
  for (const auto& e : entries) {
    std::string n = Normalize(e);
    // The group lookup must come first: "EU" is itself two bytes long and would otherwise be added
    // as a country code.
    if (auto g = RegionGroups().find(n); g != RegionGroups().end())
      codes.insert(g->second.begin(), g->second.end());
    else if (n.size() == 2)
      codes.insert(std::move(n));
  }
  return codes;
}

}  // namespace geo
