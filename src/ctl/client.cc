/*
 * Opens one broker connection and sends commands over it, turning each outcome into a reply or an
 * error the exit status can be chosen by. Connect first tries the broker's port with a plain TCP
 * connection, then starts the transport and subscribes the reply topic. The name look-up, the TCP
 * attempts and the transport's pauses share one deadline. Send puts the reply topic into each
 * request, so the subscription has to stand before the first command.
 */
#include "ctl/client.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "base/env/env.h"
#include "base/json/utf8.h"
#include "base/os/errno_error.h"
#include "base/os/io.h"
#include "base/os/timeout.h"
#include "base/os/unique_fd.h"
#include "framework/router/router.h"
#include "messaging/address/address.h"
#include "messaging/mqtt/lookup.h"

namespace vizuzado::ctl {
namespace {

using Clock = std::chrono::steady_clock;

// poll takes a negative timeout as no limit, so a deadline already passed gives 0 here.
std::chrono::milliseconds Left(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// The real clocks, with every wait cut short at `deadline`: Start's pauses between attempts
// never run past the time limit.
class DeadlineEnv final : public env::Env {
 public:
  explicit DeadlineEnv(Clock::time_point deadline) : deadline_(deadline) {}
  env::SystemTime SystemNow() override { return env::Real()->SystemNow(); }
  env::SteadyTime SteadyNow() override { return env::Real()->SteadyNow(); }
  bool WaitUntil(std::stop_token stop, env::SteadyTime deadline) override {
    return env::Real()->WaitUntil(std::move(stop), std::min(deadline, deadline_));
  }

 private:
  const env::SteadyTime deadline_;
};

// One TCP connection attempt to `ai`, given up at `deadline`.
Status TryConnect(const addrinfo& ai, Clock::time_point deadline) {
  // Non-blocking, so that connect returns at once and the waiting is done by poll, where the
  // deadline applies. The descriptor is closed on return: only whether the connection opens
  // matters here.
  const os::UniqueFd fd(
      socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (!fd.valid()) return Fail(os::Errno(errno));
  if (connect(fd.get(), ai.ai_addr, ai.ai_addrlen) == 0) return {};
  if (errno != EINPROGRESS) return Fail(os::Errno(errno));
  pollfd p{fd.get(), POLLOUT, 0};
  // The time left is worked out inside the lambda, so a poll repeated after a signal waits for the
  // remainder and not for the full time again.
  const int ready =
      os::RetryOnInterrupt([&] { return poll(&p, 1, os::ToPollTimeout(Left(deadline))); });
  if (ready == 0) return Fail(Error("no answer"));
  // poll also reports a refused connection as ready, so the outcome is read from SO_ERROR: 0 means
  // connected, ECONNREFUSED that nothing listens there.
  int err = 0;
  socklen_t len = sizeof err;
  if (ready < 0 || getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    return Fail(os::Errno(errno));
  }
  if (err != 0) return Fail(os::Errno(err));
  return {};
}

// The MQTT library's connect waits as long as the system's TCP does for a host that does not
// answer; this reaches the broker's port first, within the time limit.
// The name is looked up as the transport does, within the same time limit.
Status Reachable(const mqtt::Endpoint& ep, Clock::time_point deadline) {
  auto addresses = mqtt::LookUp(*env::Real(), ep.host, deadline);
  if (!addresses) return Fail(Errorf("{}: {}", ep.host, addresses.error().message()));
  // Returned as it is when the look-up gives an empty list. Otherwise each attempt overwrites it,
  // and a failure reports the last address tried.
  Status last = Fail(Error("no address"));
  for (const std::string& address : *addresses) {
    // Numeric already: this asks no resolver, it only fills in the socket address.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(address.c_str(), std::to_string(ep.port).c_str(), &hints, &found);
    if (rc != 0) {
      last = Fail(Errorf("{}: {}", address, gai_strerror(rc)));
      continue;
    }
    // The addresses share one deadline, so a silent one can use up the time of those after it. The
    // first that connects ends the loop.
    last = TryConnect(*found, deadline);
    freeaddrinfo(found);
    if (last) break;
  }
  return last;
}

}  // namespace

// The suffix comes on top of `max`. With "aéb" (4 bytes) and a `max` of 2, the two-byte "é" would
// end at 3, so the result is "a... (4 bytes)".
std::string Excerpt(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t end = 0;
  while (end < text.size()) {
    char32_t cp;
    // At least one byte per step, so that the loop moves on whatever DecodeRune returns.
    const size_t n = std::max<size_t>(1, json::DecodeRune(text, end, cp));
    if (end + n > max) break;
    end += n;
  }
  return fmt::format("{}... ({} bytes)", text.substr(0, end), text.size());
}

Result<std::unique_ptr<CommandClient>> CommandClient::Connect(const BrokerSettings& settings) {
  const auto deadline = Clock::now() + settings.timeout;
  // Puts the reason into the message and kErrBrokerUnreachable into the cause chain, where Is
  // finds it.
  auto unreachable = [&](const Error& cause) {
    return Fail(Error::WithCause(
        fmt::format("cannot reach the broker at {}: {}", settings.uri, cause.message()),
        kErrBrokerUnreachable));
  };
  auto ep = mqtt::ParseServerUri(settings.uri);
  if (!ep) return unreachable(ep.error());
  if (auto ok = Reachable(*ep, deadline); !ok) return unreachable(ok.error());

  // A broker drops the older connection when a second one arrives with the same client id; the
  // process id keeps two runs on one host apart.
  const std::string id = fmt::format("vizuzadoctl-{}", getpid());
  mqtt::TransportOptions options;
  options.env = std::make_shared<DeadlineEnv>(deadline);
  options.max_payload_bytes = kMaxReplyBytes;
  // Whole seconds, rounded up and at least one: 5000 ms gives 5 s, 5200 ms gives 6 s and 200 ms
  // gives 1 s.
  options.ack_timeout = std::max<std::chrono::seconds>(
      std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(settings.timeout));
  options.username = settings.user;
  options.password = settings.password;
  auto transport = mqtt::NewMqttTransport(settings.uri, id, options);
  transport->SetDefaultSource("vizuzadoctl");
  if (auto ok = transport->Start(); !ok) return unreachable(ok.error());
  address::Address reply_to{.payload_type = "j1",
                            .msg_type = "rsp",
                            .resource_type = "app",
                            .resource_name = "vizuzadoctl",
                            .resource_address = std::to_string(getpid())};
  // The constructor is private, so make_unique cannot call it. The client owns the transport
  // before Subscribe runs, so a failed subscription stops the transport through the destructor.
  std::unique_ptr<CommandClient> client(
      new CommandClient(transport, reply_to.Serialize(), settings.timeout));
  if (auto ok = transport->Subscribe(client->reply_topic_); !ok) return unreachable(ok.error());
  return client;
}

CommandClient::CommandClient(std::shared_ptr<mqtt::MqttTransport> transport,
                             std::string reply_topic, std::chrono::milliseconds timeout)
    : transport_(std::move(transport)),
      sync_(mqtt::NewSyncClient(transport_)),
      reply_topic_(std::move(reply_topic)),
      timeout_(timeout) {}

// The body runs before the members are destroyed, so `sync_` still exists while the transport
// stops.
CommandClient::~CommandClient() { transport_->Stop(); }

Result<message::VexaMessage> CommandClient::Send(std::string type, std::string value_type,
                                                 message::Value value) {
  auto request = message::NewMessage(std::move(type), kServiceName, std::move(value_type),
                                     std::move(value), std::nullopt, std::nullopt, nullptr);
  // Has to be set before SendVexa, as this is the topic the client has subscribed.
  request.response_to_topic = reply_topic_;
  // The request-response client counts in whole seconds.
  const auto seconds =
      std::max<int>(1, static_cast<int>(std::chrono::ceil<std::chrono::seconds>(timeout_).count()));
  auto reply = sync_->SendVexa(kCommandTopic, request, seconds);
  if (!reply) {
    if (Is(reply.error(), mqtt::kErrRequestTimedOut)) {
      return Fail(Error::WithCause(
          fmt::format("the service did not answer {} within {} s", request.type, seconds),
          kErrNoAnswer));
    }
    // Keeps its own cause, which is neither kErrNoAnswer nor kErrBrokerUnreachable. Every failure
    // after this one counts as a request that could not be sent.
    if (Is(reply.error(), mqtt::kErrReplyTooLarge)) {
      return Fail(Wrap(reply.error(),
                       "the service's answer to {} is larger than the {} MiB vizuzadoctl takes",
                       request.type, kMaxReplyBytes / (1024 * 1024)));
    }
    return Fail(
        Error::WithCause(fmt::format("cannot send {}: {}", request.type, reply.error().message()),
                         kErrBrokerUnreachable));
  }
  // The error report arrives as an ordinary reply and becomes a failure here. A missing or empty
  // "msg" gives the stock text.
  if (reply->type == router::kErrorReport) {
    std::string msg;
    if (reply->properties) {
      if (auto it = reply->properties->find("msg"); it != reply->properties->end())
        msg = it->second;
    }
    return Fail(Error::WithCause(msg.empty() ? "the service answered with an error" : Excerpt(msg),
                                 kErrRefused));
  }
  return std::move(*reply);
}

}  // namespace vizuzado::ctl
