#pragma once
// Writing generated secrets into the text of an existing config.json, every other byte of the
// file kept as it stands.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace config::detail {

// One secret to write: where the file has the member with the value null, `nullKey` is its key
// as decoded (the member is given the value in place); otherwise the member is added under
// `key` after the last one.
struct SecretEdit {
  std::string_view key;
  std::optional<std::string> nullKey;
  std::string value;
};

// The text with the edits made. `text` must be valid JSON whose document is an object or null
// (a null document becomes an object holding the secrets).
std::string completeText(std::string_view text, const std::vector<SecretEdit>& edits);

}  // namespace config::detail
