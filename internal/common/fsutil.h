#pragma once
// Small file-system helpers with the error texts the service shows.

#include <sys/types.h>

#include <string>

#include "internal/common/common.h"

namespace common {

// Creates path and its missing parents with mode (less the umask); an existing directory is fine.
// Errors read "mkdir <path>: <reason>".
orm::Status MkdirAll(const std::string& path, mode_t mode);

// The directory that holds the running executable.
orm::Result<std::string> ExecutableDir();

}  // namespace common
