// The service's public MQTT commands as a client sends them: one connection to the broker, a
// reply topic of the client's own, and for each command the one reply whose "corid" is the
// request's "uid". Not safe to share between threads: one command at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "messaging/message/message.h"
#include "messaging/mqtt/sync_client.h"
#include "messaging/mqtt/transport.h"

namespace vizuzado::ctl {

// Fixed errors the exit status is chosen by (tested with Is through the cause chain).
inline const Error kErrBrokerUnreachable = Error::Fixed("the broker cannot be reached");
inline const Error kErrNoAnswer = Error::Fixed("the service did not answer");
// The service answered with its error report; the message carries the report's "msg".
inline const Error kErrRefused = Error::Fixed("the service refused the command");

// The largest reply taken: the list of 64 sessions is about 21 KB. A larger one is not decoded
// and fails the command (the broker's client library still reads it into memory once).
inline constexpr size_t kMaxReplyBytes = 4 * 1024 * 1024;
// The most of a peer's text an error message quotes.
inline constexpr size_t kExcerptBytes = 200;

// At most `max` bytes of `text`, cut at a character boundary; a cut text ends with "..." and
// the size of the whole. Raw: printing escapes it.
std::string Excerpt(std::string_view text, size_t max = kExcerptBytes);

inline constexpr char kServiceName[] = "vizuzado";
inline constexpr char kCommandTopic[] = "pt:j1/mt:cmd/rt:app/rn:vizuzado/ad:1";

struct BrokerSettings {
  std::string uri;
  std::string user;
  std::string password;
  std::chrono::milliseconds timeout{5000};  // for the connection, and for each answer
};

class CommandClient {
 public:
  // Connects within the time limit and subscribes the client's reply topic. Fails with
  // kErrBrokerUnreachable (wrapped with the reason).
  static Result<std::unique_ptr<CommandClient>> Connect(const BrokerSettings& settings);
  ~CommandClient();
  CommandClient(const CommandClient&) = delete;
  CommandClient& operator=(const CommandClient&) = delete;

  // Sends command `type` to the service with the value `value` of kind `value_type` and returns
  // the reply. Fails with kErrNoAnswer when none comes in time, kErrBrokerUnreachable when the
  // request cannot be published, kErrRefused (wrapped with an excerpt of the service's
  // message) for an "evt.error.report", and mqtt::kErrReplyTooLarge for a reply over
  // kMaxReplyBytes.
  Result<message::VexaMessage> Send(std::string type, std::string value_type, message::Value value);

  const std::string& reply_topic() const { return reply_topic_; }

 private:
  CommandClient(std::shared_ptr<mqtt::MqttTransport> transport, std::string reply_topic,
                std::chrono::milliseconds timeout);

  std::shared_ptr<mqtt::MqttTransport> transport_;
  std::unique_ptr<mqtt::SyncClient> sync_;
  std::string reply_topic_;
  std::chrono::milliseconds timeout_;
};

}  // namespace vizuzado::ctl
