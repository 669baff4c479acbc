/*
 * Takes each message the client delivers through topic parsing, a size check and decoding to the
 * registered queues, and takes outgoing messages through encoding to the client. Arrivals are
 * handled on the thread that drives the client's loop, so a queue that is slow to accept holds up
 * the connection's other traffic. Both directions record work in progress under state_mu_,
 * dispatching_ for arrivals and pending_publications_ for publications, and Stop gives the two a
 * short grace before it disconnects.
 */
#include "base/text/printable.h"
#include "messaging/mqtt/transport_impl.h"

namespace vizuzado::mqtt::transport_internal {

// Either character is refused wherever it stands, so "a/b+c" fails just as "a/+/c" does.
Status CheckPublishTopic(const std::string& topic) {
  if (topic.empty()) return Fail(Error("cannot publish to an empty topic"));
  if (topic.find_first_of("+#") != std::string::npos) {
    return Fail(Wrap(kErrWildcardTopic, "cannot publish to {}", text::Quote(topic)));
  }
  return {};
}

void mqttTransport::OnMessage(const mosquitto_message& m) {
  {
    std::lock_guard lock(state_mu_);
    dispatching_ = true;
  }
  // The caller is a C library, so no exception may leave here. Catching them all also means
  // dispatching_ is cleared below; left set, it would make Stop wait out its whole grace.
  try {
    std::string_view payload;
    if (m.payload != nullptr && m.payloadlen > 0) {
      payload = std::string_view(static_cast<const char*>(m.payload), m.payloadlen);
    }
    HandleMessage(m.topic != nullptr ? m.topic : "", payload);
  } catch (...) {
    log::Error("<MqttAd> onMessage CRASHED with error :" + stack::DescribeCurrentException(),
               {{"stack", stack::CurrentStack()}});
  }
  std::lock_guard lock(state_mu_);
  dispatching_ = false;
  NotifyStopGrace();
}

void mqttTransport::HandleMessage(const std::string& topic, std::string_view payload) {
  const bool trace = log::Enabled(log::Level::kTrace);
  if (trace) log::Trace("<MqttAd> New msg from TOPIC: " + topic);
  Result<address::Address> parsed = address::NewAddressFromString(topic);
  if (!parsed) {
    log::Error("<MqttAd> Error processing address :" + parsed.error().message());
    return;
  }
  auto addr = std::make_shared<address::Address>(std::move(*parsed));

  std::shared_ptr<message::VexaMessage> decoded;
  size_t oversized = 0;
  // A payload exactly at the limit passes: with a limit of 1000, 1000 bytes are decoded and 1001
  // are not.
  if (options_.max_payload_bytes != 0 && payload.size() > options_.max_payload_bytes) {
    // Decoding would take many times the payload's size; its waiter is told instead.
    log::Error(
        "<MqttAd> payload over the size limit dropped",
        {{"topic", topic}, {"bytes", payload.size()}, {"limit", options_.max_payload_bytes}});
    oversized = payload.size();
    payload = {};
  }
  const bool is_message =
      oversized == 0 && (addr->payload_type == "j1" || addr->payload_type == "j1c1");
  if (is_message) {
    message::ReadResult read = addr->payload_type == "j1" ? message::NewMessageFromBytes(payload)
                                                          : compressor_->DecompressVexaMsg(payload);
    if (!read.message) {
      if (trace) log::Trace(payload);
      log::Error("<MqttAd> Error processing payload :" +
                 (read.error ? read.error->message() : std::string()));
      return;
    }
    decoded = std::make_shared<message::VexaMessage>(std::move(*read.message));
  } else if (trace && oversized == 0) {
    log::Trace("<MqttAd> Unknown binary payload :" + addr->payload_type);
  }

  // Copied so that state_mu_ is free during the waits below, and read under the lock because each
  // Start puts a new stop source in run_stop_.
  std::stop_token stop;
  {
    std::lock_guard lock(state_mu_);
    stop = run_stop_.get_token();
  }
  // Held across every offer: with the default time-out of 10 s, three full queues keep the lock
  // and this thread for about 30 s, unless Stop's request ends the waits. The mutex is not
  // recursive, so a filter that registered or unregistered would block on its own dispatch.
  std::lock_guard reg_lock(channels_mu_);
  for (const auto& [id, ch] : sub_channels_) {
    if (stop.stop_requested()) return;
    message::Message msg{.topic = topic,
                         .addr = addr,
                         .payload = decoded,
                         .raw_payload = {},
                         .oversized = oversized};
    // The view points into the client's memory, so each queue's message gets its own copy of the
    // bytes.
    if (!is_message && oversized == 0) msg.raw_payload = std::string(payload);
    if (ch.first && ch.first(msg)) continue;
    if (ch.queue->SendFor(std::move(msg), options_.receive_ch_timeout, stop) ==
            MessageCh::SendResult::kTimeout &&
        !stop.stop_requested()) {
      log::Info("<MqttAd> Channel is not read for " +
                std::to_string(options_.receive_ch_timeout.count()));
    }
  }
}

// ---- publishing ----

void mqttTransport::FillSource(message::VexaMessage& msg) {
  if (!msg.source.empty()) return;
  std::shared_lock lock(source_mu_);
  msg.source = default_source_;
}

Status mqttTransport::Send(const std::string& topic, const std::string& payload,
                           bool report_disconnected) {
  if (Status ok = CheckPublishTopic(topic); !ok) return ok;
  if (log::Enabled(log::Level::kTrace)) log::Trace("<MqttAd> Publishing msg to topic:" + topic);
  if (client_error_) return Fail(*client_error_);
  {
    // Counted before the call, because the network thread can run OnPublishCb before
    // mosquitto_publish returns; counted afterwards, that publication would stay pending.
    std::lock_guard lock(state_mu_);
    ++pending_publications_;
  }
  const int rc =
      mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                        payload.data(), pub_qos_, false);
  // Saved at once, since the locking and notifying below may change errno.
  const int saved_errno = errno;
  if (rc == MOSQ_ERR_SUCCESS) return {};
  {
    std::lock_guard lock(state_mu_);
    --pending_publications_;
    NotifyStopGrace();
  }
  if (rc == MOSQ_ERR_NO_CONN && !report_disconnected) return {};
  return Fail(ClientError(rc, saved_errno));
}

