// Topic addresses of the hub's broker: a topic such as pt:j1/mt:cmd/rt:app/rn:vizuzado/ad:1
// parsed into its components, rendered back, and the patterns the service subscribes with.
// Plain values; no shared state.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace vizuzado::address {

// Returned (possibly wrapped) for every topic that does not parse.
inline const Error kErrIncorrectAddress = Error::Fixed("Incorrectly formatted address");

struct Address {
  std::string global_prefix{};     // a first component without a colon
  std::string payload_type{};      // "pt": "j1" or "j1c1"
  std::string msg_type{};          // "mt": "cmd", "evt", "rsp"
  std::string resource_type{};     // "rt": "app", "ad", "dev", "cloud", "discovery"
  std::string resource_name{};     // "rn"
  std::string resource_address{};  // "ad" before any "sv"
  std::string service_name{};      // "sv"
  std::string service_address{};   // "ad" after "sv"

  // The topic text in the form the resource type selects. Sets an empty payload type to "j1"
  // in this address first.
  std::string Serialize();

  bool operator==(const Address&) const = default;
};

Result<Address> NewAddressFromString(std::string_view topic);

// A subscription pattern: empty components match anything ("+").
struct TopicPattern {
  std::string payload_type{};
  std::string msg_type{};
  std::string resource_type{};
  std::string resource_name{};
  std::string resource_address{};
  std::string service_name{};
  std::string service_address{};

  std::string String() const;
};

// pt:j1/+/rt:app/rn:<name>/ad:1
TopicPattern TopicPatternApplication(std::string_view app_name);

}  // namespace vizuzado::address
