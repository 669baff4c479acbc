// The settings other hub services (and vizuzadoctl) read and change over MQTT, each with
// "cmd.config.get_<name>" and "cmd.config.set_<name>", and how its value travels. The service
// routes exactly these; the client offers exactly these.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace vizuzado::config {

// "string" text, "string" text in the span syntax, or "bool".
enum class SettingKind { kText, kSpan, kBool };

struct Setting {
  std::string_view name;
  SettingKind kind;
};

inline constexpr Setting kAuthorizedKeysPath{"authorized_keys_path", SettingKind::kText};
inline constexpr Setting kSessionCleanupInterval{"session_cleanup_interval", SettingKind::kSpan};
inline constexpr Setting kTunnelPollingInterval{"tunnel_polling_interval", SettingKind::kSpan};
inline constexpr Setting kTunnelURLProd{"tunnel_url_prod", SettingKind::kText};
inline constexpr Setting kTunnelURLBeta{"tunnel_url_beta", SettingKind::kText};
inline constexpr Setting kVerboseSSH{"verbose_ssh", SettingKind::kBool};

inline constexpr std::array kSettings = {kAuthorizedKeysPath,    kSessionCleanupInterval,
                                         kTunnelPollingInterval, kTunnelURLProd,
                                         kTunnelURLBeta,         kVerboseSSH};

// The setting called `name`, or null.
inline const Setting* FindSetting(std::string_view name) {
  auto it = std::ranges::find(kSettings, name, &Setting::name);
  return it == kSettings.end() ? nullptr : &*it;
}

}  // namespace vizuzado::config
