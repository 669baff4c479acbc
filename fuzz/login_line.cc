// Login socket lines over any bytes: no crash, and whatever decodes encodes to a line within the
// bound that decodes to the same message again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.h"
#include "internal/login/protocol.h"

namespace login = vizuzado::login;

namespace {

// The index check comes first so that each std::get on b names the alternative b holds and cannot
// throw. The round trip is only as strict as this list: a field left out here could be lost in
// encoding unnoticed.
bool Same(const login::Request& a, const login::Request& b) {
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<login::Login>(&a)) {
    const auto& y = std::get<login::Login>(b);
    return x->key_fingerprint == y.key_fingerprint && x->login == y.login &&
           x->command == y.command && x->recording == y.recording &&
           x->recording_error == y.recording_error && x->sshd_pid == y.sshd_pid;
  }
  if (const auto* x = std::get_if<login::RecordingRemoved>(&a)) {
    const auto& y = std::get<login::RecordingRemoved>(b);
    return x->recording == y.recording && x->size == y.size;
  }
  // Reached without a test of its own, so a further alternative in Request needs its branch above;
  // std::get would throw on it here.
  const auto& x = std::get<login::Logout>(a);
  const auto& y = std::get<login::Logout>(b);
  return x.duration == y.duration && x.exit_status == y.exit_status && x.bytes_in == y.bytes_in &&
         x.bytes_out == y.bytes_out && x.recording_size == y.recording_size &&
         x.recording_sha256 == y.recording_sha256 && x.truncated == y.truncated &&
         x.recording_error == y.recording_error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  if (auto request = login::DecodeRequest(raw)) {
    // The visit picks the Encode overload for the alternative that was decoded.
    const std::string line = std::visit([](const auto& m) { return login::Encode(m); }, *request);
    VZ_FUZZ_CHECK(line.size() <= login::kMaxLineBytes + 1, line.substr(0, 200));
    auto again = login::DecodeRequest(line);
    // Must precede the comparison, which dereferences again; a failed check aborts, so the next
    // line runs only with a value.
    VZ_FUZZ_CHECK(again.has_value(), line.substr(0, 200));
    VZ_FUZZ_CHECK(Same(*request, *again), line.substr(0, 200));
  }
  // Tried on the same bytes whether or not they decoded as a request. Of an answer, only
  // session_id is compared.
  if (auto answer = login::DecodeAnswer(raw)) {
    auto again = login::DecodeAnswer(login::Encode(*answer));
    VZ_FUZZ_CHECK(again && again->session_id == answer->session_id, answer->session_id);
  }
  // Run for crashes alone; the result is not checked.
  static_cast<void>(login::DecodeOk(raw));
  return 0;
}
