#include "base/file/replace.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace vizuzado::file {
namespace {

Error OsError(std::string_view op, std::string_view path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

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
  if (!real) return Fail(OsError("resolve", path, errno));
  return std::string(real.get());
}

}  // namespace

Status ReplaceFile(const std::string& path, std::string_view data, const ReplaceOptions& options) {
  auto target = Target(path);
  if (!target) return Fail(target.error());
  const std::string tmp = *target + ".tmp";

  struct stat old;
  const bool exists = ::stat(target->c_str(), &old) == 0;
  if (exists && S_ISDIR(old.st_mode)) return Fail(OsError("open", *target, EISDIR));
  if (exists && !S_ISREG(old.st_mode)) return Fail(OsError("replace", *target, EINVAL));

  // A temporary file left by a crash goes first, so the one made here gets its mode from
  // `options` and the umask, as any new file would.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Fail(OsError("remove", tmp, errno));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        options.mode);
  if (fd < 0) return Fail(OsError("open", tmp, errno));
  auto fail = [&](Error err) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(err));
  };
  if (exists || options.ignore_umask) {
    const mode_t mode = exists ? old.st_mode & 07777 : options.mode;
    if (::fchmod(fd, mode) != 0) return fail(OsError("chmod", tmp, errno));
  }
  if (auto written = WriteAll(fd, tmp, data); !written) return fail(written.error());
  if (options.durable && ::fsync(fd) != 0) return fail(OsError("sync", tmp, errno));
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(OsError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), target->c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(OsError("rename", tmp, err));
  }
  if (!options.durable) return {};
  return SyncDir(DirOf(*target));
}

Status WriteAll(int fd, std::string_view path, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(OsError("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(OsError("open", dir, errno));
  const int synced = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (synced != 0) return Fail(OsError("sync", dir, err));
  return {};
}

}  // namespace vizuzado::file
