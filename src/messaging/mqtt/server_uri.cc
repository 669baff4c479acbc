/*
 * Splits a server URI into host, port and TLS flag. The scheme is taken off first, then anything
 * from the first slash on, and what remains is divided into host and port. The port is checked
 * only when one is given.
 */
#include "messaging/mqtt/server_uri.h"

#include <charconv>

#include "base/text/printable.h"

namespace vizuzado::mqtt {
namespace {

constexpr int kPlainPort = 1883;
constexpr int kTlsPort = 8883;

}  // namespace

Result<Endpoint> ParseServerUri(std::string_view uri) {
  Endpoint ep;
  std::string_view rest = uri;
  if (size_t at = uri.find("://"); at != std::string_view::npos) {
    std::string_view scheme = uri.substr(0, at);
    rest = uri.substr(at + 3);
    // The comparison is exact, so an upper-case scheme is refused as unsupported.
    if (scheme == "ssl" || scheme == "tls" || scheme == "mqtts" || scheme == "tcps") {
      ep.tls = true;
    } else if (scheme != "tcp" && scheme != "mqtt") {
      return Fail(Errorf("unsupported MQTT server scheme {}", text::Quote(scheme)));
    }
  }
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  std::string_view port_text;
  if (rest.starts_with('[')) {  // [IPv6]:port
    size_t close = rest.find(']');
    if (close == std::string_view::npos) {
      return Fail(Errorf("bad MQTT server {}", text::Quote(uri)));
    }
    // For "[::1]:1884" the host is "::1" without its brackets, and ":1884" is left for the port.
    ep.host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (rest.starts_with(':')) port_text = rest.substr(1);
  } else if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    ep.host = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
  } else {
    ep.host = rest;
  }
  ep.port = ep.tls ? kTlsPort : kPlainPort;
  if (!port_text.empty()) {
    auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), ep.port);
    // The number must use up the whole text: "1883x" stops early and is refused. "0", "-1" and
    // "70000" parse but fall outside 1 to 65535.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || ep.port <= 0 ||
        ep.port > 65535) {
      return Fail(Errorf("bad port in MQTT server {}", text::Quote(uri)));
    }
  }
  if (ep.host.empty()) return Fail(Errorf("no host in MQTT server {}", text::Quote(uri)));
  return ep;
}

}  // namespace vizuzado::mqtt
