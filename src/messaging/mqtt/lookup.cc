#include "messaging/mqtt/lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/os/timeout.h"
#include "base/text/printable.h"

namespace vizuzado::mqtt {
namespace {

// One getaddrinfo_a request; glibc reads and writes it until the lookup has ended.
struct Request {
  std::string host;
  addrinfo hints{};
  gaicb cb{};
};

// Requests whose lookup outlived its deadline. Never destroyed: glibc may still be writing to
// one when the process ends.
std::mutex abandoned_mu;
auto* const abandoned = new std::vector<std::unique_ptr<Request>>();  // guarded by abandoned_mu

void Release(Request& r) {
  if (r.cb.ar_result != nullptr) freeaddrinfo(r.cb.ar_result);
  r.cb.ar_result = nullptr;
}

void SweepAbandoned() {
  std::lock_guard lock(abandoned_mu);
  std::erase_if(*abandoned, [](const std::unique_ptr<Request>& r) {
    if (gai_error(&r->cb) == EAI_INPROGRESS) return false;
    Release(*r);
    return true;
  });
}

void Abandon(std::unique_ptr<Request> r) {
  gai_cancel(&r->cb);  // a lookup already begun goes on; the sweep frees it once it ends
  std::lock_guard lock(abandoned_mu);
  abandoned->push_back(std::move(r));
}

Error LookupError(const std::string& host, int rc) {
  return Errorf("cannot look up {}: {}", text::Quote(host), gai_strerror(rc));
}

// The numeric forms of the addresses in `list`, in its order, without repeats.
std::vector<std::string> NumericAddresses(const addrinfo* list) {
  std::vector<std::string> addresses;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof(text), nullptr, 0, NI_NUMERICHOST) !=
        0) {
      continue;
    }
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.emplace_back(text);
    }
  }
  return addresses;
}

}  // namespace

Result<std::vector<std::string>> LookUp(env::Env& env, const std::string& host,
                                        env::SteadyTime deadline) {
  // An address needs no resolver and no thread: the common case of a hub's own broker.
  {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer cannot follow the resolver threads glibc starts for getaddrinfo_a, so a
    // sanitized build looks names up on the caller's thread, without the deadline.
    hints.ai_flags = 0;
#endif
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) == 0) {
      std::vector<std::string> addresses = NumericAddresses(result);
      freeaddrinfo(result);
      if (!addresses.empty()) return addresses;
    }
  }
  SweepAbandoned();
  auto r = std::make_unique<Request>();
  r->host = host;
  r->hints.ai_family = AF_UNSPEC;
  r->hints.ai_socktype = SOCK_STREAM;
  r->cb.ar_name = r->host.c_str();
  r->cb.ar_request = &r->hints;
  gaicb* list[1] = {&r->cb};
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0)
    return Fail(LookupError(host, rc));

  int rc = 0;
  while ((rc = gai_error(&r->cb)) == EAI_INPROGRESS) {
    const env::Duration left = deadline - env.SteadyNow();
    if (left <= env::Duration::zero()) {
      Abandon(std::move(r));
      return Fail(kErrLookupTimedOut);
    }
    const timespec wait = os::ToTimespec(std::min<env::Duration>(left, kLookupSlice));
    gai_suspend(list, 1, &wait);  // returns on completion, time-out or a signal alike
  }
  if (rc != 0) {
    Release(*r);
    return Fail(LookupError(host, rc));
  }

  std::vector<std::string> addresses = NumericAddresses(r->cb.ar_result);
  Release(*r);
  if (addresses.empty()) return Fail(Errorf("cannot look up {}: no address", text::Quote(host)));
  return addresses;
}

}  // namespace vizuzado::mqtt
