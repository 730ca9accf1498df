#pragma once
// The JSON form of the configuration record, as config.json holds it.

#include <string>
#include <string_view>
#include <vector>

#include "internal/common/common.h"
#include "internal/config/config.h"

namespace config::detail {

// The record as an object with the keys in file order; an empty database_dsn is left out and
// an empty trusted_proxies is written as null.
orm::ojson encode(const Config& c);

// Reads a parsed document over `c`: keys match without regard to letter case (an exact match
// first), unknown keys and null values change nothing, a value of the wrong JSON type fails.
orm::Status decode(const orm::json& doc, Config& c);

// The keys of a parsed document that decode does not read, nested ones behind their section
// ("crowdsec.enabeld"), spelt as in the document.
std::vector<std::string> unknownKeys(const orm::json& doc);

// Re-indents compact JSON text with two blanks per level, a blank after each colon and empty
// objects and arrays kept as {} and [], without a final line end.
std::string indent(std::string_view compact);

}  // namespace config::detail
