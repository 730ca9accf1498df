#pragma once
// Region groups: fixed named groups of country codes, and the rules by which lists of codes and
// group names are normalised, validated and expanded.

#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace geo {

// The groups by upper-case name ("EU", "EEA", "EUROPE", "DACH"), members in their fixed order.
const std::map<std::string, std::vector<std::string>, std::less<>>& RegionGroups();

// The entry trimmed of white space and in upper case.
std::string Normalize(std::string_view entry);

// True when the normalised name is a group name.
bool IsRegion(std::string_view name);

// True when the normalised entry is a group name or two letters A to Z.
bool ValidEntry(std::string_view entry);

// The codes a list names: groups add their members, other entries of exactly two bytes are
// taken as they are (ValidEntry is the check), empty and longer entries add nothing.
std::unordered_set<std::string> Expand(const std::vector<std::string>& entries);

}  // namespace geo
