#pragma once
#include <string>
#include <string_view>

namespace orm {

// The SQLite URI filename of a path: "file:" and the path escaped as one URI path segment.
std::string sqliteURI(std::string_view path);

}  // namespace orm
