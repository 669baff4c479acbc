// The settings every service on the hub keeps: where it runs from, how it reaches the MQTT broker,
// its hub info file, its logging and when its settings last changed. A service's own
// configuration record derives from Default and lists Default's stored fields first.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "framework/storage/storage.h"

namespace vizuzado::framework::config {

// A plain record; not safe to change while another thread reads it.
struct Default {
  std::string WorkDir;    // the process's working directory; not stored
  std::string ConfigDir;  // the configuration directory from the command line; not stored
  std::string MQTTServerURI;
  std::string MQTTUsername;
  std::string MQTTPassword;
  std::string MQTTClientIDPrefix;  // used unchanged as the MQTT client identifier
  std::string InfoFile;            // empty selects the hub's standard info file
  std::string LogFile;             // empty logs to standard error
  std::string LogLevel;
  std::string LogFormat;     // "json" for JSON lines, anything else for text lines
  std::string ConfiguredAt;  // when a setter last changed the settings

  // The stored fields in file order.
  static constexpr auto JsonFields() {
    using storage::Field;
    return std::tuple{
        Field{"mqtt_server_uri", &Default::MQTTServerURI},
        Field{"mqtt_server_username", &Default::MQTTUsername},
        Field{"mqtt_server_password", &Default::MQTTPassword},
        Field{"mqtt_client_id_prefix", &Default::MQTTClientIDPrefix},
        Field{"info_file", &Default::InfoFile},
        Field{"log_file", &Default::LogFile},
        Field{"log_level", &Default::LogLevel},
        Field{"log_format", &Default::LogFormat},
        Field{"configured_at", &Default::ConfiguredAt},
    };
  }

  bool operator==(const Default&) const = default;
};

// A fresh Default: empty but for the two directories.
Default NewCanonicalDefault(std::string_view work_dir, std::string_view config_dir);

}  // namespace vizuzado::framework::config
