/*
 * Finds header fields by a linear scan that ignores ASCII case, so duplicates and order survive.
 * Request fields lie packed in one text and are read as views into it, while a response owns each
 * name and value as strings. The target stays undecoded and is split at its first "?" on each
 * call.
 */
#include "internal/api/server/http.h"

#include <algorithm>

namespace server {

namespace {
// 'A' (65) becomes 'a' (97); bytes outside A to Z pass unchanged, whatever the locale.
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  return true;
}

FieldList::FieldList(std::initializer_list<Field> fields) {
  for (const auto& [name, value] : fields) add(name, value);
}

void FieldList::add(std::string_view name, std::string_view value) {
  // The transport bounds a header section far below 4 GiB.
  spans_.push_back({static_cast<uint32_t>(bytes_.size()), static_cast<uint32_t>(name.size()),
                    static_cast<uint32_t>(value.size())});
  // The span took its start from bytes_.size(), so the bytes follow only now: "Host" and "a" in an
  // empty list give {0, 4, 1}.
  bytes_.append(name);
  bytes_.append(value);
}

FieldList::Field FieldList::operator[](std::size_t i) const {
  const Span& s = spans_[i];
  std::string_view all = bytes_;
  // These views point into bytes_; a later add or shrink may move it and leave them dangling.
  return {all.substr(s.at, s.name), all.substr(s.at + s.name, s.value)};
}

void FieldList::shrink() {
  bytes_.shrink_to_fit();
  spans_.shrink_to_fit();
}

std::size_t FieldList::capacity() const {
  return bytes_.capacity() + spans_.capacity() * sizeof(Span);
}

std::string_view Request::path() const {
  std::string_view t = target;
  // Without "?" find gives npos, and substr then returns the whole target.
  return t.substr(0, t.find('?'));
}

std::string_view Request::rawQuery() const {
  std::string_view t = target;
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

std::string_view Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return {};
}

std::string Request::headerJoined(std::string_view name) const {
  std::string out;
  for (const auto& [k, v] : headers) {
    if (!EqualFold(k, name)) continue;
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

void Response::set(std::string_view name, std::string_view value) {
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (EqualFold(it->first, name)) {
      it->second.assign(value);
      // The first match keeps its place with the new value, and only later duplicates go.
      headers.erase(std::remove_if(it + 1, headers.end(),
                                   [&](const auto& h) { return EqualFold(h.first, name); }),
                    headers.end());
      return;
    }
  }
  headers.emplace_back(std::string(name), std::string(value));
}

void Response::add(std::string_view name, std::string_view value) {
  headers.emplace_back(std::string(name), std::string(value));
}

void Response::del(std::string_view name) {
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const auto& h) { return EqualFold(h.first, name); }),
                headers.end());
}

std::string_view Response::get(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  // An empty result may also be a header with an empty value; has tells the two apart.
  return {};
}

bool Response::has(std::string_view name) const {
  for (const auto& h : headers)
    if (EqualFold(h.first, name)) return true;
  return false;
}

}  // namespace server
