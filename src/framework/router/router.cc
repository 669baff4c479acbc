/*
 * Takes messages from the transport, runs them through the routings and publishes the replies.
 * Start registers a bounded queue on the transport, and each worker receives from it and calls
 * Process for every routing in table order: voters first, then the handler, then Reply.
 * messageHandler turns a processor's result into a reply with a proposed address; Reply settles
 * the final address and the correlation id. When the table has a quick routing, HandleQuick may
 * run the same Process on the transport's thread instead. lock_ covers starting, stopping and
 * option changes, while the probe counts have their own mutex.
 */
#include "framework/router/router.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log/log.h"
#include "base/os/scope_guard.h"
#include "base/queue/bounded_queue.h"
#include "base/stack/stack.h"

namespace vizuzado::router {

using message::Props;
using mqtt::MessageCh;

namespace {

const VexaMessage& EmptyPayload() {
  static const VexaMessage empty;
  return empty;
}

// Lets the report and crash paths read the service and type of a message without a payload as
// empty fields instead of dereferencing null.
const VexaMessage& PayloadOf(const Message& msg) {
  return msg.payload ? *msg.payload : EmptyPayload();
}

// Serializes a copy, so the shared address stays untouched whatever Serialize does to its object.
// A null address gives an empty string.
std::string Render(const std::shared_ptr<Address>& addr) {
  if (!addr) return "";
  Address copy = *addr;
  return copy.Serialize();
}

// The message as JSON for a log field; a message that does not encode is described by the
// fields that identify it.
std::string Describe(const VexaMessage& msg) {
  if (auto json = message::SerializeToJson(msg)) return *json;
  return "{type:" + msg.type + " serv:" + msg.service + " uid:" + msg.uid + "}";
}

// The base address with message type "evt" and no global prefix.
std::shared_ptr<Address> ProposedAddress(const MessageHandlerSettings& settings,
                                         const Message& request) {
  // A configured default address wins over the request's own; with neither, the base stays
  // default-constructed.
  Address base;
  if (settings.default_address) {
    base = *settings.default_address;
  } else if (request.addr) {
    base = *request.addr;
  }
  // Built field by field, so the base's global prefix is left behind; ReplyAddress puts the
  // request's prefix in when preserve_global_prefix is set.
  auto addr = std::make_shared<Address>();
  addr->payload_type = base.payload_type;
  addr->msg_type = "evt";
  addr->resource_type = base.resource_type;
  addr->resource_name = base.resource_name;
  addr->resource_address = base.resource_address;
  addr->service_name = base.service_name;
  addr->service_address = base.service_address;
  return addr;
}

Props ReportProps(const Message& request) {
  const VexaMessage& req = PayloadOf(request);
  return Props{{"cmd_topic", request.topic}, {"cmd_service", req.service}, {"cmd_type", req.type}};
}

// Maps a processor's outcome to what the router should send: a payload becomes the reply, an error
// becomes an error report, and an empty success becomes a success report or nothing, depending on
// the settings.
class messageHandler final : public MessageHandler {
 public:
  messageHandler(std::shared_ptr<MessageProcessor> processor, MessageHandlerSettings settings)
      : processor_(std::move(processor)), settings_(std::move(settings)) {}

  std::optional<Message> Handle(const Message& msg) override {
    MessageHandlerLocker* locker = settings_.locker.get();
    // A taken lock returns before the guard below exists, so this call never releases a lock that
    // another message holds. The message is answered with an error, not kept for later.
    if (locker && !locker->Lock()) return ErrorReply(msg, kErrLockTaken);
    // Unlocks on every way out, after the reply has been made.
    os::ScopeGuard unlock([locker] {
      if (locker) locker->Unlock();
    });

    // An exception from the processor is not caught here: the guard unlocks while it passes, and
    // the router's Process logs it as a crash.
    ProcessResult result = processor_->Process(msg);
    if (!result) return ErrorReply(msg, result.error());
    // The result has two layers: past the error check it may still hold no payload, so the reply
    // is reached through both with `**result`.
    if (result->has_value()) {
      return Message{.topic = "",
                     .addr = ProposedAddress(settings_, msg),
                     .payload = std::make_shared<VexaMessage>(std::move(**result)),
                     .raw_payload = ""};
    }
    // Without a reply the router publishes nothing, but its statistics callback still runs, with
    // an empty output message.
    if (!settings_.confirm_success) return std::nullopt;
    const VexaMessage& req = PayloadOf(msg);
    return Message{.topic = "",
                   .addr = ProposedAddress(settings_, msg),
                   .payload = std::make_shared<VexaMessage>(
                       message::NewMessage("evt.success.report", req.service, "null", {},
                                           ReportProps(msg), std::nullopt, msg.payload.get())),
                   .raw_payload = ""};
  }

