#pragma once
// Text that both databases store alike. PostgreSQL refuses a NUL character and invalid UTF-8 in
// a text parameter, where SQLite would keep them; such input is refused before any statement,
// on every database, with one error that the admin API answers with 422.

#include <initializer_list>
#include <string_view>
#include <utility>

#include "orm/base/error.h"

namespace services {

inline const orm::Error ErrInvalidText{"ungültiger text (NUL-zeichen oder ungültiges UTF-8)"};

// No NUL character and valid UTF-8.
bool StorableText(std::string_view s);

// ErrInvalidText, given as "ungültiger text in <name> (…)", for the first field (name, value)
// whose value is not storable.
orm::Status CheckTexts(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

}  // namespace services
