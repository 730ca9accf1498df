#pragma once
// Reading and writing config.json.

#include <string>
#include <string_view>

#include "internal/common/common.h"

namespace config::detail {

// The whole file. `missing` tells whether it failed because the file does not exist.
common::Result<std::string> readFile(const std::string& path, bool& missing);

// Replaces the file's content with `data` and leaves it readable and writable by its owner
// only (mode 0600), also when it existed with wider rights.
common::Status writePrivateFile(const std::string& path, std::string_view data);

}  // namespace config::detail
