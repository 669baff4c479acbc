#include "base/os/errno_error.h"

#include <map>
#include <mutex>
#include <system_error>

namespace vizuzado::os {

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

Error Errno(int err) {
  static std::mutex mu;
  // Never destroyed: a thread may still report an error while the process exits.
  static auto* const known = new std::map<int, Error>();
  std::lock_guard lock(mu);
  auto it = known->find(err);
  if (it == known->end()) it = known->emplace(err, Error::Fixed(ErrnoText(err))).first;
  return it->second;
}

Error ErrnoError(std::string_view call, std::string_view path, int err) {
  if (path.empty()) return Wrap(Errno(err), "{}", call);
  return Wrap(Errno(err), "{} {}", call, path);
}

}  // namespace vizuzado::os
