/*
 * Exercises the application builder and the application's life cycle, first over a fake transport
 * that records calls and then against a real mosquitto broker. With the fake, tests compare
 * recorded call texts and captured log lines to pin the order of start and stop, or make one
 * chosen call fail to see which error comes back. With the broker, a peer client publishes
 * commands and watches the event topics, so replies are judged from outside the application. One
 * resource description feeds both the builders and the expected discovery report.
 */
#include "framework/root/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include "base/log/log.h"
#include "fake_transport.h"
#include "messaging/message/message.h"
#include "support/common/net.h"
#include "support/common/sync.h"
#include "support/common/temp_dir.h"
#include "support/mosquitto/access.h"
#include "support/mosquitto/broker.h"
#include "support/mosquitto/test_client.h"

namespace vizuzado::root {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeTransport;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The values set here also stand literally in ResourceJsonHasEveryKeyInOrder, so change both
// together. Fields left unset keep their defaults and show up there as empty strings, false or
// null.
discovery::Resource TestResource() {
  discovery::Resource r;
  r.resource_name = "vizuzado";
  r.resource_type = "app";
  r.version = "1";
  r.instance_id = "1";
  return r;
}

class CountingResetter : public Resetter {
 public:
  Status Reset() override {
    ++resets;
    return {};
  }
  // Atomic so that the test can read the count while Reset may be running on another thread.
  std::atomic<int> resets{0};
};

// Satisfies the builder tests, which only check whether a lifecycle instance was given.
class NullLifecycle : public LifecycleRegistry {
 public:
  void Announce(const std::string&) override {}
};

// Each case gives just enough input to pass the checks before the one it names, so the message
// also proves the order: the first builder lacks both broker and resource, yet the error names the
// broker.
TEST(BuilderTest, ChecksInputsInOrder) {
  auto mqtt = std::make_shared<FakeTransport>();
  auto lifecycle = std::make_shared<NullLifecycle>();
  // The With calls return a reference to the builder they were called on, so std::move lets a case
  // take over the temporary before it dies at the end of the initializer.
  struct Case {
    Builder builder;
    std::string want;
  } cases[] = {
      {NewCoreAppBuilder(), "builder: it is required to provide MQTT broker instance"},
      {std::move(NewCoreAppBuilder().WithMQTT(mqtt)),
       "builder: it is required to provide service discovery resource instance"},
      {std::move(NewEdgeAppBuilder().WithMQTT(mqtt).WithServiceDiscovery(TestResource())),
       "builder: it is required for an edge app to provide a lifecycle service instance"},
      {std::move(NewCoreAppBuilder()
                     .WithMQTT(mqtt)
                     .WithServiceDiscovery(TestResource())
                     .WithLifecycle(lifecycle)),
       "builder: it is not allowed for a core app to provide a lifecycle service instance"},
  };
  for (auto& c : cases) {
    auto app = c.builder.Build();
    ASSERT_FALSE(app.has_value());
    EXPECT_EQ(app.error().message(), c.want);
  }
  EXPECT_TRUE(NewEdgeAppBuilder()
                  .WithMQTT(mqtt)
                  .WithServiceDiscovery(TestResource())
                  .WithLifecycle(lifecycle)
                  .Build());
}

TEST(AppTest, StartsAndStopsInOrderWithEachTopicOnce) {
  auto mqtt = std::make_shared<FakeTransport>();
  // Created before the start so that the very first log line is caught as well.
  log::Capture logs;
  auto app = NewCoreAppBuilder()
                 .WithMQTT(mqtt)
                 .WithServiceDiscovery(TestResource())
                 .WithTopicSubscription("pt:j1/+/rt:app/rn:vizuzado/ad:1")
                 .WithTopicSubscription("pt:j1/+/rt:app/rn:vizuzado/ad:1")
                 .Build();
  ASSERT_TRUE(app.has_value());
  ASSERT_TRUE((*app)->Start());
  ASSERT_TRUE((*app)->Start());  // already running: nothing happens
  ASSERT_TRUE((*app)->Stop());
  ASSERT_TRUE((*app)->Stop());
  // The topic given twice appears as one sub and one unsub, and the application adds the discovery
  // topic after the ones it was given. The list would also grow if the second Start or Stop
  // reached the transport.
  EXPECT_THAT(mqtt->Calls(),
              ElementsAre("start", "sub pt:j1/+/rt:app/rn:vizuzado/ad:1",
                          "sub pt:j1/mt:cmd/rt:discovery", "unsub pt:j1/+/rt:app/rn:vizuzado/ad:1",
                          "unsub pt:j1/mt:cmd/rt:discovery", "stop"));
  // Comparing the whole list instead of searching for single lines proves that the repeated Start
  // and Stop log nothing.
  std::vector<std::string> lines;
  for (const auto& e : logs.Entries()) lines.push_back(e.message);
  EXPECT_THAT(lines, ElementsAre("application: starting the application",
                                 "application: the application is started",
                                 "application: stopping the application",
                                 "application: the application is stopped"));
}

TEST(AppTest, FailedStepsCarryTheirCauses) {
  struct Case {
    std::string fail_call;
    std::string want;
  } cases[] = {
      {"start", "application: failed to start the MQTT broker: refused"},
      {"sub pt:j1/mt:cmd/rt:discovery",
       "application: failed to subscribe to a topic pt:j1/mt:cmd/rt:discovery: refused"},
  };
  // The first round fails at the broker's start; the second gets past it and fails at the
  // discovery subscription. In both, the wanted text is the step's own message followed by the
  // transport's cause, "refused".
  for (const auto& c : cases) {
    auto mqtt = std::make_shared<FakeTransport>();
    mqtt->fail_call = c.fail_call;
    auto app = NewCoreAppBuilder().WithMQTT(mqtt).WithServiceDiscovery(TestResource()).Build();
    ASSERT_TRUE(app.has_value());
    auto s = (*app)->Start();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), c.want);
    EXPECT_TRUE((*app)->Wait());  // not running: returns at once
  }
  // A failed stop leaves the application running; the next stop runs the whole sequence again,
  // from the task manager on.
  auto mqtt = std::make_shared<FakeTransport>();
  auto app = NewCoreAppBuilder().WithMQTT(mqtt).WithServiceDiscovery(TestResource()).Build();
  ASSERT_TRUE((*app)->Start());
  // Set only after a successful Start, so the refusal hits the stop sequence at its unsubscribe
  // step.
  mqtt->fail_call = "unsub pt:j1/mt:cmd/rt:discovery";
  auto s = (*app)->Stop();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "application: failed to unsubscribe to a topic pt:j1/mt:cmd/rt:discovery: refused");
  // From here the transport accepts all calls again. The second stop still fails because the first
  // one had already halted the task manager before it reached the refused unsubscribe.
  mqtt->fail_call.clear();
  s = (*app)->Stop();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "application: failed to stop the task manager: task manager: cannot be stopped as it "
            "is already not running");
}

