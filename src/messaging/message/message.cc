// Building messages: the uid and creation time every new message carries.
#include "messaging/message/message.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <iterator>
#include <system_error>
#include <utility>

namespace vizuzado::message {

// Builds new messages and fills in what the caller does not supply: creation time, uid, version
// and the link to a request. NewStringMessage and NewObjectMessage only pick the kind text and the
// matching Value alternative, then hand everything to NewMessage. That function reads the clock,
// draws the uid and moves the arguments in. A failed draw throws out of all three, so no
// half-built message is returned.
std::string FormatCreationTime(std::chrono::system_clock::time_point now) {
  // Rounding down keeps the milliseconds within 0 to 999 even before 1970: -0.5 s gives second -1
  // and 500 ms.
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now - secs).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (millis != 0) {
    // Padding must come before trimming: 50 ms becomes "050", then ".05". The loop stops because a
    // non-zero count has a non-zero digit.
    std::string frac = fmt::format("{:03}", millis);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    // The sign is written separately, so the division works on the magnitude: -12600 gives 3 and
    // 210 % 60 = 30, hence "-03:30".
    const long abs = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
  }
  return out;
}

std::string NewUUID(const RandomSource& source) {
  uint8_t id[16];
  size_t have = 0;
  while (have < sizeof id) {
    const ssize_t n = source(id + have, sizeof id - have);
    // An interrupted call wrote nothing, so the same range is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A source that gives nothing without an error would loop for ever; count it as failed.
      const int err = n < 0 ? errno : EIO;
      throw std::system_error(err, std::generic_category(), "message: cannot draw a random uid");
    }
    have += static_cast<size_t>(n);
  }
  id[6] = static_cast<uint8_t>((id[6] & 0x0f) | 0x40);  // version 4
  id[8] = static_cast<uint8_t>((id[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < sizeof id; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    fmt::format_to(std::back_inserter(out), "{:02x}", id[i]);
  }
  return out;
}

std::string NewUUID() {
  // getrandom draws from the kernel's pool and blocks until it is ready; it never falls back to
  // weaker randomness.
  return NewUUID([](void* buf, size_t len) { return getrandom(buf, len, 0); });
}

VexaMessage NewMessage(std::string type, std::string service, std::string value_type, Value value,
                       std::optional<Props> props, std::optional<Tags> tags,
                       const VexaMessage* request) {
  VexaMessage msg;
  msg.creation_time = FormatCreationTime(std::chrono::system_clock::now());
  msg.uid = NewUUID();
  msg.type = std::move(type);
  msg.service = std::move(service);
  msg.value_type = std::move(value_type);
  // Nothing here checks that the value's alternative fits value_type; the caller must pass a
  // matching pair.
  msg.value = std::move(value);
  msg.properties = std::move(props);
  msg.tags = std::move(tags);
  msg.version = "1";
  // The uid is copied, so the request need not outlive this call.
  if (request != nullptr) msg.correlation_id = request->uid;
  return msg;
}

VexaMessage NewStringMessage(std::string type, std::string service, std::string value,
                             std::optional<Props> props, std::optional<Tags> tags,
                             const VexaMessage* request) {
  return NewMessage(std::move(type), std::move(service), "string", std::move(value),
                    std::move(props), std::move(tags), request);
}

VexaMessage NewObjectMessage(std::string type, std::string service, std::string object_json,
                             std::optional<Props> props, std::optional<Tags> tags,
                             const VexaMessage* request) {
  // The wrapper keeps JSON text apart from a plain string in the variant. value_obj stays empty in
  // a built message.
  return NewMessage(std::move(type), std::move(service), "object",
                    ObjectJson{std::move(object_json)}, std::move(props), std::move(tags), request);
}

}  // namespace vizuzado::message
