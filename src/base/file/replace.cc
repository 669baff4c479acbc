#include "base/file/replace.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/os/errno_error.h"
#include "base/os/io.h"
#include "base/os/unique_fd.h"

namespace vizuzado::file {
namespace {

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file a path names: a symbolic link is followed, so the link stays and its target changes,
// as a write through the link would have done.
Result<std::string> Target(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) return Fail(os::ErrnoError("resolve", path, errno));
  return std::string(real.get());
}

}  // namespace

Status ReplaceFile(const std::string& path, std::string_view data, const ReplaceOptions& options) {
  auto target = Target(path);
  if (!target) return Fail(target.error());
  const std::string tmp = *target + ".tmp";

  struct stat old;
  const bool exists = ::stat(target->c_str(), &old) == 0;
  if (exists && S_ISDIR(old.st_mode)) return Fail(os::ErrnoError("open", *target, EISDIR));
  if (exists && !S_ISREG(old.st_mode)) return Fail(os::ErrnoError("replace", *target, EINVAL));

  // A temporary file left by a crash goes first, so the one made here gets its mode from
  // `options` and the umask, as any new file would.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
    return Fail(os::ErrnoError("remove", tmp, errno));
  os::UniqueFd fd(
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode));
  if (!fd.valid()) return Fail(os::ErrnoError("open", tmp, errno));
  auto fail = [&](Error err) -> Status {
    fd.Reset();
    ::unlink(tmp.c_str());
    return Fail(std::move(err));
  };
  if (exists || options.ignore_umask) {
    const mode_t mode = exists ? old.st_mode & 07777 : options.mode;
    if (::fchmod(fd.get(), mode) != 0) return fail(os::ErrnoError("chmod", tmp, errno));
  }
  if (auto written = os::WriteAll(fd.get(), tmp, data); !written) return fail(written.error());
  if (options.durable && ::fsync(fd.get()) != 0) return fail(os::ErrnoError("sync", tmp, errno));
  // A failed close may be a failed write (NFS, quotas): the replacement is given up.
  if (::close(fd.Release()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(os::ErrnoError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), target->c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(os::ErrnoError("rename", tmp, err));
  }
  if (!options.durable) return {};
  return SyncDir(DirOf(*target));
}

Status SyncDir(const std::string& dir) {
  const os::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Fail(os::ErrnoError("open", dir, errno));
  if (::fsync(fd.get()) != 0) return Fail(os::ErrnoError("sync", dir, errno));
  return {};
}

}  // namespace vizuzado::file
