/*
 * Listens on the skyrelay topic of an MQTT broker and answers token requests the way the options
 * ask. Start connects, registers the inbox, subscribes and builds the object, whose thread runs
 * Serve. Serve takes messages from the inbox one by one, lets Handle decide and reply, calls the
 * callback and records the outcome. Requests and WaitForRequests read that record from other
 * threads under mu_. Stop ends the thread before it stops the transport, because Handle publishes
 * through it.
 */
#include "skyrelay/standin_skyrelay.h"

#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "base/text/printable.h"
#include "messaging/message/message.h"

namespace vizuzado::standin {

// "empty" maps to kToken, so the caller has to clear the token itself.
Result<ReplyMode> ParseReplyMode(std::string_view name) {
  if (name == "token" || name == "empty") return ReplyMode::kToken;
  if (name == "silent") return ReplyMode::kSilent;
  if (name == "wrong-type") return ReplyMode::kWrongType;
  if (name == "non-text") return ReplyMode::kNonText;
  return Fail(Errorf("unknown mode {}", text::Quote(name)));
}

std::string ToJsonLine(const SeenRequest& request) {
  // ordered_json keeps the keys in the order written here.
  nlohmann::ordered_json line = {{"event", "request"},         {"type", request.type},
                                 {"uid", request.uid},         {"src", request.src},
                                 {"resp_to", request.resp_to}, {"outcome", request.outcome}};
  // Text from the wire may not be valid UTF-8. dump would throw on it by default; `replace` puts
  // U+FFFD in its place. The indent of -1 keeps the object on one line.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::unique_ptr<Skyrelay>> Skyrelay::Start(
    SkyrelayOptions options, std::function<void(const SeenRequest&)> on_request) {
  // A client id of its own so two stand-ins never knock each other off the broker.
  static std::atomic<int> instances{0};
  // fetch_add returns the old value, so in process 4711 the first id is standin_skyrelay_4711_1
  // and the next ends in _2.
  std::string client_id =
      fmt::format("standin_skyrelay_{}_{}", getpid(), instances.fetch_add(1) + 1);
  auto transport = mqtt::NewMqttTransport(
      options.broker, client_id, {.username = options.username, .password = options.password});
  if (auto started = transport->Start(); !started) {
    return Fail(Wrap(started.error(), "skyrelay: cannot connect to {}", options.broker));
  }
  transport->SetDefaultSource("skyrelay");
  auto inbox = std::make_shared<mqtt::MessageCh>(16);
  // Registered before subscribing, so the inbox is in place when the first message arrives.
  transport->RegisterChannel("standin-skyrelay", inbox);
  if (auto subscribed = transport->Subscribe(kSkyrelayTopic); !subscribed) {
    transport->UnregisterChannel("standin-skyrelay");
    transport->Stop();
    return Fail(Wrap(subscribed.error(), "skyrelay: cannot subscribe {}", kSkyrelayTopic));
  }
  // The constructor is private, so make_unique cannot call it.
  return std::unique_ptr<Skyrelay>(
      new Skyrelay(std::move(options), std::move(on_request), transport, inbox));
}

// server_ is declared last in the class, so its thread starts once the mutex, the record and the
// other members exist. Moving it up would let Serve use members not yet constructed.
Skyrelay::Skyrelay(SkyrelayOptions options, std::function<void(const SeenRequest&)> on_request,
                   std::shared_ptr<mqtt::MqttTransport> transport,
                   std::shared_ptr<mqtt::MessageCh> inbox)
    : options_(std::move(options)),
      on_request_(std::move(on_request)),
      transport_(std::move(transport)),
      inbox_(std::move(inbox)),
      server_([this](std::stop_token stop) { Serve(stop); }) {}

Skyrelay::~Skyrelay() { Stop(); }

// Must not be called from on_request, which runs on the thread joined here. mu_ is released before
// the join because that thread locks it too; holding it would deadlock. A second caller returns at
// once, possibly before the first has finished.
void Skyrelay::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  transport_->UnregisterChannel("standin-skyrelay");
  server_.request_stop();
  if (server_.joinable()) server_.join();
  transport_->Stop();
}

void Skyrelay::Serve(std::stop_token stop) {
  while (auto message = inbox_->Receive(stop)) {
    SeenRequest seen = Handle(*message);
    // Called without mu_, so the callback may use Requests(). It runs before the request is
    // recorded, so once WaitForRequests counts a request, its callback has returned.
    if (on_request_) on_request_(seen);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(seen));
    }
    seen_.notify_all();
  }
}

SeenRequest Skyrelay::Handle(const message::Message& message) {
  SeenRequest seen;
  if (!message.payload) {
    seen.outcome = "undecodable";
    return seen;
  }
  const message::VexaMessage& request = *message.payload;
  seen.type = request.type;
  seen.uid = request.uid;
  seen.src = request.source;
  seen.resp_to = request.response_to_topic;
  if (request.type != kTokenRequestType) {
    seen.outcome = "not a token request";
    return seen;
  }
  int number;
  {
    std::lock_guard lock(mu_);
    // Token requests are counted in silent mode and without a "resp_to" too. With ignore_first =
    // 2, numbers 1 and 2 are ignored and 3 is the first to be answered.
    number = ++token_requests_;
  }
  if (options_.mode == ReplyMode::kSilent || number <= options_.ignore_first) {
    seen.outcome = "ignored";
    return seen;
  }
  if (request.response_to_topic.empty()) {
    seen.outcome = "no resp_to";
    return seen;
  }
  message::VexaMessage reply =
      options_.mode == ReplyMode::kNonText
          ? message::NewMessage(kTokenReportType, "skyrelay", "int", int64_t{42}, std::nullopt,
                                std::nullopt, &request)
          : message::NewStringMessage(
                options_.mode == ReplyMode::kWrongType ? "evt.skyrelay.wrong_report"
                                                       : kTokenReportType,
                "skyrelay", options_.token, std::nullopt, std::nullopt, &request);
  // The requester matches the reply to its request by this id.
  reply.correlation_id = request.uid;
  auto published = transport_->PublishToTopic(request.response_to_topic, reply);
  seen.outcome = published ? "answered" : published.error().message();
  return seen;
}

// Returns a copy, so the caller can walk it while the thread appends.
std::vector<SeenRequest> Skyrelay::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Counts every message seen, not just token requests. The condition is tested before sleeping, so
// a count already reached returns true at once, and it is tested again at the timeout.
bool Skyrelay::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return seen_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

}  // namespace vizuzado::standin
