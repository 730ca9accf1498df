#include "internal/config/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

namespace config::detail {

namespace {

// "open /path: no such file or directory".
orm::Error osError(std::string_view op, const std::string& path, int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return orm::Error(fmt::format("{} {}: {}", op, path, text));
}

// Closes the descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result, which for a written file can carry a late write error.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// The file that a write to path changes: the target of a symbolic link, else path itself.
std::string writeTarget(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) return buf;
  return path;
}

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

orm::Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return orm::fail(osError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

orm::Result<std::string> readFile(const std::string& path, bool& missing) {
  missing = false;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    missing = errno == ENOENT;
    return orm::fail(osError("open", path, errno));
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return orm::fail(osError("read", path, errno));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

FolderLock::FolderLock(const std::string& path) {
  fd_ = ::open(folderOf(writeTarget(path)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  int rc;
  while ((rc = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

orm::Result<mode_t> fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return orm::fail(osError("stat", path, errno));
  return st.st_mode & 07777;
}

orm::Status replaceFile(const std::string& path, std::string_view data, mode_t mode) {
  const std::string target = writeTarget(path);
  const std::string folder = folderOf(target);
  std::string tmp = target + ".tmp-XXXXXX";
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) return orm::fail(osError("open", path, errno));
  // Until the rename has happened, every way out removes the new file.
  bool renamed = false;
  struct Cleanup {
    const std::string& tmp;
    const bool& renamed;
    ~Cleanup() {
      if (!renamed) ::unlink(tmp.c_str());
    }
  } cleanup{tmp, renamed};

  // The new file keeps the owner and group of the one it replaces where that is allowed (as
  // root): a start as root must not take the configuration away from the service's own user.
  // Where it is not, the file belongs to whoever runs the service, who can read it.
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0 && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0 &&
      errno != EPERM)
    return orm::fail(osError("chown", path, errno));
  if (::fchmod(fd.get(), mode) != 0) return orm::fail(osError("chmod", path, errno));
  if (auto st = writeAll(fd.get(), data, path); !st) return st;
  if (::fsync(fd.get()) != 0) return orm::fail(osError("sync", path, errno));
  if (fd.close() != 0) return orm::fail(osError("close", path, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return orm::fail(osError("rename", path, errno));
  renamed = true;

  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return orm::fail(osError("open", folder, errno));
  if (::fsync(dir.get()) != 0) return orm::fail(osError("sync", folder, errno));
  return {};
}

}  // namespace config::detail