// Stop racing with a Wait that is just beginning must always end the wait.
TEST(AppTest, WaitAlwaysEndsWhenStopRacesWithIt) {
  // One run would rarely hit the race, hence the 200 rounds. A missed wake-up would show as a test
  // that hangs in Wait, not as a failed expectation.
  for (int i = 0; i < 200; ++i) {
    auto mqtt = std::make_shared<FakeTransport>();
    auto app = NewCoreAppBuilder().WithMQTT(mqtt).WithServiceDiscovery(TestResource()).Build();
    ASSERT_TRUE((*app)->Start());
    // Declared after the application and so destroyed first: the jthread joins at the end of each
    // round before the application it uses goes away.
    std::jthread stopper([&] { (void)(*app)->Stop(); });
    EXPECT_TRUE((*app)->Wait());
  }
}

// The stop is complete before anyone waits, so Wait has to go by the application's state; blocking
// for a notification that has already passed would hang here.
TEST(AppTest, StopWithoutAWaiterKeepsItsResult) {
  auto mqtt = std::make_shared<FakeTransport>();
  auto app = NewCoreAppBuilder().WithMQTT(mqtt).WithServiceDiscovery(TestResource()).Build();
  ASSERT_TRUE((*app)->Start());
  EXPECT_TRUE((*app)->Stop());
  EXPECT_TRUE((*app)->Wait());  // no longer running: at once
}