 private:
  // Silent errors suppress only the reply; the failure is logged in either case.
  std::optional<Message> ErrorReply(const Message& msg, const Error& err) {
    const VexaMessage& req = PayloadOf(msg);
    log::Error(
        "handler failed to process incoming message",
        {{"error", err}, {"topic", msg.topic}, {"service", req.service}, {"type", req.type}});
    if (settings_.silent_errors) return std::nullopt;

    Props props = ReportProps(msg);
    // The report's value is the same fixed sentence for every failure, so the error's own text
    // travels in "msg".
    props["msg"] = err.message();
    auto reply = std::make_shared<VexaMessage>(message::NewMessage(
        kErrorReport, req.service, "string", std::string("failed to process incoming message"),
        std::move(props), std::nullopt, msg.payload.get()));
    // The check below uses the proposed address, so when a default address is set, its resource
    // type decides and not the request's. A storage already present on the reply is kept.
    auto addr = ProposedAddress(settings_, msg);
    // Device event recorders are told not to keep the report.
    if (addr->resource_type == "dev" && !reply->storage) {
      reply->storage = message::Storage{.strategy = "skip", .sub_value = ""};
    }
    return Message{
        .topic = "", .addr = std::move(addr), .payload = std::move(reply), .raw_payload = ""};
  }

  const std::shared_ptr<MessageProcessor> processor_;
  const MessageHandlerSettings settings_;
};

// Each run gets a new queue and new workers, and StopLocked drops both, so nothing queued in one
// run reaches the next.
class router final : public Router {
 public:
  router(std::shared_ptr<mqtt::MqttTransport> mqtt, std::string channel_id,
         std::vector<Routing> routing)
      : channel_id_(std::move(channel_id)), routing_(std::move(routing)), mqtt_(std::move(mqtt)) {}

  // The registered callback and the workers use this object, so the channel must be unregistered
  // and the workers joined before the members go.
  ~router() override {
    std::lock_guard lock(lock_);
    if (queue_) StopLocked();
  }

  Status Start() override {
    std::lock_guard lock(lock_);
    if (queue_) return Fail(kErrAlreadyRunning);
    // Copied before the channel is registered, because HandleQuick may read it on the transport's
    // thread from that moment on. Later WithOptions calls change only cfg_.
    running_cfg_ = cfg_;
    queue_ = std::make_shared<MessageCh>(running_cfg_.buffer);
    // One quick routing is enough to register the filter, which then decides message by message; a
    // table without any is spared the second round of voting.
    if (std::ranges::any_of(routing_, &Routing::quick)) {
      mqtt_->RegisterFilteredChannel(channel_id_, queue_,
                                     [this](const Message& msg) { return HandleQuick(msg); });
    } else {
      mqtt_->RegisterChannel(channel_id_, queue_);
    }
    try {
      // A negative count becomes 0, since reserve would turn it into a huge size. With 0 workers
      // nothing takes from the queue, so a probe times out.
      const int n = std::max(running_cfg_.concurrency, 0);
      workers_.reserve(n);
      for (int i = 0; i < n; ++i) {
        // Each worker holds its own reference to the queue, so the queue outlives the thread's use
        // of it.
        workers_.emplace_back([this, q = queue_](std::stop_token stop) { Work(stop, *q); });
      }
    } catch (const std::system_error& e) {
      // Undoes a partial start: if the third of five threads cannot be created, the two running
      // ones are stopped and joined, the channel is unregistered, and Start can be called again.
      StopLocked();
      return Fail(Errorf("message router: cannot start a worker: {}", e.what()));
    }
    return {};
  }

  Status Stop() override {
    std::lock_guard lock(lock_);
    if (!queue_) return Fail(kErrNotRunning);
    StopLocked();
    return {};
  }

  Router& WithOptions(std::vector<Option> options) override {
    std::lock_guard lock(lock_);
    for (auto& opt : options) opt(cfg_);
    return *this;
  }

