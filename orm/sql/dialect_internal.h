#pragma once
// Shared by the two dialects.

#include <string>
#include <string_view>
#include <vector>

#include "orm/sql/queryer.h"

namespace orm {

// The text values of one column of every row of a query (run with a background context).
Result<std::vector<std::string>> columnOfRows(Queryer& q, std::string_view sql, const Args& args,
                                              std::size_t column);

}  // namespace orm
