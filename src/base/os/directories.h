// Directories made on demand.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error/error.h"

namespace vizuzado::os {

// Makes `path` and each missing directory above it, as mkdir -p does: the missing ones above it
// with mode 0777, `path` itself with `mode`, both less the umask. A directory that exists
// already, or that another process makes meanwhile, is fine; anything else there is an error
// ("mkdir <dir>: <reason>", ENOTDIR for a file in the way). Slashes at the end of `path` are
// left out, so that `mode` is the last directory's.
Status MakeDirectories(const std::string& path, mode_t mode);

// `path` without the slashes at its end ("/" stays "/"): "dir/" names a directory's link target
// where "dir" names the link itself.
std::string WithoutTrailingSlashes(std::string path);

}  // namespace vizuzado::os
