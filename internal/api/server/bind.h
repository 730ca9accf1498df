#pragma once
// The body binder: decodes a request body into a record by its Content-Type, with the JSON rules
// of the whole system (member names matched without regard to letter case, unknown members
// ignored, wrong types refused, no nesting deeper than orm::kJsonMaxDepth and no more values than
// orm::kJsonMaxValues). JSON is the only media type it reads.

#include <string_view>

#include "internal/api/server/app.h"
#include "orm/model/json.h"
#include "orm/model/record.h"

namespace server {

inline const orm::Error ErrUnsupportedMediaType{"nicht unterstützter Content-Type"};

// Whether the Content-Type names JSON (parameters such as charset are ignored).
bool IsJSONContentType(std::string_view contentType);

template <class T>
orm::Status Bind(const Ctx& c, T& out) {
  if (!IsJSONContentType(c.Get("Content-Type"))) return orm::fail(ErrUnsupportedMediaType);
  return orm::unmarshal(c.Body(), out, orm::kJsonMaxDepth, orm::kJsonMaxValues);
}

}  // namespace server
