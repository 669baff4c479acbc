// The message router: takes every message the transport receives, offers it to an ordered list
// of routings, lets each routing whose voters all agree handle it, and publishes the handler's
// reply to the request's "resp_to" topic or else to the request's address with message type
// "evt". Handler errors become "evt.error.report" replies. Several workers share one queue, so
// messages are processed concurrently and replies keep no order; a message that only quick
// routings take is handled at once on the transport's reading thread instead. A crash inside a
// routing is logged with the call stack and the router goes on.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "messaging/address/address.h"
#include "messaging/message/message.h"
#include "messaging/mqtt/transport.h"

namespace vizuzado::router {

using address::Address;
using message::Message;
using message::VexaMessage;

// The type of the reply a handler's error becomes.
inline constexpr char kErrorReport[] = "evt.error.report";

inline const Error kErrAlreadyRunning =
    Error::Fixed("message router: cannot be started as it is already running");
inline const Error kErrNotRunning =
    Error::Fixed("message router: cannot be stopped as it is already not running");
// What a handler with a locker reports when another message holds the lock.
inline const Error kErrLockTaken =
    Error::Fixed("another operation is already running, skipping message");

// Voters, handlers and processors are called from several workers at once: they must be
// safe to share between threads.

// Decides whether a routing handles a message.
class MessageVoter {
 public:
  virtual ~MessageVoter() = default;
  virtual bool Vote(const Message& msg) = 0;
};

// A plain function used as a voter.
class MessageVoterFn final : public MessageVoter {
 public:
  explicit MessageVoterFn(std::function<bool(const Message&)> fn) : fn_(std::move(fn)) {}
  bool Vote(const Message& msg) override { return fn_(msg); }

 private:
  std::function<bool(const Message&)> fn_;
};

// Handles one message: the reply (its `addr` the proposed reply address, `topic` empty), or
// none when nothing is to be sent.
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  virtual std::optional<Message> Handle(const Message& msg) = 0;
};

// What a command writes: a reply payload, none, or an error (which becomes an error report).
using ProcessResult = Result<std::optional<VexaMessage>>;

class MessageProcessor {
 public:
  virtual ~MessageProcessor() = default;
  virtual ProcessResult Process(const Message& msg) = 0;
};

using MessageProcessorFunc = std::function<ProcessResult(const Message&)>;

// A plain function used as a processor.
class MessageProcessorFn final : public MessageProcessor {
 public:
  explicit MessageProcessorFn(MessageProcessorFunc fn) : fn_(std::move(fn)) {}
  ProcessResult Process(const Message& msg) override { return fn_(msg); }

 private:
  MessageProcessorFunc fn_;
};

// Keeps a handler from running twice at once. Lock returns false when the lock is taken,
// else takes it and returns true.
class MessageHandlerLocker {
 public:
  virtual ~MessageHandlerLocker() = default;
  virtual bool Lock() = 0;
  virtual void Unlock() = 0;
};

// The settings of a message handler; all off or none unless an option sets them.
struct MessageHandlerSettings {
  std::optional<Address> default_address;  // base of the proposed reply address
  bool silent_errors = false;              // log handler errors but send no error report
  bool confirm_success = false;            // answer "evt.success.report" when there is no reply
  std::shared_ptr<MessageHandlerLocker> locker;
};

using MessageHandlerOption = std::function<void(MessageHandlerSettings&)>;

MessageHandlerOption WithSilentErrors();
MessageHandlerOption WithDefaultAddress(Address addr);
MessageHandlerOption WithConfirmSuccess();
MessageHandlerOption WithLocker(std::shared_ptr<MessageHandlerLocker> locker);

// The message handler over a processor; options are applied in order.
std::shared_ptr<MessageHandler> NewMessageHandler(std::shared_ptr<MessageProcessor> processor,
                                                  std::vector<MessageHandlerOption> options = {});
std::shared_ptr<MessageHandler> NewMessageHandler(MessageProcessorFunc processor,
                                                  std::vector<MessageHandlerOption> options = {});

// A handler with the ordered voters that decide which messages it handles; a routing without
// voters handles every message. A quick routing's voters and handler are short and never wait
// for anything that comes over the broker's connection, for a child process or for the
// network; at most for a lock held across a local file's replacement. A message that only
// quick routings take skips the queue and the hand-offs to a worker and back
// (mqtt::MqttTransport::RegisterFilteredChannel), and meanwhile no other message is read; to
// find such messages the voters of a table with a quick routing are asked twice, so they must
// decide the same both times.
struct Routing {
  std::shared_ptr<MessageHandler> handler;
  std::vector<std::shared_ptr<MessageVoter>> voters;
  bool quick = false;
};

Routing NewRouting(std::shared_ptr<MessageHandler> handler,
                   std::vector<std::shared_ptr<MessageVoter>> voters = {});
// `routing`, quick.
Routing Quick(Routing routing);

// Exact, case-sensitive comparisons: the payload's "serv", the payload's "type", the topic
// the message arrived on. A message without a payload matches no service or type.
std::shared_ptr<MessageVoter> ForService(std::string service);
std::shared_ptr<MessageVoter> ForType(std::string msg_type);
std::shared_ptr<MessageVoter> ForTopic(std::string topic);

// Joins lists of routings, list after list, each in its own order.
std::vector<Routing> Combine(std::vector<std::vector<Routing>> lists);

// What the statistics callback gets for every handled message.
struct Stats {
  Message input_message;
  std::optional<Message> output_message;
  std::chrono::nanoseconds processing_duration;
};

// The router's settings. The callbacks are called from the workers (and, for messages that only
// quick routings take, the transport's reading thread), several at once.
struct Config {
  size_t buffer = 10;                   // capacity of the router's queue
  int concurrency = 5;                  // number of workers
  bool preserve_global_prefix = false;  // replies keep the request's global prefix
  // The message and the description of the crash.
  std::function<void(const Message&, const std::string&)> panic_callback;
  std::function<void(const Stats&)> stats_callback;
};

using Option = std::function<void(Config&)>;

Option WithBuffer(size_t buffer);
Option WithConcurrency(int concurrency);
Option WithPreserveGlobalPrefix();
Option WithPanicCallback(std::function<void(const Message&, const std::string&)> callback);
Option WithStatsCallback(std::function<void(const Stats&)> callback);

// Start and Stop are serialised; Stop waits (holding that exclusion) for the messages in hand
// and drops the ones still queued. Safe to share between threads; a handler must not call Stop
// of its own router.
class Router {
 public:
  virtual ~Router() = default;
  // Registers a new queue on the transport under the channel id and starts the workers;
  // kErrAlreadyRunning when running.
  virtual Status Start() = 0;
  // Unregisters the queue, stops the workers and waits for them; kErrNotRunning when stopped.
  virtual Status Stop() = 0;
  // Applies options in order; they take effect at the next Start.
  virtual Router& WithOptions(std::vector<Option> options) = 0;
  // For a watchdog: offers an internal probe item to the router's own queue, without waiting
  // for room, and waits at most `wait` for a worker to take it. False when the router is
  // stopped (or starting or stopping), its queue is full or no worker took the probe in time.
  // Routings never see the probe.
  virtual bool Probe(std::chrono::milliseconds wait) = 0;

 protected:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;
};

// A stopped router with the default Config. The destructor stops a running router.
std::unique_ptr<Router> NewRouter(std::shared_ptr<mqtt::MqttTransport> transport,
                                  std::string channel_id, std::vector<Routing> routings);

}  // namespace vizuzado::router