// Against a real broker: discovery is answered on its own topic only, and a factory reset
// event resets only an app that has resetters.
class AppBrokerTest : public ::testing::Test {
 protected:
  // The broker must be up before the peer connects, and the peer subscribes before a test starts
  // its application, so that events sent during the test reach it. A fatal failure here makes
  // gtest skip the test body.
  void SetUp() override {
    ASSERT_TRUE(broker_.Start());
    ASSERT_TRUE(peer_.Connect(broker_.port()));
    ASSERT_TRUE(peer_.Subscribe("pt:j1/mt:evt/#"));
  }

  // A null resetter registers none, which is how a test gets an application that a factory reset
  // event leaves running. The check is an EXPECT because gtest's ASSERT macros return without a
  // value and compile only in void functions.
  std::unique_ptr<App> Make(std::shared_ptr<Resetter> resetter) {
    auto mqtt = mqtt::NewMqttTransport(broker_.uri(), "root-test");
    mqtt->SetDefaultSource("vizuzado");
    // Kept as a named object because the resetter is added conditionally; the With calls change it
    // in place, so their returned references can be dropped.
    auto b = NewCoreAppBuilder();
    b.WithMQTT(mqtt).WithServiceDiscovery(TestResource());
    if (resetter) b.WithResetter(resetter);
    auto app = b.Build();
    EXPECT_TRUE(app.has_value());
    return std::move(*app);
  }

  static std::string Request(const std::string& type) {
    auto msg = message::NewMessage(type, "system", "null", {}, std::nullopt, std::nullopt, nullptr);
    // A fixed uid gives the reply's correlation id a known text to be compared with.
    msg.uid = "req-1";
    return *message::SerializeToJson(msg);
  }

  vizuzado::testing::MosquittoBroker broker_;
  vizuzado::testing::TestMqttClient peer_;
};

TEST_F(AppBrokerTest, AnswersDiscoveryOnItsTopicOnly) {
  auto app = Make(nullptr);
  ASSERT_TRUE(app->Start());
  // The first two requests are the negative cases: the right type on another topic, then the right
  // topic with another type. They go out before the valid one, so a wrong answer to either would
  // already be on its way and be counted at the end.
  ASSERT_TRUE(peer_.Publish("pt:j1/mt:cmd/rt:app/rn:x/ad:1", Request("cmd.discovery.request")));
  ASSERT_TRUE(peer_.Publish("pt:j1/mt:cmd/rt:discovery", Request("cmd.other")));
  ASSERT_TRUE(peer_.Publish("pt:j1/mt:cmd/rt:discovery", Request("cmd.discovery.request")));
  auto got = peer_.WaitForMessages(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, "pt:j1/mt:evt/rt:discovery");
  auto reply = message::NewMessageFromBytes(got[0].payload);
  ASSERT_TRUE(reply.message.has_value());
  EXPECT_EQ(reply.message->type, "evt.discovery.report");
  EXPECT_EQ(reply.message->service, "system");
  EXPECT_EQ(reply.message->value_type, "object");
  EXPECT_EQ(reply.message->correlation_id, "req-1");
  // Compares against the serializer's own output; the exact JSON text is pinned separately in
  // DiscoveryTest.
  EXPECT_EQ(reply.message->value_obj, discovery::ToJson(TestResource()));
  // Nothing else arrives: the other two requests go unanswered.
  EXPECT_EQ(peer_.WaitForMessages(2, std::chrono::milliseconds(300)).size(), 1u);
  ASSERT_TRUE(app->Stop());
}

TEST_F(AppBrokerTest, FactoryResetOnlyWithResetters) {
  auto resetter = std::make_shared<CountingResetter>();
  // The round without a resetter runs first, while the shared counter is still 0. In the reverse
  // order it would already stand at 1 and the check for 0 would fail.
  for (bool with_resetter : {false, true}) {
    auto app = Make(with_resetter ? resetter : nullptr);
    ASSERT_TRUE(app->Start());
    ASSERT_TRUE(peer_.Publish(kFactoryResetTopic, Request("evt.gateway.factory_reset")));
    if (with_resetter) {
      EXPECT_TRUE(app->Wait());  // ended by the reset
      EXPECT_EQ(resetter->resets, 1);
    } else {
      // That nothing happens cannot be awaited, so the event gets 300 ms to arrive and take effect
      // before the count is checked.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(resetter->resets, 0);
      ASSERT_TRUE(app->Stop());
    }
  }
}

