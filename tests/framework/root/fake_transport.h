// A transport that talks to no broker: records subscriptions and publications and lets a test
// deliver messages to the registered queues.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "messaging/mqtt/transport.h"

namespace vizuzado::root::testing {

class FakeTransport : public mqtt::MqttTransport {
 public:
  void SetDefaultSource(std::string) override {}
  Status Start() override { return Record("start"); }
  // The interface returns nothing here, so a refusal set for "stop" is recorded as a call but
  // cannot reach the caller.
  void Stop() override { (void)Record("stop"); }
  Status Subscribe(std::string_view topic) override { return Record("sub " + std::string(topic)); }
  Status Unsubscribe(std::string_view topic) override {
    return Record("unsub " + std::string(topic));
  }
  void RegisterChannel(std::string id, std::shared_ptr<mqtt::MessageCh> ch) override {
    std::lock_guard lock(mu_);
    channels_[id] = std::move(ch);
  }
  void UnregisterChannel(std::string_view id) override {
    std::lock_guard lock(mu_);
    channels_.erase(std::string(id));
  }
  // Publications go to their own list and not into calls_, so they do not disturb tests that
  // compare calls.
  Status Publish(address::Address& addr, message::VexaMessage& msg) override {
    std::lock_guard lock(mu_);
    published.emplace_back(addr.Serialize(), msg);
    return {};
  }
  Status PublishToTopic(std::string_view topic, message::VexaMessage& msg) override {
    std::lock_guard lock(mu_);
    published.emplace_back(std::string(topic), msg);
    return {};
  }

  bool Connected() override { return true; }

  // Offers a message to every registered queue.
  void Deliver(const message::Message& msg) {
    std::lock_guard lock(mu_);
    // The result of the offer is dropped, so a queue that turns the message down does not fail the
    // test here.
    for (auto& [id, ch] : channels_) (void)ch->TryOffer(msg);
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Must equal the whole text, such as "sub pt:j1/mt:cmd/rt:discovery". Tests write it without
  // mu_, so set it while no other thread is calling the transport.
  std::string fail_call;  // a call text that fails
  std::vector<std::pair<std::string, message::VexaMessage>> published;

 private:
  // Records the call before comparing it, so a refused call appears in Calls() too. It takes mu_
  // itself; callers must not hold it.
  Status Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    if (call == fail_call) return Fail(Error("refused"));
    return {};
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::string, std::shared_ptr<mqtt::MessageCh>> channels_;
};

}  // namespace vizuzado::root::testing