  bool Probe(std::chrono::milliseconds wait) override {
    // The queue is copied out under lock_ and used after its release, so a waiting probe does not
    // hold up Stop, and a Stop meanwhile does not destroy the queue under it.
    std::shared_ptr<MessageCh> queue;
    {
      // A start or stop in progress holds the lock: no probe can be answered then.
      std::unique_lock lock(lock_, std::try_to_lock);
      if (!lock.owns_lock() || !queue_) return false;
      queue = queue_;
    }
    // Held from the numbering until wait_for releases it, so a worker that takes the probe at once
    // cannot record it before this thread is waiting.
    std::unique_lock lock(probe_mu_);
    // Numbered, so that a probe dropped with the queue of an earlier run is no debt.
    const uint64_t mine = ++probes_offered_;
    // A refused offer uses up its number, which does no harm: the next probe gets a higher one,
    // and waiting compares with "at least".
    if (!queue->TryOffer(Message{.topic = "",
                                 .addr = probe_tag_,
                                 .payload = nullptr,
                                 .raw_payload = std::to_string(mine)})) {
      return false;
    }
    // With probes 7 and 8 queued, a worker that records 8 first also satisfies the caller waiting
    // for 7, since either shows that a worker is taking items.
    return probe_cv_.wait_for(lock, wait, [&] { return probes_taken_ >= mine; });
  }

 private:
  // Unregistering first means nothing more arrives; messages still queued are dropped with
  // the queue.
  void StopLocked() {
    mqtt_->UnregisterChannel(channel_id_);
    // All workers are asked to stop before the first join, so they finish side by side and the
    // wait is about that of the slowest handler, not the sum.
    for (auto& w : workers_) w.request_stop();
    for (auto& w : workers_) w.join();
    workers_.clear();
    // Comes last because an empty queue_ is what marks the router as stopped.
    queue_.reset();
  }

  void Work(std::stop_token stop, MessageCh& queue) {
    while (!stop.stop_requested()) {
      std::optional<Message> msg = queue.Receive(stop);
      // The second check drops a message that was received just as the stop was requested, so no
      // new handler starts during a stop.
      if (!msg || stop.stop_requested()) return;
      // Compares the pointers, not the address fields. The number was written by Probe with
      // to_string, so stoull cannot throw here, where no try block would catch it.
      if (msg->addr == probe_tag_) {
        TakeProbe(std::stoull(msg->raw_payload));
        continue;
      }
      // A match does not end the loop: every routing is offered the message, and several may each
      // send a reply.
      for (const Routing& r : routing_) Process(*msg, r);
    }
  }

  // On the transport's reading thread: handles `msg` as a worker would when only quick routings
  // take it, and says so. A voter that throws leaves the message to a worker, which reports it.
  bool HandleQuick(const Message& msg) {
    if (!msg.payload) return false;
    bool taken = false;
    try {
      for (const Routing& r : routing_) {
        // This pass only votes and handles nothing. If a quick and an ordinary routing both match,
        // the whole message goes to a worker, which keeps the table order and avoids handling it
        // twice.
        if (!std::ranges::all_of(r.voters, [&](const auto& v) { return v->Vote(msg); })) continue;
        if (!r.quick) return false;
        taken = true;
      }
    } catch (...) {
      return false;
    }
    if (!taken) return false;
    // Process catches what voters, handlers and callbacks throw, so nothing escapes into the
    // transport's thread.
    for (const Routing& r : routing_) Process(msg, r);
    return true;
  }

  void TakeProbe(uint64_t number) {
    std::lock_guard lock(probe_mu_);
    // Workers may record probes out of order: after 8, a late 7 must not lower the count. Several
    // callers may be waiting for different numbers, hence notify_all.
    probes_taken_ = std::max(probes_taken_, number);
    probe_cv_.notify_all();
  }

  // Each routing has its own try block, so a crash in one does not keep the next from getting the
  // message. A routing with no voters falls through to its handler.
  void Process(const Message& msg, const Routing& r) {
    try {
      if (!msg.payload) return;
      for (const auto& voter : r.voters) {
        if (!voter->Vote(msg)) return;
      }
      // The measured time covers the handler alone, without the voting before it or the publishing
      // after it.
      const auto start = std::chrono::steady_clock::now();
      std::optional<Message> reply = r.handler->Handle(msg);
      const auto took = std::chrono::steady_clock::now() - start;
      if (reply && reply->payload) Reply(msg, *reply);
      if (running_cfg_.stats_callback) {
        // The reply is moved out only after Reply is done with it, so the callback sees the
        // correlation id filled in there.
        running_cfg_.stats_callback(Stats{
            .input_message = msg, .output_message = std::move(reply), .processing_duration = took});
      }
    } catch (...) {
      OnCrash(msg);
    }
  }

