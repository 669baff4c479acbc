// The transport against a scripted MQTT server, for what a real broker never does: refuse the
// protocol version, refuse a subscription, or leave a request unanswered, also the request that
// restores the subscriptions after a reconnection.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "messaging/mqtt/transport.h"
#include "support/common/net.h"
#include "support/common/sync.h"
#include "support/env/manual_env.h"

namespace vizuzado::mqtt {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using vizuzado::testing::Eventually;

// Serves one MQTT connection at a time on a loopback port, answering CONNECT, SUBSCRIBE,
// UNSUBSCRIBE and PINGREQ as its script says; the test may change how it answers requests, and
// make it hang up, while it serves.
class ScriptedBroker {
 public:
  struct Script {
    bool refuse_protocol_level_4 = false;  // CONNACK 1 to an MQTT 3.1.1 CONNECT
    enum class Acks {
      kGrant,
      kRefuse,
      kSilent,
      kHangUp,     // closes the connection instead of answering
      kOneBehind,  // answers each SUBSCRIBE late: with a refusal, when the next one comes
    } acks = Acks::kGrant;
  };

  explicit ScriptedBroker(Script script) : script_(script), acks_(script.acks) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    listen(listen_fd_, 4);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~ScriptedBroker() {
    thread_.request_stop();
    thread_.join();
    close(listen_fd_);
  }

  std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  // The protocol level of every CONNECT so far.
  std::vector<int> levels() const {
    std::lock_guard lock(mu_);
    return levels_;
  }
  // SUBSCRIBE and UNSUBSCRIBE packets received so far.
  int requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // From now on, requests are answered as `acks` says.
  void SetAcks(Script::Acks acks) { acks_ = acks; }
  // Closes the connection it serves now, as a broker that went away would.
  void HangUp() { hang_up_ = true; }

 private:
  // Waits for `fd` to be readable; false on stop, or on a hang-up of a connection.
  bool Readable(int fd, std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (fd != listen_fd_ && hang_up_.exchange(false)) return false;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  bool ReadFull(int fd, std::string& out, size_t n, std::stop_token stop) {
    out.clear();
    while (out.size() < n) {
      if (!Readable(fd, stop)) return false;
      char buf[512];
      ssize_t r = read(fd, buf, std::min(sizeof(buf), n - out.size()));
      if (r <= 0) return false;
      out.append(buf, r);
    }
    return true;
  }

  void Serve(std::stop_token stop) {
    while (Readable(listen_fd_, stop)) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Converse(fd, stop);
      close(fd);
    }
  }

  void Converse(int fd, std::stop_token stop) {
    std::string head, body;
    std::string held_id;  // kOneBehind: the packet id of the SUBSCRIBE not answered yet
    while (ReadFull(fd, head, 1, stop)) {
      size_t length = 0;
      for (int shift = 0;; shift += 7) {
        std::string b;
        if (!ReadFull(fd, b, 1, stop)) return;
        length |= static_cast<size_t>(b[0] & 0x7f) << shift;
        if ((b[0] & 0x80) == 0) break;
      }
      if (!ReadFull(fd, body, length, stop)) return;
      const unsigned type = static_cast<unsigned char>(head[0]) >> 4;
      if (type == 1) {  // CONNECT: protocol name, then its level
        const size_t name_len =
            (static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1]);
        const int level = static_cast<unsigned char>(body[2 + name_len]);
        {
          std::lock_guard lock(mu_);
          levels_.push_back(level);
        }
        if (level == 4 && script_.refuse_protocol_level_4) {
          Write(fd, std::string("\x20\x02\x00\x01", 4));
          return;
        }
        Write(fd, std::string("\x20\x02\x00\x00", 4));
      } else if (type == 8 || type == 10) {  // SUBSCRIBE, UNSUBSCRIBE
        {
          std::lock_guard lock(mu_);
          ++requests_;
        }
        const Script::Acks acks = acks_;
        if (acks == Script::Acks::kSilent) continue;
        if (acks == Script::Acks::kHangUp) return;
        if (acks == Script::Acks::kOneBehind) {
          if (!held_id.empty()) Write(fd, std::string("\x90\x03", 2) + held_id + '\x80');
          held_id = body.substr(0, 2);
          continue;
        }
        std::string ack(1, static_cast<char>(type == 8 ? 0x90 : 0xb0));
        std::string rest = body.substr(0, 2);  // the packet id
        if (type == 8) {
          for (size_t at = 2; at + 2 <= body.size();) {  // one return code per topic
            const size_t n = (static_cast<unsigned char>(body[at]) << 8) |
                             static_cast<unsigned char>(body[at + 1]);
            at += 2 + n + 1;
            rest.push_back(acks == Script::Acks::kRefuse ? '\x80' : '\x01');
          }
        }
        ack.push_back(static_cast<char>(rest.size()));
        Write(fd, ack + rest);
      } else if (type == 12) {  // PINGREQ
        Write(fd, std::string("\xd0\x00", 2));
      } else if (type == 14) {  // DISCONNECT
        return;
      }
    }
  }
  static void Write(int fd, const std::string& bytes) {
    ssize_t ignored = write(fd, bytes.data(), bytes.size());
    (void)ignored;
  }

