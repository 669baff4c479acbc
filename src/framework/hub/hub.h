// The hub's identity, read from its info file, and its cloud access token, fetched from the
// sibling service skyrelay over the hub's broker.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/env/env.h"
#include "base/error/error.h"

namespace vizuzado::hub {

inline constexpr char kDefaultInfoPath[] = "/var/lib/kelvane/hub/hub.json";

// The cloud environment; "beta" selects the beta tunnel service.
using Environment = std::string;

struct Info {
  std::string HubID{};
  std::string SiteID{};
  std::string SiteName{};
  std::string SiteType{};
  hub::Environment Environment{};
  std::string CloudAPIRootURL{};
  bool operator==(const Info&) const = default;
};

// Reads the info file; an empty path reads kDefaultInfoPath. Missing keys leave fields empty;
// unknown keys are ignored; a non-text value fails.
Result<Info> LoadInfo(std::string_view path);

struct TokenLoaderConfig {
  std::string app_name;
  std::string mqtt_server;
  std::string username;
  std::string password;
  std::string client_id;          // empty: the application name, then "_hub_token_loader"
  int attempts = 0;               // zero: 7
  std::chrono::seconds pause{0};  // zero: 30 s between attempts
  int reply_timeout_seconds = 0;  // zero: 5 s per attempt
  // Where the pauses between attempts, and between the transport's own connection attempts,
  // are waited out; empty: env::Real(). Tests pass a manual one.
  std::shared_ptr<env::Env> env;

  // Fills in every setting left empty or zero with its default, as listed above.
  // NewTokenLoader calls it.
  void setDefaults();
};

class TokenLoader {
 public:
  virtual ~TokenLoader() = default;
  // Runs the exchange on a connection of its own, stopped on every way out. Blocks for up to
  // about 215 s when skyrelay is silent.
  virtual Result<std::string> LoadToken() = 0;
};

// The loader over `config` with its defaults filled in (setDefaults).
std::unique_ptr<TokenLoader> NewTokenLoader(TokenLoaderConfig config);

// The hub's broker as the token loader reaches it: plain TCP on port 1883.
inline constexpr char kHubBroker[] = "tcp://127.0.0.1:1883";

// The token for `app_name` from the hub's own broker with the loader's defaults, logging in
// with the service's own MQTT user name and password (empty: none), so that a broker which
// admits no anonymous client, and keeps the token's reply topic from them, still answers. The
// pauses are waited out on `env`.
Result<std::string> LoadToken(std::string_view app_name, std::string_view username = {},
                              std::string_view password = {},
                              std::shared_ptr<env::Env> env = env::Real());

}  // namespace vizuzado::hub
