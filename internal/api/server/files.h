#pragma once
// A read-only tree of files compiled into the program (the admin interface, the client
// scripts): paths without a leading "/", the bytes and their media type.

#include <cstddef>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace server {

struct EmbeddedFile {
  std::string_view path;  // "index.html", "assets/app.js"
  std::string_view data;
  std::string_view mediaType;
};

class FileTree {
 public:
  FileTree() = default;
  explicit FileTree(std::span<const EmbeddedFile> files);

  // The file at exactly this path, or nullptr.
  const EmbeddedFile* Find(std::string_view path) const;
  // Whether some file lies below this path.
  bool IsDir(std::string_view path) const;
  // The files below dir, with dir and its "/" cut off their paths.
  FileTree Sub(std::string_view dir) const;
  std::size_t size() const { return files_.size(); }
  bool empty() const { return files_.empty(); }

  template <class F>
  void ForEach(F&& f) const {
    for (const auto& [p, file] : files_) f(file);
  }

 private:
  std::map<std::string, EmbeddedFile, std::less<>> files_;
};

}  // namespace server
