#pragma once
// Reading and writing config.json.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/common/common.h"

namespace config::detail {

// The whole file. `missing` tells whether it failed because the file does not exist.
orm::Result<std::string> readFile(const std::string& path, bool& missing);

// The permission bits of the file at path (after symbolic links).
orm::Result<mode_t> fileMode(const std::string& path);

// Replaces the file at path with `data` and the permission bits `mode`, atomically: the data
// goes to a new file in the same folder, is synced, and is renamed over the path, and the
// folder is synced. On any failure the file at path is as it was. A symbolic link at path
// stays and its target is replaced.
orm::Status replaceFile(const std::string& path, std::string_view data, mode_t mode);

// An exclusive lock on the folder that holds the file at path (after symbolic links), held
// until it is destroyed, so that processes starting together write the file one after the
// other. Where the folder cannot be locked there is no lock: the write then works as alone.
class FolderLock {
 public:
  explicit FolderLock(const std::string& path);
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

 private:
  int fd_ = -1;
};

}  // namespace config::detail
