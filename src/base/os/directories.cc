/*
 * Creates a path from the top down, one mkdir per prefix, accepting directories that already
 * exist.
 */
#include "base/os/directories.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/os/errno_error.h"

namespace vizuzado::os {

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

Status MakeDirectories(const std::string& whole, mode_t mode) {
  // With the slash kept, "a/b/" would make "a/b" as a mere prefix with 0777, and mode would never
  // apply.
  const std::string path = WithoutTrailingSlashes(whole);
  // Each prefix that ends before a '/', then the whole path.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const bool last = end == std::string::npos;
    const std::string dir = last ? path : path.substr(0, end);
    if (!dir.empty() && ::mkdir(dir.c_str(), last ? mode : 0777) != 0) {
      const int err = errno;
      struct stat st {};
      if (err != EEXIST) return Fail(ErrnoError("mkdir", dir, err));
      // stat follows links, so a link to a directory passes and a dangling one fails with ENOENT.
      if (::stat(dir.c_str(), &st) != 0) return Fail(ErrnoError("mkdir", dir, errno));
      if (!S_ISDIR(st.st_mode)) return Fail(ErrnoError("mkdir", dir, ENOTDIR));
    }
    if (last) return {};
  }
}

}  // namespace vizuzado::os
