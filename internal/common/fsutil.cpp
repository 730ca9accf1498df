/*
 * Creates chains of directories with mkdir and finds the running executable through /proc,
 * reporting failures as orm errors.
 */
#include "internal/common/fsutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace common {

namespace {

orm::Status mkdirError(const std::string& path, int err) {
  return orm::failf("mkdir {}: {}", path, std::strerror(err));
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

orm::Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return mkdirError(path, ENOENT);
  if (isDir(path)) return {};
  // Parents first; each step tolerates a directory made meanwhile by someone else.
  for (std::size_t pos = path.find('/', 1); pos != std::string::npos;
       pos = path.find('/', pos + 1)) {
    // For "/a/b/c" the prefixes are "/a" and "/a/b"; the last directory is made after the loop.
    std::string prefix = path.substr(0, pos);
    // A doubled slash, as in "/a//b", yields "/a/", which the step before has made already.
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return mkdirError(prefix, errno);
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved first, because the stat in isDir may overwrite errno.
    int err = errno;
    if (err == EEXIST && isDir(path)) return {};
    // EEXIST without a directory means that something else holds the name, hence ENOTDIR.
    return mkdirError(path, err == EEXIST ? ENOTDIR : err);
  }
  return {};
}

orm::Result<std::string> ExecutableDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return orm::failf("executable: {}", ec.message());
  return exe.parent_path().string();
}

}  // namespace common
