// A broker access list that refuses subscriptions to some topics, as on a hub whose access
// list leaves an app out. Mosquitto's plain acl_file does not do it (it grants the
// subscription and only withholds the messages), so this uses its dynamic-security plugin: one
// role, for anonymous clients, that denies subscribing to exactly those topics and allows
// everything else.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error/error.h"

namespace vizuzado::testing {

// Writes the plugin's data file, readable by all, into `dir` and returns the configuration
// lines that load it, to be added to a broker's configuration (BrokerSettings::extra_config,
// sandbox Broker). The plugin reads the file after a broker started as root has become its own
// user (unless the configuration says "user root"), so that user must be able to reach `dir`.
Result<std::string> RefuseSubscriptionsConfig(const std::filesystem::path& dir,
                                              const std::vector<std::string>& topics);

}  // namespace vizuzado::testing