Status mqttTransport::Publish(address::Address& addr, message::VexaMessage& msg) {
  FillSource(msg);
  if (addr.payload_type.empty()) addr.payload_type = "j1";
  std::string payload;
  if (addr.payload_type == "j1") {
    Result<std::string> json = message::SerializeToJson(msg);
    if (!json) return Fail(json.error());
    payload = std::move(*json);
  } else if (addr.payload_type == "j1c1") {
    Result<std::string> gz = compressor_->CompressVexaMsg(msg);
    if (!gz) return Fail(gz.error());
    payload = std::move(*gz);
  } else {
    log::Trace("<MqttAd> Publish - unknown binary payload :" + addr.payload_type);
  }
  return Send(addr.Serialize(), payload, /*report_disconnected=*/false);
}

Status mqttTransport::PublishToTopic(std::string_view topic, message::VexaMessage& msg) {
  FillSource(msg);
  Result<std::string> payload = message::SerializeToJson(msg);
  if (!payload) return Fail(payload.error());
  if (Result<address::Address> addr = address::NewAddressFromString(topic);
      addr && addr->payload_type == "j1c1") {
    // Compresses the JSON already made above, where Publish hands the compressor the message
    // itself.
    payload = compressor_->CompressBinMsg(*payload);
    if (!payload) return Fail(payload.error());
  }
  return Send(std::string(topic), *payload, /*report_disconnected=*/true);
}

void mqttTransport::OnPublishCb(mosquitto*, void* obj, int) {
  mqttTransport* self = Self(obj);
  std::lock_guard lock(self->state_mu_);
  // The count can already be zero: a message the client kept while disconnected was taken off in
  // Send, and its callback still comes once it has gone out.
  if (self->pending_publications_ > 0) --self->pending_publications_;
  self->NotifyStopGrace();
}

void mqttTransport::OnMessageCb(mosquitto*, void* obj, const mosquitto_message* m) {
  if (m != nullptr) Self(obj)->OnMessage(*m);
}

}  // namespace vizuzado::mqtt::transport_internal
