/*
 * Keeps embedded files in a map sorted by path; a directory is only a prefix that paths share, so
 * directory lookups start at lower_bound and rely on matching keys standing together.
 */
#include "internal/api/server/files.h"

namespace server {

FileTree::FileTree(std::span<const EmbeddedFile> files) {
  // emplace keeps the first file when a path occurs twice.
  for (const auto& f : files) files_.emplace(std::string(f.path), f);
}

const EmbeddedFile* FileTree::Find(std::string_view path) const {
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

bool FileTree::IsDir(std::string_view path) const {
  std::string prefix(path);
  // The slash keeps "assets" from matching "assets.js".
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  auto it = files_.lower_bound(prefix);
  return it != files_.end() && std::string_view(it->first).starts_with(prefix);
}

FileTree FileTree::Sub(std::string_view dir) const {
  FileTree out;
  std::string prefix = std::string(dir) + "/";
  for (auto it = files_.lower_bound(prefix);
       it != files_.end() && std::string_view(it->first).starts_with(prefix); ++it) {
    EmbeddedFile f = it->second;
    f.path = f.path.substr(prefix.size());
    out.files_.emplace(std::string(f.path), f);
  }
  return out;
}

}  // namespace server
