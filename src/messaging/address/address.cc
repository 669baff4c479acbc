/*
 * Converts between topic text and component fields. Parsing takes "key:value" pieces in whatever
 * order they come and leaves absent ones empty, while rendering writes a fixed order whose length
 * depends on the resource type. The key "ad" serves two fields, told apart by whether "sv" came
 * earlier, so that order matters in both directions. Patterns render separately, with "+" standing
 * in for empty components.
 */
#include "messaging/address/address.h"

#include <string_view>

namespace vizuzado::address {
namespace {

// A component as a topic level: "key:value", or the bare wildcard so that an address can
// also name a subscription.
void AppendComponent(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += '/';
  // The wildcard replaces the whole level, key included: a resource name of "+" gives "+", not
  // "rn:+". Such a topic does not parse back, because a later piece without a colon is refused.
  if (value == "+" || value == "#") {
    out += value;
    return;
  }
  out += key;
  out += ':';
  out += value;
}

// A pattern component: an empty value matches any one level.
void AppendPatternComponent(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += '/';
  if (value.empty()) {
    out += '+';
    return;
  }
  out += key;
  out += ':';
  out += value;
}

// Types whose topics end at the first "ad", five levels in all; "dev" goes on with "sv" and a
// second "ad".
bool IsFiveComponentType(std::string_view resource_type) {
  return resource_type == "app" || resource_type == "ad" || resource_type == "cloud";
}

}  // namespace

Result<Address> NewAddressFromString(std::string_view topic) {
  Address addr;
  if (topic.empty()) return addr;
  size_t start = 0;
  bool first = true;
  // "ad" names the service once an "sv" piece has come before it, even one with an empty name:
  // the dev form renders "sv:" and the service's "ad" after it, and must parse back the same.
  bool seen_service = false;
  while (true) {
    const size_t slash = topic.find('/', start);
    const std::string_view piece = topic.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    const size_t colon = piece.find(':');
    if (colon == std::string_view::npos) {
      // Only the first piece may lack a colon: "home/pt:j1" sets the prefix "home", while
      // "pt:j1/home" fails, and so does "pt:j1/" for its empty last piece.
      if (!first) return Fail(kErrIncorrectAddress);
      addr.global_prefix = std::string(piece);
    } else {
      if (piece.find(':', colon + 1) != std::string_view::npos) return Fail(kErrIncorrectAddress);
      const std::string_view key = piece.substr(0, colon);
      std::string value(piece.substr(colon + 1));
      // A key outside this chain is skipped without an error, and a repeated key overwrites the
      // earlier value.
      if (key == "pt") {
        addr.payload_type = std::move(value);
      } else if (key == "mt") {
        addr.msg_type = std::move(value);
      } else if (key == "rt") {
        addr.resource_type = std::move(value);
      } else if (key == "rn") {
        addr.resource_name = std::move(value);
      } else if (key == "sv") {
        addr.service_name = std::move(value);
        seen_service = true;
      } else if (key == "ad") {
        if (seen_service) {
          addr.service_address = std::move(value);
        } else {
          addr.resource_address = std::move(value);
        }
      }
    }
    first = false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return addr;
}

std::string Address::Serialize() {
  if (payload_type.empty()) payload_type = "j1";
  std::string out;
  // Another resource type, or an empty one, adds no components: the result is then empty, or
  // "home/" with the prefix "home".
  if (IsFiveComponentType(resource_type) || resource_type == "dev" ||
      resource_type == "discovery") {
    AppendComponent(out, "pt", payload_type);
    AppendComponent(out, "mt", msg_type);
    AppendComponent(out, "rt", resource_type);
    if (resource_type != "discovery") {
      AppendComponent(out, "rn", resource_name);
      AppendComponent(out, "ad", resource_address);
      if (resource_type == "dev") {
        AppendComponent(out, "sv", service_name);
        AppendComponent(out, "ad", service_address);
      }
    }
  }
  if (!global_prefix.empty()) return global_prefix + "/" + out;
  return out;
}

// Resource types other than "discovery" and the five-level ones, the empty type included, get all
// seven levels. As "+" stands for exactly one level, a wholly empty pattern matches only topics of
// seven levels.
std::string TopicPattern::String() const {
  std::string out;
  AppendPatternComponent(out, "pt", payload_type);
  AppendPatternComponent(out, "mt", msg_type);
  AppendPatternComponent(out, "rt", resource_type);
  if (resource_type == "discovery") return out;
  AppendPatternComponent(out, "rn", resource_name);
  AppendPatternComponent(out, "ad", resource_address);
  if (IsFiveComponentType(resource_type)) return out;
  AppendPatternComponent(out, "sv", service_name);
  AppendPatternComponent(out, "ad", service_address);
  return out;
}

// The message type stays empty and so renders as "+", which lets every kind of message through. An
// empty app_name would do the same to the name level and match all applications.
TopicPattern TopicPatternApplication(std::string_view app_name) {
  TopicPattern pattern;
  pattern.payload_type = "j1";
  pattern.resource_type = "app";
  pattern.resource_name = std::string(app_name);
  pattern.resource_address = "1";
  return pattern;
}

}  // namespace vizuzado::address
