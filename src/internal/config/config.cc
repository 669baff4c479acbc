/*
 * Makes the settings record and moves it into the store that keeps it.
 */
#include "internal/config/config.h"

#include <utility>

namespace vizuzado::config {

Config New(std::string_view work_dir, std::string_view config_dir) {
  Config c;
  // Only the Default part is assigned: the members Config adds keep their initial values, empty
  // strings and false.
  static_cast<framework::config::Default&>(c) =
      framework::config::NewCanonicalDefault(work_dir, config_dir);
  return c;
}

std::unique_ptr<storage::Storage<Config>> NewCanonicalStorage(Config config,
                                                              std::string_view work_dir,
                                                              std::string_view config_dir) {
  return storage::NewCanonical(std::move(config), work_dir, config_dir, kFileName);
}

}  // namespace vizuzado::config
