/*
 * Builds a settings record with only its two directories filled in.
 */
#include "framework/config/default.h"

namespace vizuzado::framework::config {

Default NewCanonicalDefault(std::string_view work_dir, std::string_view config_dir) {
  Default d;
  d.WorkDir = work_dir;
  d.ConfigDir = config_dir;
  return d;
}

}  // namespace vizuzado::framework::config