  const Script script_;
  std::atomic<Script::Acks> acks_;
  std::atomic<bool> hang_up_ = false;
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<int> levels_;
  int requests_ = 0;
  std::jthread thread_;
};

TransportOptions Quick() {
  TransportOptions options;
  options.ack_timeout = 1s;
  return options;
}

TEST(TransportProtocolTest, FallsBackToMqtt31WhenTheBrokerRefuses311) {
  ScriptedBroker broker({.refuse_protocol_level_4 = true});
  auto t = NewMqttTransport(broker.uri(), "fallback", Quick());
  Status s = t->Start();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_THAT(broker.levels(), ElementsAre(4, 3));
  EXPECT_TRUE(t->Subscribe("a/b"));
  t->Stop();
}

TEST(TransportProtocolTest, UnansweredRequestsTimeOut) {
  ScriptedBroker broker({.acks = ScriptedBroker::Script::Acks::kSilent});
  auto t = NewMqttTransport(broker.uri(), "silent", Quick());
  ASSERT_TRUE(t->Start());
  log::Capture cap;
  Status s = t->Subscribe("a/b");
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kErrSubscribeTimedOut));
  EXPECT_EQ(s.error().message(), "subscribe timed out");
  EXPECT_TRUE(cap.Contains(log::Level::kError, "<MqttAd> Subscribe operation timed out"));

  s = t->Unsubscribe("a/b");
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kErrUnsubscribeTimedOut));
  EXPECT_EQ(s.error().message(), "unsubscribe timed out");
  EXPECT_TRUE(cap.Contains(log::Level::kError, "<MqttAd> Unsubscribe operation timed out"));
  t->Stop();
}

TEST(TransportProtocolTest, ARefusedSubscriptionIsAnError) {
  ScriptedBroker broker({.acks = ScriptedBroker::Script::Acks::kRefuse});
  auto t = NewMqttTransport(broker.uri(), "refused", Quick());
  ASSERT_TRUE(t->Start());
  log::Capture cap;
  Status s = t->Subscribe("a/b");
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kErrSubscriptionRefused));
  EXPECT_EQ(s.error().message(), "the broker refused the subscription");
  EXPECT_TRUE(cap.Contains(log::Level::kError,
                           "<MqttAd> Can't subscribe. Error :the broker refused the subscription"));
  t->Stop();
}

// A request whose connection goes, or whose transport stops, before the broker answers ends at
// once with its own error rather than after the time limit; nothing else ends the wait here.
TEST(TransportProtocolTest, ARequestEndsWhenItsConnectionGoesOrTheTransportStops) {
  using Acks = ScriptedBroker::Script::Acks;
  struct Case {
    std::string name;
    Acks acks;
    bool subscribe;  // else unsubscribe
    bool stop;       // Stop once the broker has the request
    Error want;
  };
  const std::vector<Case> cases = {
      {"subscribe, connection lost", Acks::kHangUp, true, false, kErrConnectionLost},
      {"unsubscribe, connection lost", Acks::kHangUp, false, false, kErrConnectionLost},
      {"subscribe, stopped", Acks::kSilent, true, true, kErrStopped},
      {"unsubscribe, stopped", Acks::kSilent, false, true, kErrStopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBroker broker({.acks = c.acks});
    // The default 20 s limit: far beyond the bounded wait below, so only the request's own
    // end can satisfy it, and a request that misses it still returns.
    auto t = NewMqttTransport(broker.uri(), "interrupted");
    ASSERT_TRUE(t->Start());
    log::Capture cap;
    auto request = std::async(std::launch::async, [&] {
      return c.subscribe ? t->Subscribe("a/b") : t->Unsubscribe("a/b");
    });
    ASSERT_TRUE(Eventually([&] { return broker.requests() == 1; }));
    if (c.stop) t->Stop();
    if (request.wait_for(vizuzado::testing::kSyncWait) != std::future_status::ready) {
      ADD_FAILURE() << "the request still waits";
      t->Stop();
    }
    Status s = request.get();
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), c.want)) << s.error().message();
    if (c.subscribe) {
      EXPECT_TRUE(
          cap.Contains(log::Level::kError, "<MqttAd> Can't subscribe. Error :" + c.want.message()));
    }
    t->Stop();
  }
}

