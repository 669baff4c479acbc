#include "base/text/printable.h"
#include "messaging/mqtt/transport_impl.h"

namespace vizuzado::mqtt::transport_internal {

Error Unanswered(AckOutcome::End end, const Error& timed_out) {
  switch (end) {
    case AckOutcome::End::kConnectionLost:
      return kErrConnectionLost;
    case AckOutcome::End::kStopped:
      return kErrStopped;
    case AckOutcome::End::kTimedOut:
    case AckOutcome::End::kAcknowledged:
      break;
  }
  return timed_out;
}

Result<std::shared_ptr<AckTable::Slot>> mqttTransport::Request(
    const std::function<int(int*)>& send) {
  // Opened before sending: the answer may come before the client tells the id.
  std::shared_ptr<AckTable::Slot> slot = acks_.Open();
  const bool was_running = Running();
  int mid = 0;
  const int rc = send(&mid);
  const int saved_errno = errno;
  if (rc != MOSQ_ERR_SUCCESS) {
    acks_.Withdraw(*slot);
    // A Stop that began while the client was sending can end the send with its disconnect:
    // the request then ended because the transport stops, as one already waiting does.
    if (was_running && !Running()) return Fail(kErrStopped);
    return Fail(ClientError(rc, saved_errno));
  }
  acks_.Number(*slot, mid);
  return slot;
}

Result<AckOutcome> mqttTransport::Exchange(const std::function<int(int*)>& send,
                                           env::SteadyTime deadline) {
  Result<std::shared_ptr<AckTable::Slot>> slot = Request(send);
  if (!slot) return Fail(slot.error());
  return acks_.Wait(**slot, deadline, {});
}

Status mqttTransport::Subscribe(std::string_view topic) {
  if (text::IsBlank(topic)) return {};
  std::lock_guard sub_lock(subs_mu_);
  log::Debug("<MqttAd> Subscribing to topic:" + std::string(topic));
  const std::string t(topic);
  Result<AckOutcome> ack = Exchange(
      [&](int* mid) {
        return client_ == nullptr ? MOSQ_ERR_INVAL
                                  : mosquitto_subscribe(client_, mid, t.c_str(), sub_qos_);
      },
      AckDeadline());
  if (!ack) {
    log::Error("<MqttAd> Can't subscribe. Error :" + ack.error().message());
    return Fail(ack.error());
  }
  if (ack->end == AckOutcome::End::kTimedOut) {
    log::Error("<MqttAd> Subscribe operation timed out");
    return Fail(kErrSubscribeTimedOut);
  }
  if (!ack->acknowledged()) {
    Error err = Unanswered(ack->end, kErrSubscribeTimedOut);
    log::Error("<MqttAd> Can't subscribe. Error :" + err.message());
    return Fail(err);
  }
  if (!ack->granted_qos.empty() && ack->granted_qos[0] == kSubscriptionFailure) {
    log::Error("<MqttAd> Can't subscribe. Error :" + kErrSubscriptionRefused.message());
    // Recorded all the same: the refusal may be lifted, and every reconnection asks again.
    subs_[t] = sub_qos_;
    return Fail(kErrSubscriptionRefused);
  }
  subs_[t] = sub_qos_;
  return {};
}

Status mqttTransport::Unsubscribe(std::string_view topic) {
  if (topic.empty()) return {};
  std::lock_guard sub_lock(subs_mu_);
  log::Debug("<MqttAd> Unsubscribing from topic:" + std::string(topic));
  const std::string t(topic);
  Result<AckOutcome> ack = Exchange(
      [&](int* mid) {
        return client_ == nullptr ? MOSQ_ERR_INVAL : mosquitto_unsubscribe(client_, mid, t.c_str());
      },
      AckDeadline());
  if (!ack) return Fail(ack.error());
  if (ack->end == AckOutcome::End::kTimedOut) {
    log::Error("<MqttAd> Unsubscribe operation timed out");
    return Fail(kErrUnsubscribeTimedOut);
  }
  if (!ack->acknowledged()) return Fail(Unanswered(ack->end, kErrUnsubscribeTimedOut));
  subs_.erase(t);
  return {};
}

// Runs OnConnect, which restores the subscriptions, for every connection made, on a thread of
// its own: the network thread must stay free to read the acknowledgement that OnConnect waits
// for.
void mqttTransport::ResubscribeLoop(std::stop_token stop) {
  uint64_t seen = 0;
  while (true) {
    {
      std::unique_lock lock(state_mu_);
      if (!state_cv_.wait(lock, stop, [&] { return connections_ != seen; })) return;
      seen = connections_;
    }
    OnConnect(seen, stop);
  }
}

// The re-subscriber may wake late, when that connection has gone and the next one is being
// made: a request queued then would go out before the next CONNECT is answered (the broker
// closes such a connection) or be dropped with it, and its wait for an answer that never comes
// would hold up the next connection's restore for the whole time limit. (A whole Stop and the
// next Start's handshake between the check and the send would still let one request out; its
// slot is failed by then, as Stop fails every open one, so at worst Start tries once more.)
bool mqttTransport::StillConnection(uint64_t connection) {
  std::lock_guard lock(state_mu_);
  return state_ == State::kConnected && connections_ == connection;
}

void mqttTransport::OnConnect(uint64_t connection, std::stop_token stop) {
  // One request for every recorded topic (one per QoS, and every topic has the same QoS), sent
  // with subs_mu_ held, so that no later subscribe or unsubscribe reaches the broker before it;
  // but answered without the lock, so that a broker that never answers holds up no other
  // request, and within the time limit of every other request.
  struct Sent {
    std::vector<std::string> topics;
    std::shared_ptr<AckTable::Slot> slot;
  };
  std::vector<Sent> sent;
  {
    std::lock_guard sub_lock(subs_mu_);
    std::map<int, std::vector<std::string>> by_qos;
    for (const auto& [topic, qos] : subs_) by_qos[qos].push_back(topic);
    for (auto& [qos, topics] : by_qos) {
      std::vector<const char*> names;
      for (const std::string& topic : topics) names.push_back(topic.c_str());
      bool gone = false;
      Result<std::shared_ptr<AckTable::Slot>> slot = Request([&](int* mid) -> int {
        // Checked once Request has opened the slot: a connection lost after this fails it.
        gone = !StillConnection(connection);
        if (gone) return MOSQ_ERR_NO_CONN;
        return mosquitto_subscribe_multiple(client_, mid, static_cast<int>(names.size()),
                                            const_cast<char* const*>(names.data()), qos, 0,
                                            nullptr);
      });
      if (gone) return;  // the next connection restores them
      if (!slot) {
        log::Error("Can't subscribe. Error :" + slot.error().message());
        continue;
      }
      sent.push_back({std::move(topics), std::move(*slot)});
    }
  }
  const env::SteadyTime deadline = AckDeadline();
  for (const Sent& request : sent) {
    const AckOutcome ack = acks_.Wait(*request.slot, deadline, stop);
    if (ack.end == AckOutcome::End::kTimedOut) {
      log::Error("Can't subscribe. Error :" + kErrSubscribeTimedOut.message());
      continue;
    }
    // Unanswered: the connection went again (the next one restores them) or the transport stops.
    if (!ack.acknowledged()) continue;
    for (size_t i = 0; i < ack.granted_qos.size() && i < request.topics.size(); ++i) {
      if (ack.granted_qos[i] == kSubscriptionFailure) {
        log::Error("Can't subscribe. Error :the broker refused the subscription to " +
                   request.topics[i]);
      }
    }
  }
}

void mqttTransport::OnSubscribeCb(mosquitto*, void* obj, int mid, int count, const int* granted) {
  Self(obj)->acks_.Answer(mid, std::vector<int>(granted, granted + std::max(count, 0)));
}

void mqttTransport::OnUnsubscribeCb(mosquitto*, void* obj, int mid) {
  Self(obj)->acks_.Answer(mid, {});
}

}  // namespace vizuzado::mqtt::transport_internal
