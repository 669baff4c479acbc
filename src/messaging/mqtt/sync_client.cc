/*
 * Sends a request over publish and subscribe and blocks the caller until its reply comes or time
 * runs out. Each call registers its own queue with the transport, and a listener thread filters
 * that queue and hands at most one result to the caller through a second queue. Registration comes
 * before publishing, so a quick reply is not missed. The order in which the locals are declared is
 * also the shutdown order, in reverse.
 */
#include "messaging/mqtt/sync_client.h"

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "base/log/log.h"
#include "base/os/scope_guard.h"
#include "base/queue/bounded_queue.h"

namespace vizuzado::mqtt {
namespace {

// Queue of the replies to one request; absorbs a burst of unrelated traffic.
constexpr size_t kReplyQueueCapacity = 10;

class syncClient final : public SyncClient {
 public:
  explicit syncClient(std::shared_ptr<MqttTransport> transport)
      : transport_(std::move(transport)) {}

  void AddSubscription(std::string_view topic) override {
    if (Status ok = transport_->Subscribe(topic); !ok) {
      log::Error("<SyncClient> error subscribing to topic:" + ok.error().message());
    }
  }

  Result<message::VexaMessage> SendVexa(std::string_view topic, message::VexaMessage& request,
                                        int timeout_seconds) override;

  void Stop() override {}

 private:
  std::shared_ptr<MqttTransport> transport_;
};

Result<message::VexaMessage> syncClient::SendVexa(std::string_view topic,
                                                  message::VexaMessage& request,
                                                  int timeout_seconds) {
  const auto timeout = std::chrono::seconds(timeout_seconds);
  // Copied because the transport may change the request while publishing, at the same time as the
  // listener reads these.
  const std::string uid = request.uid;
  const std::string reply_topic = request.response_to_topic;
  // A fresh id for each call keeps concurrent calls from sharing a registration.
  const std::string id = message::NewUUID();
  auto replies = std::make_shared<MessageCh>(kReplyQueueCapacity);
  queue::BoundedQueue<Result<std::shared_ptr<message::VexaMessage>>> matched(1);
  transport_->RegisterChannel(id, replies);

  // Declared after both queues, so it is joined before they are destroyed, and before the cleanup
  // guard, so they are closed before the join.
  std::jthread listener([&](std::stop_token stop) {
    log::Debug("<SyncClient> Msg listener is started");
    while (std::optional<message::Message> msg = replies->Receive(stop)) {
      // Without a readable correlation id the topic is the only clue. A request that names no
      // reply topic ignores such messages and goes on waiting.
      if (msg->oversized != 0 && !reply_topic.empty() && msg->topic == reply_topic) {
        matched.SendFor(
            Fail(Error::WithCause("a reply of " + std::to_string(msg->oversized) + " bytes",
                                  kErrReplyTooLarge)),
            timeout);
        return;
      }
      // The queue also receives traffic meant for others; only a payload whose correlation id
      // equals this request's uid ends the loop.
      if (!msg->payload || msg->payload->correlation_id != uid) continue;
      matched.SendFor(msg->payload, timeout);
      return;
    }
  });
  // Every way out: after UnregisterChannel returns the transport never touches the queue
  // again, so it can be closed; closing ends the listener, which the jthread then joins.
  os::ScopeGuard cleanup([&] {
    transport_->UnregisterChannel(id);
    replies->Close();
    matched.Close();
  });

  if (Status ok = transport_->PublishToTopic(topic, request); !ok) {
    log::Error("<SyncClient> error publishing to topic:" + ok.error().message());
    return Fail(kErrPublishingFailed);
  }
  // The time limit starts here, after publishing has returned, so the whole call can take longer
  // than `timeout_seconds`.
  std::optional<Result<std::shared_ptr<message::VexaMessage>>> reply = matched.ReceiveFor(timeout);
  if (!reply) {
    log::Info("<SyncClient> No response from queue for " + std::to_string(timeout_seconds));
    return Fail(kErrRequestTimedOut);
  }
  if (!*reply) return Fail(reply->error());
  // Unwraps the optional, the Result and the shared pointer, and returns a copy of the message,
  // which other holders of the pointer may still be reading.
  return ***reply;
}

}  // namespace

std::unique_ptr<SyncClient> NewSyncClient(std::shared_ptr<MqttTransport> transport) {
  return std::make_unique<syncClient>(std::move(transport));
}

}  // namespace vizuzado::mqtt
