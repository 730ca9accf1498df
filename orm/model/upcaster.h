#pragma once
// The upcaster steps that lift a stored event payload from one version to the next.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "orm/base/error.h"
#include "orm/model/record.h"

namespace orm {

// One step from version v of an event to v+1.
struct Upcaster {
  const RecordInfo* inType = nullptr;
  const RecordInfo* outType = nullptr;
  std::function<Result<std::shared_ptr<const void>>(const void* in)> fn;
};

// Short event name -> version the step starts from -> step.
using Upcasters = std::map<std::string, std::map<int64_t, Upcaster>, std::less<>>;

}  // namespace orm
