// The request–response client: publishes one request on a transport and waits, with a time
// limit, for the first message on a subscribed topic whose "corid" is the request's "uid". It
// owns no connection of its own. Safe to share between threads; each SendVexa uses a queue of
// its own.
#pragma once

#include <memory>
#include <string_view>

#include "base/error/error.h"
#include "messaging/message/message.h"
#include "messaging/mqtt/transport.h"

namespace vizuzado::mqtt {

inline const Error kErrRequestTimedOut = Error::Fixed("request timed out");
inline const Error kErrPublishingFailed = Error::Fixed("publishing failed");
// A message on the request's reply topic was over the transport's size limit (wrapped with
// its size).
inline const Error kErrReplyTooLarge = Error::Fixed("the reply is over the size limit");

class SyncClient {
 public:
  virtual ~SyncClient() = default;

  // Subscribes the reply topic; a failure is only logged.
  virtual void AddSubscription(std::string_view topic) = 0;
  // Publishes `request` to `topic` (PublishToTopic, which may fill in its "src") and returns
  // the matching reply, or kErrPublishingFailed, or kErrRequestTimedOut after
  // `timeout_seconds`, or kErrReplyTooLarge for a message on the request's "resp_to" topic
  // that the transport dropped for its size (its "corid" cannot be read, so it ends the wait).
  // Leaves nothing registered on the transport on any way out.
  virtual Result<message::VexaMessage> SendVexa(std::string_view topic,
                                                message::VexaMessage& request,
                                                int timeout_seconds) = 0;
  // Nothing to release: the transport belongs to the caller.
  virtual void Stop() = 0;

 protected:
  SyncClient() = default;
  SyncClient(const SyncClient&) = delete;
  SyncClient& operator=(const SyncClient&) = delete;
};

std::unique_ptr<SyncClient> NewSyncClient(std::shared_ptr<MqttTransport> transport);

}  // namespace vizuzado::mqtt
