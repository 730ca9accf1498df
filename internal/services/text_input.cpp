/*
 * Scans texts in the order given and stops at the first unstorable one; the error carries the
 * field's name but leaves its value out.
 */
#include "internal/services/text_input.h"

#include "orm/base/text.h"

namespace services {

bool StorableText(std::string_view s) {
  // NUL is itself valid UTF-8, so it needs a search of its own.
  return s.find('\0') == std::string_view::npos && orm::isValidUTF8(s);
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
