#include "internal/services/text_input.h"

#include "orm/base/text.h"

namespace services {

bool StorableText(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\0') return false;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (orm::decodeRune(s, i) < 0) return false;
  }
  return true;
}

orm::Status CheckTexts(
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  for (const auto& [name, value] : fields)
    if (!StorableText(value))
      return orm::fail(orm::wrapf(
          ErrInvalidText, "ungültiger text in {} (NUL-zeichen oder ungültiges UTF-8)", name));
  return {};
}

}  // namespace services