// Each request sees only its own answer: a refusal that comes late for a request that has given
// up is not taken for the answer to the next one.
TEST(TransportProtocolTest, ALateAnswerIsNotTakenForTheNextRequests) {
  ScriptedBroker broker({.acks = ScriptedBroker::Script::Acks::kOneBehind});
  auto t = NewMqttTransport(broker.uri(), "one-behind", Quick());
  ASSERT_TRUE(t->Start());
  for (const char* topic : {"a/b", "c/d"}) {
    Status s = t->Subscribe(topic);
    ASSERT_FALSE(s) << topic;
    EXPECT_TRUE(Is(s.error(), kErrSubscribeTimedOut)) << topic << ": " << s.error().message();
  }
  EXPECT_EQ(broker.requests(), 2);
  t->Stop();
}

// The broker goes after a subscription was granted and, once the transport is connected again,
// never answers the request that restores it (it still answers pings, so the connection
// stays): the restoring gives up after the time limit of every request, and meanwhile holds up
// neither an unsubscribe nor a stop, so that the service still ends on SIGTERM.
TEST(TransportProtocolTest, AnUnansweredRestoringHoldsUpNeitherUnsubscribeNorStop) {
  ScriptedBroker broker({.acks = ScriptedBroker::Script::Acks::kGrant});
  auto env = std::make_shared<vizuzado::testing::ManualEnv>();
  TransportOptions options;
  options.env = env;
  // Beyond the first reconnection pause (1 s), so that each wait on the standing clock is told
  // by its end.
  options.ack_timeout = 5s;
  auto t = NewMqttTransport(broker.uri(), "restoring", options);
  ASSERT_TRUE(t->Start());
  ASSERT_TRUE(t->Subscribe("a/b"));
  log::Capture cap;

  broker.SetAcks(ScriptedBroker::Script::Acks::kSilent);
  broker.HangUp();
  ASSERT_TRUE(env->AwaitWaitingUntil(env->SteadyNow() + 1s)) << "no reconnection pause";
  // Counted in the pause, when nothing can be sent (the restoring of the first connection may
  // still have asked for the topic once more after the test's own subscription).
  const int before = broker.requests();
  env->Advance(1s);
  ASSERT_TRUE(Eventually([&] { return broker.requests() == before + 1; })) << "nothing restored";

  auto unsubscribed = std::async(std::launch::async, [&] { return t->Unsubscribe("a/b"); });
  // Both wait for their answers at once, to the same limit on the standing clock.
  EXPECT_TRUE(Eventually([&] { return env->Waiting() == 2; })) << "the unsubscribe is held up";
  env->Advance(5s);
  if (unsubscribed.wait_for(vizuzado::testing::kSyncWait) != std::future_status::ready) {
    ADD_FAILURE() << "Unsubscribe waits for the restoring";
    broker.HangUp();  // ends every wait on this connection
  }
  Status s = unsubscribed.get();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kErrUnsubscribeTimedOut)) << s.error().message();
  EXPECT_TRUE(Eventually([&] {
    return cap.Contains(log::Level::kError, "Can't subscribe. Error :subscribe timed out");
  }));

  auto stopped = std::async(std::launch::async, [&] { t->Stop(); });
  if (stopped.wait_for(vizuzado::testing::kSyncWait) != std::future_status::ready) {
    ADD_FAILURE() << "Stop still waits";
    broker.HangUp();
  }
  stopped.get();
  EXPECT_FALSE(t->Connected());
}

}  // namespace
}  // namespace vizuzado::mqtt
