/*
 * Wraps a libmosquitto client so that a test can call it and block for the result. The library's
 * network thread runs the static callbacks, which find the object through the user pointer, record
 * what arrived under mu_ and notify cv_; the test's thread waits there with a timeout. Connect
 * must come first, as it starts that thread.
 */
#include "support/mosquitto/test_client.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstring>

namespace vizuzado::testing {
namespace {

Error ClientError(int rc) {
  // errno must be read before another call changes it, so this has to follow directly on the
  // failed call.
  if (rc == MOSQ_ERR_ERRNO) return Error(std::strerror(errno));
  return Error(mosquitto_strerror(rc));
}

}  // namespace

TestMqttClient::TestMqttClient(std::string client_id) {
  mosquitto_lib_init();
  // A null id makes the library generate one, which it allows with a clean session (the true).
  client_ = mosquitto_new(client_id.empty() ? nullptr : client_id.c_str(), true, this);
  mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set(client_, &OnConnect);
  mosquitto_subscribe_callback_set(client_, &OnSubscribe);
  mosquitto_publish_callback_set(client_, &OnPublish);
  mosquitto_message_callback_set(client_, &OnMessage);
}

TestMqttClient::~TestMqttClient() {
  // Ends the network thread first, so that no callback runs on a client being destroyed.
  Disconnect();
  mosquitto_destroy(client_);
  mosquitto_lib_cleanup();
}

void TestMqttClient::SetCredentials(const std::string& username, const std::string& password) {
  mosquitto_username_pw_set(client_, username.c_str(), password.c_str());
}

Status TestMqttClient::Connect(int port, std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mu_);
    // Cleared before the connection is made, so that an earlier CONNACK cannot answer for this
    // one; -1 means none yet, as return codes start at 0.
    connack_ = -1;
  }
  int rc = mosquitto_connect(client_, "127.0.0.1", port, 30);
  if (rc != MOSQ_ERR_SUCCESS) return Fail(ClientError(rc));
  // The thread outlives a failed wait, so a second Connect must not start another.
  if (!loop_running_) {
    rc = mosquitto_loop_start(client_);
    if (rc != MOSQ_ERR_SUCCESS) return Fail(ClientError(rc));
    loop_running_ = true;
  }
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return connack_ >= 0; })) {
    return Fail(Error("no CONNACK"));
  }
  if (connack_ != 0) return Fail(Error(mosquitto_connack_string(connack_)));
  return {};
}

void TestMqttClient::Disconnect() {
  if (!loop_running_) return;
  mosquitto_disconnect(client_);
  // Without force this joins the thread, which ends once a disconnect has been asked for; hence
  // the order.
  mosquitto_loop_stop(client_, false);
  loop_running_ = false;
}

Status TestMqttClient::WaitForMid(int mid, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The acknowledgement may come before this wait starts; done_mids_ keeps it, so it is not
  // missed.
  if (!cv_.wait_for(lock, timeout, [&] { return done_mids_.contains(mid); })) {
    return Fail(Errorf("no acknowledgement for message {}", mid));
  }
  // Message ids are 16 bits wide and come round again, so a used one must not stay.
  done_mids_.erase(mid);
  return {};
}

Status TestMqttClient::Subscribe(const std::string& topic, int qos,
                                 std::chrono::milliseconds timeout) {
  int mid = 0;
  int rc = mosquitto_subscribe(client_, &mid, topic.c_str(), qos);
  if (rc != MOSQ_ERR_SUCCESS) return Fail(ClientError(rc));
  return WaitForMid(mid, timeout);
}

Status TestMqttClient::Publish(const std::string& topic, const std::string& payload, int qos,
                               std::chrono::milliseconds timeout) {
  int mid = 0;
  int rc = mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), qos, false);
  if (rc != MOSQ_ERR_SUCCESS) return Fail(ClientError(rc));
  if (qos == 0) return {};
  return WaitForMid(mid, timeout);
}

std::vector<ReceivedMessage> TestMqttClient::WaitForMessages(size_t count,
                                                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The result is ignored: on a timeout the caller gets what has arrived, perhaps fewer than
  // count.
  cv_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
  return messages_;
}

std::vector<ReceivedMessage> TestMqttClient::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

void TestMqttClient::ClearMessages() {
  std::lock_guard lock(mu_);
  messages_.clear();
}

void TestMqttClient::OnConnect(mosquitto*, void* obj, int rc) {
  auto* self = static_cast<TestMqttClient*>(obj);
  std::lock_guard lock(self->mu_);
  self->connack_ = rc;
  self->cv_.notify_all();
}

void TestMqttClient::OnSubscribe(mosquitto*, void* obj, int mid, int, const int*) {
  auto* self = static_cast<TestMqttClient*>(obj);
  std::lock_guard lock(self->mu_);
  self->done_mids_.insert(mid);
  self->cv_.notify_all();
}

void TestMqttClient::OnPublish(mosquitto*, void* obj, int mid) {
  auto* self = static_cast<TestMqttClient*>(obj);
  std::lock_guard lock(self->mu_);
  self->done_mids_.insert(mid);
  self->cv_.notify_all();
}

void TestMqttClient::OnMessage(mosquitto*, void* obj, const mosquitto_message* m) {
  auto* self = static_cast<TestMqttClient*>(obj);
  std::string payload;
  // An empty message may come with a null payload, which leaves the string empty.
  if (m->payload != nullptr && m->payloadlen > 0) {
    payload.assign(static_cast<const char*>(m->payload), m->payloadlen);
  }
  std::lock_guard lock(self->mu_);
  // Copied, since the library frees the message after the callback.
  self->messages_.push_back({m->topic, std::move(payload)});
  self->cv_.notify_all();
}

}  // namespace vizuzado::testing
