#include "support/common/proc.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "base/os/io.h"

namespace vizuzado::testing {

std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends meanwhile fails the open or the read (ESRCH): it is no child any more.
    auto fd = os::OpenForReading(entry.path() / "stat");
    if (!fd) continue;
    auto read = os::ReadAll(fd->get(), "stat");
    if (!read) continue;
    const std::string& stat = *read;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 1));
    std::string state;
    long ppid = -1;
    if (fields >> state >> ppid && ppid == parent) out.push_back(std::atoi(name.c_str()));
  }
  return out;
}

}  // namespace vizuzado::testing