// A broker whose access list refuses the app's command topic: the start logs the refusal with
// its topic and completes, so the tasks run and discovery is answered.
TEST(AppRefusalTest, ARefusedSubscriptionIsLoggedAndTheStartCompletes) {
  constexpr char kAppTopic[] = "pt:j1/mt:cmd/rt:app/rn:vizuzado/ad:1";
  vizuzado::testing::TempDir files;
  // The settings are prepared with the temporary directory, which is declared before the broker
  // and therefore outlives it.
  auto access = vizuzado::testing::RefuseSubscriptionsConfig(files.path(), {kAppTopic});
  ASSERT_TRUE(access) << access.error().message();
  vizuzado::testing::MosquittoBroker broker({.extra_config = *access});
  ASSERT_TRUE(broker.Start());
  vizuzado::testing::TestMqttClient peer;
  ASSERT_TRUE(peer.Connect(broker.port()));
  ASSERT_TRUE(peer.Subscribe("pt:j1/mt:evt/#"));

  // The task captures this counter by reference, so it is declared before the application and
  // destroyed after it.
  vizuzado::testing::Counter runs;
  auto mqtt = mqtt::NewMqttTransport(broker.uri(), "refused-app");
  auto app = NewCoreAppBuilder()
                 .WithMQTT(mqtt)
                 .WithServiceDiscovery(TestResource())
                 .WithTopicSubscription(kAppTopic)
                 .WithTask({task::New([&] { runs.Increment(); }, 0s)})
                 .Build();
  ASSERT_TRUE(app.has_value());
  // Capturing starts before Start because both the refusal and the started line are logged by the
  // time it returns.
  log::Capture cap;
  Status started = (*app)->Start();
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(cap.Contains(log::Level::kInfo, "application: the application is started"));
  auto refusal = cap.Find(
      log::Level::kError,
      "application: the broker refused a subscription, the application goes on without it");
  ASSERT_TRUE(refusal.has_value());
  std::map<std::string, std::string> fields;
  // Copied into a map so the checks can look fields up by key, whatever their order in the entry.
  for (const auto& f : refusal->fields) fields[f.key] = f.value;
  EXPECT_EQ(fields["topic"], kAppTopic);
  EXPECT_EQ(fields["error"], "the broker refused the subscription");
  EXPECT_TRUE(runs.AwaitAtLeast(1));

  auto request = message::NewMessage("cmd.discovery.request", "system", "null", {}, std::nullopt,
                                     std::nullopt, nullptr);
  request.uid = "req-refused";
  ASSERT_TRUE(peer.Publish("pt:j1/mt:cmd/rt:discovery", *message::SerializeToJson(request)));
  auto got = peer.WaitForMessages(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, "pt:j1/mt:evt/rt:discovery");
  ASSERT_TRUE((*app)->Stop());
}

// The text is compared whole, so a missing key, a changed order or a different default each fails
// the test.
TEST(DiscoveryTest, ResourceJsonHasEveryKeyInOrder) {
  EXPECT_EQ(discovery::ToJson(TestResource()),
            R"({"resource_name":"vizuzado","resource_type":"app","resource_full_name":"",)"
            R"("description":"","author":"","version":"1","package_name":"","state":"",)"
            R"("app_info":{},"adapter_info":{"fw_version":"","technology":"","hw_dependency":null,)"
            R"("network_management_type":""},"config_required":false,"configs":null,"props":null,)"
            R"("doc_url":"","is_instance_configurable":false,"instance_id":"1"})");
  discovery::Resource r;
  r.configs = std::map<std::string, std::string>{{"b", "2"}, {"a", "<1>"}};
  EXPECT_THAT(discovery::ToJson(r), HasSubstr(R"("configs":{"a":"\u003c1\u003e","b":"2"})"));
}

}  // namespace
}  // namespace vizuzado::root
