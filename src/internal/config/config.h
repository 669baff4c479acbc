// The service's settings record and the store that keeps it in "config.json" (data file in the
// working directory, its ".bak" backup, defaults file in the configuration directory).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "framework/config/default.h"
#include "framework/storage/storage.h"

namespace vizuzado::config {

// The shared settings of Default, then the service's own. Span fields hold span texts
// (base/span) as stored; the Service's getters parse them. A plain record: not thread-safe.
struct Config : framework::config::Default {
  std::string AuthorizedKeysPath;
  std::string SessionCleanupInterval;
  std::string TunnelPollingInterval;
  std::string TunnelURLProd;
  std::string TunnelURLBeta;  // for hubs whose environment is "beta"
  bool VerboseSSH = false;    // read live for every tunnel started

  // The stored fields in file order: Default's, then these.
  static constexpr auto JsonFields() {
    using storage::Field;
    return std::tuple_cat(Default::JsonFields(),
                          std::tuple{
                              Field{"authorized_keys_path", &Config::AuthorizedKeysPath},
                              Field{"session_cleanup_interval", &Config::SessionCleanupInterval},
                              Field{"tunnel_polling_interval", &Config::TunnelPollingInterval},
                              Field{"tunnel_url_prod", &Config::TunnelURLProd},
                              Field{"tunnel_url_beta", &Config::TunnelURLBeta},
                              Field{"verbose_ssh", &Config::VerboseSSH},
                          });
  }

  bool operator==(const Config&) const = default;
};

inline constexpr std::string_view kFileName = "config.json";

// A fresh record: empty but for the two directories.
Config New(std::string_view work_dir, std::string_view config_dir);

// The canonical store of `config` over kFileName in the two directories. Reads nothing.
std::unique_ptr<storage::Storage<Config>> NewCanonicalStorage(Config config,
                                                              std::string_view work_dir,
                                                              std::string_view config_dir);

}  // namespace vizuzado::config
