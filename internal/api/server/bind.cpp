/*
 * Recognises a JSON Content-Type by cutting parameters at the first ";", trimming blanks and
 * ignoring letter case.
 */
#include "internal/api/server/bind.h"

namespace server {

bool IsJSONContentType(std::string_view ct) {
  ct = ct.substr(0, ct.find(';'));
  while (!ct.empty() && (ct.back() == ' ' || ct.back() == '\t')) ct.remove_suffix(1);
  while (!ct.empty() && (ct.front() == ' ' || ct.front() == '\t')) ct.remove_prefix(1);
  return EqualFold(ct, "application/json");
}

}  // namespace server
