/*
 * Provides the parts of record JSON that need no templates: recordToJson and recordFromJson walk a
 * RecordInfo and hand each member to its type's operations, and qualifiedTypeName derives a
 * readable type name.
 */
#include "orm/model/json.h"

#include <cxxabi.h>

#include <cstdlib>

#include "orm/model/record.h"

namespace orm {

namespace detail {

// Keeps the last two parts of the demangled name and drops anonymous namespaces: a::b::C gives
// "b.C", and orm::(anonymous namespace)::Inner gives "orm.Inner". A name with a single part, or
// one that cannot be demangled, yields bare.
std::string qualifiedTypeName(const std::type_info& t, const char* bare) {
  int status = 0;
  char* raw = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  if (status != 0 || !raw) return bare;
  std::string full(raw);
  // __cxa_demangle allocates the text with malloc, so it is copied first and then released with
  // free.
  std::free(raw);
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t sep = full.find("::", start);
    std::string part =
        full.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
    if (part != "(anonymous namespace)") parts.push_back(part);
    if (sep == std::string::npos) break;
    start = sep + 2;
  }
  if (parts.size() < 2) return bare;
  return parts[parts.size() - 2] + "." + parts.back();
}

ojson recordToJson(const void* rec, const RecordInfo& info) {
  ojson o = ojson::object();
  for (const auto& m : info.members) {
    // A JSON name of "-" keeps the member out of the document, here and when reading.
    if (m.jsonName == "-") continue;
    o[m.jsonName.empty() ? m.name : m.jsonName] = m.ops->toJson(memberPtr(rec, m));
  }
  return o;
}

Status recordFromJson(const json& j, void* rec, const RecordInfo& info) {
  for (const auto& m : info.members) {
    if (m.jsonName == "-") continue;
    const json* v = jsonMember(j, m.jsonName.empty() ? m.name : m.jsonName);
    // A missing key leaves the member unchanged, so callers that want defaults must reset the
    // record first.
    if (!v) continue;
    // Stops at the first bad member; those before it have already been written.
    if (auto st = m.ops->fromJson(memberPtr(rec, m), *v); !st) return st;
  }
  return {};
}

}  // namespace detail

}  // namespace orm