  // Completes the reply and publishes it. The reply gets a payload of its own first, since
  // the router fills in "corid" and the transport "src".
  void Reply(const Message& request, Message& reply) {
    std::optional<Address> to = ReplyAddress(request, reply);
    if (!to) return;
    // A payload that no one else holds is the reply's own already.
    if (reply.payload.use_count() != 1) {
      reply.payload = std::make_shared<VexaMessage>(*reply.payload);
    }
    const std::shared_ptr<VexaMessage> out = reply.payload;
    // An id set by the handler is kept. The request's payload is not null here, as Process has
    // already returned for messages without one.
    if (out->correlation_id.empty()) out->correlation_id = request.payload->uid;
    if (Status st = mqtt_->Publish(*to, *out); !st) {
      log::Error(
          "failed to publish response",
          {{"error", st.error()}, {"topic", Render(reply.addr)}, {"message", Describe(*out)}});
    }
  }

  // The request's response topic takes precedence over the handler's proposed address. If it does
  // not parse, the reply is dropped; there is no falling back to the proposed address.
  std::optional<Address> ReplyAddress(const Message& request, const Message& reply) {
    const VexaMessage& req = *request.payload;
    std::optional<Address> to;
    if (!req.response_to_topic.empty()) {
      Result<Address> parsed = address::NewAddressFromString(req.response_to_topic);
      if (!parsed) {
        log::Error("failed to parse respond to topic address", {{"error", parsed.error()},
                                                                {"topic", Render(request.addr)},
                                                                {"message", Describe(req)}});
        return std::nullopt;
      }
      to = std::move(*parsed);
    } else if (reply.addr) {
      to = *reply.addr;
    } else {
      return std::nullopt;
    }
    if (running_cfg_.preserve_global_prefix && request.addr) {
      // Replaces the prefix whichever way the address was chosen, including one that came with the
      // response topic.
      to->global_prefix = request.addr->global_prefix;
    }
    // A peer's "resp_to" could name a wildcard; publishing to one breaks the protocol and the
    // broker would drop the service's connection.
    Address rendered = *to;
    // The check runs on the complete serialized topic, so a wildcard in any part is found,
    // including the prefix copied in above.
    const std::string topic = rendered.Serialize();
    if (topic.find_first_of("+#") != std::string::npos) {
      log::Error("refusing to publish response to a wildcard topic",
                 {{"topic", Render(request.addr)},
                  {"resp_to", req.response_to_topic},
                  {"message", Describe(req)}});
      return std::nullopt;
    }
    return to;
  }

  // Call it only from a catch block, since it describes the exception being handled. It is
  // noexcept because an exception leaving a worker thread would terminate the process.
  void OnCrash(const Message& msg) noexcept {
    try {
      const std::string crash = stack::DescribeCurrentException();
      const VexaMessage& req = PayloadOf(msg);
      log::Error("message router: panic occurred while processing message: " + crash,
                 {{"topic", Render(msg.addr)},
                  {"service", req.service},
                  {"type", req.type},
                  {"stack", stack::CurrentStack()}});
      // Runs after the logging, so a callback that throws cannot cost the log record; its
      // exception is swallowed below.
      if (running_cfg_.panic_callback) running_cfg_.panic_callback(msg, crash);
    } catch (...) {
      // Nothing may escape a worker; the crash has been logged as far as was possible.
    }
  }

