// A plain MQTT client for tests (libmosquitto): publishes raw bytes and records every message
// that arrives on its subscriptions, so a test can play a peer of the service or watch what
// the service sends. Every wait is bounded. Safe to use from one test thread while the
// client's own thread records arrivals.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error/error.h"

struct mosquitto;
struct mosquitto_message;

namespace vizuzado::testing {

struct ReceivedMessage {
  std::string topic;
  std::string payload;
  bool operator==(const ReceivedMessage&) const = default;
};

class TestMqttClient {
 public:
  explicit TestMqttClient(std::string client_id = "");
  ~TestMqttClient();
  TestMqttClient(const TestMqttClient&) = delete;
  TestMqttClient& operator=(const TestMqttClient&) = delete;

  // The user name and password of the following connections.
  void SetCredentials(const std::string& username, const std::string& password);
  // Connects to 127.0.0.1:port and waits for the broker's acceptance.
  Status Connect(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Disconnect();
  // Subscribes and waits for the acknowledgement.
  Status Subscribe(const std::string& topic, int qos = 1,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Publishes and, for QoS 1 and 2, waits until the broker has it.
  Status Publish(const std::string& topic, const std::string& payload, int qos = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Waits until at least `count` messages have arrived (in all), and returns all of them in
  // arrival order; fewer when `timeout` passes first.
  std::vector<ReceivedMessage> WaitForMessages(
      size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<ReceivedMessage> Messages() const;
  void ClearMessages();

 private:
  static void OnConnect(mosquitto*, void* obj, int rc);
  static void OnSubscribe(mosquitto*, void* obj, int mid, int count, const int* granted);
  static void OnPublish(mosquitto*, void* obj, int mid);
  static void OnMessage(mosquitto*, void* obj, const mosquitto_message* m);
  Status WaitForMid(int mid, std::chrono::milliseconds timeout);

  mosquitto* client_ = nullptr;
  bool loop_running_ = false;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int connack_ = -1;         // -1 until the broker answers
  std::set<int> done_mids_;  // acknowledged subscriptions and publications
  std::vector<ReceivedMessage> messages_;
};

}  // namespace vizuzado::testing
