// vizuzadoctl's Main in the test's own process, with what it printed.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "ctl/ctl.h"

namespace vizuzado::ctl {

struct Ran {
  int status;
  std::string out;
  std::string err;
};

inline Ran RunCtl(std::vector<std::string> args) {
  std::ostringstream out, err;
  const int status = Main(args, out, err);
  return {status, out.str(), err.str()};
}

}  // namespace vizuzado::ctl