  const std::string channel_id_;
  const std::vector<Routing> routing_;
  const std::shared_ptr<mqtt::MqttTransport> mqtt_;
  std::mutex lock_;     // held by Start, Stop and WithOptions for their whole duration
  Config cfg_;          // guarded by lock_
  Config running_cfg_;  // set by Start before the workers exist; read-only while they run
  std::shared_ptr<MessageCh> queue_;  // guarded by lock_; present only while running
  // A probe is told from every real message by this address object: the transport never
  // hands over one of its own.
  const std::shared_ptr<Address> probe_tag_ = std::make_shared<Address>();
  std::mutex probe_mu_;  // guards the counts; never held with lock_
  std::condition_variable probe_cv_;
  uint64_t probes_offered_ = 0;
  uint64_t probes_taken_ = 0;          // the highest number a worker has taken
  // Declared last and so destroyed first: any thread still in here is joined before the members it
  // uses are gone.
  std::vector<std::jthread> workers_;  // guarded by lock_
};

}  // namespace

MessageHandlerOption WithSilentErrors() {
  return [](MessageHandlerSettings& s) { s.silent_errors = true; };
}
// The option keeps its own address and copies it out on each use, so one option can serve several
// handlers.
MessageHandlerOption WithDefaultAddress(Address addr) {
  return [addr = std::move(addr)](MessageHandlerSettings& s) { s.default_address = addr; };
}
MessageHandlerOption WithConfirmSuccess() {
  return [](MessageHandlerSettings& s) { s.confirm_success = true; };
}
// The locker is shared, not copied: handlers given the same one exclude each other as well as
// themselves.
MessageHandlerOption WithLocker(std::shared_ptr<MessageHandlerLocker> locker) {
  return [locker = std::move(locker)](MessageHandlerSettings& s) { s.locker = locker; };
}

std::shared_ptr<MessageHandler> NewMessageHandler(std::shared_ptr<MessageProcessor> processor,
                                                  std::vector<MessageHandlerOption> options) {
  MessageHandlerSettings settings;
  for (auto& opt : options) opt(settings);
  return std::make_shared<messageHandler>(std::move(processor), std::move(settings));
}

// Wraps the function in a MessageProcessorFn and goes on through the overload above, so both kinds
// of processor behave alike.
std::shared_ptr<MessageHandler> NewMessageHandler(MessageProcessorFunc processor,
                                                  std::vector<MessageHandlerOption> options) {
  return NewMessageHandler(std::make_shared<MessageProcessorFn>(std::move(processor)),
                           std::move(options));
}

Routing NewRouting(std::shared_ptr<MessageHandler> handler,
                   std::vector<std::shared_ptr<MessageVoter>> voters) {
  return Routing{.handler = std::move(handler), .voters = std::move(voters)};
}

Routing Quick(Routing routing) {
  routing.quick = true;
  return routing;
}

std::shared_ptr<MessageVoter> ForService(std::string service) {
  return std::make_shared<MessageVoterFn>([service = std::move(service)](const Message& m) {
    return m.payload && m.payload->service == service;
  });
}

std::shared_ptr<MessageVoter> ForType(std::string msg_type) {
  return std::make_shared<MessageVoterFn>([msg_type = std::move(msg_type)](const Message& m) {
    return m.payload && m.payload->type == msg_type;
  });
}

// Looks at the topic alone, so it would accept a message without a payload, but Process drops
// those before asking a voter.
std::shared_ptr<MessageVoter> ForTopic(std::string topic) {
  return std::make_shared<MessageVoterFn>(
      [topic = std::move(topic)](const Message& m) { return m.topic == topic; });
}

// The order matters because Process runs in table order: {{a, b}, {}, {c}} gives a, b, c, and
// empty lists add nothing.
std::vector<Routing> Combine(std::vector<std::vector<Routing>> lists) {
  std::vector<Routing> all;
  for (auto& list : lists) {
    for (auto& r : list) all.push_back(std::move(r));
  }
  return all;
}

Option WithBuffer(size_t buffer) {
  return [buffer](Config& c) { c.buffer = buffer; };
}
// The number is stored as given; Start raises a negative one to 0.
Option WithConcurrency(int concurrency) {
  return [concurrency](Config& c) { c.concurrency = concurrency; };
}
Option WithPreserveGlobalPrefix() {
  return [](Config& c) { c.preserve_global_prefix = true; };
}
// An empty callback is allowed: it is tested before the call, and crashes are then only logged.
Option WithPanicCallback(std::function<void(const Message&, const std::string&)> callback) {
  return [callback = std::move(callback)](Config& c) { c.panic_callback = callback; };
}
// The callback runs after the reply was published, so an exception from it is reported as a crash
// but does not take the reply back.
Option WithStatsCallback(std::function<void(const Stats&)> callback) {
  return [callback = std::move(callback)](Config& c) { c.stats_callback = callback; };
}

// Only stores its arguments; the transport is first used by Start, and the routings cannot change
// afterwards.
std::unique_ptr<Router> NewRouter(std::shared_ptr<mqtt::MqttTransport> transport,
                                  std::string channel_id, std::vector<Routing> routings) {
  return std::make_unique<router>(std::move(transport), std::move(channel_id), std::move(routings));
}

}  // namespace vizuzado::router
