/*
 * Drives a router through a fake transport: tests push messages into the queue the router
 * registered and read back what it published, logged or passed to its callbacks. Voters decide
 * which routings handle a message, and the topic, correlation id and content of the replies are
 * checked from the recorded publications. Handlers run on worker threads, so the fixture appends a
 * counting routing to the table, and counters and gates tell a test when a message has got
 * through. The fixture's teardown stops a router that a test left running.
 */
#include "framework/router/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "support/common/sync.h"

namespace vizuzado::router {
namespace {

using namespace std::chrono_literals;
using message::Props;
using mqtt::MessageCh;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::vizuzado::testing::Counter;
using ::vizuzado::testing::Gate;
using ::vizuzado::testing::kSyncWait;

constexpr char kAppTopic[] = "pt:j1/mt:cmd/rt:app/rn:vizuzado/ad:1";
// Differs from the request topic only in mt: without a reply topic of its own, a request is
// answered at its own address with cmd turned into evt.
constexpr char kAppReplyTopic[] = "pt:j1/mt:evt/rt:app/rn:vizuzado/ad:1";

struct Published {
  std::string topic;
  VexaMessage msg;
};

// Records what the router does with the transport; publishing fails when told to.
class FakeTransport final : public mqtt::MqttTransport {
 public:
  void SetDefaultSource(std::string) override {}
  Status Start() override { return {}; }
  void Stop() override {}
  Status Subscribe(std::string_view) override { return {}; }
  Status Unsubscribe(std::string_view) override { return {}; }
  bool Connected() override { return true; }

  void RegisterChannel(std::string id, std::shared_ptr<MessageCh> ch) override {
    std::lock_guard lock(mu_);
    events_.push_back("register " + id);
    channels_[id] = std::move(ch);
  }
  // The filter is stored in a scope of its own because RegisterChannel takes the same mutex, which
  // is not recursive. Storing it first means it is already in place when the channel becomes
  // visible.
  void RegisterFilteredChannel(std::string id, std::shared_ptr<MessageCh> ch,
                               mqtt::InlineFilter first) override {
    {
      std::lock_guard lock(mu_);
      filters_[id] = std::move(first);
    }
    RegisterChannel(std::move(id), std::move(ch));
  }
  // The notification wakes AwaitEvents, which tests use to learn that Stop has begun.
  void UnregisterChannel(std::string_view id) override {
    std::lock_guard lock(mu_);
    filters_.erase(std::string(id));
    events_.push_back("unregister " + std::string(id));
    channels_.erase(std::string(id));
    cv_.notify_all();
  }

  // After FailPublishing, each call here fails and records nothing; PublishToTopic is not
  // affected.
  Status Publish(Address& addr, VexaMessage& msg) override {
    std::lock_guard lock(mu_);
    if (publish_error_) return Fail(*publish_error_);
    published_.push_back({addr.Serialize(), msg});
    return {};
  }
  Status PublishToTopic(std::string_view topic, VexaMessage& msg) override {
    std::lock_guard lock(mu_);
    published_.push_back({std::string(topic), msg});
    return {};
  }

  // Null while no channel is registered under the id, which is how a test sees that Stop has
  // unregistered it. The caller shares ownership, so a queue can be kept for comparison after the
  // router has dropped it.
  std::shared_ptr<MessageCh> Channel(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = channels_.find(id);
    return it == channels_.end() ? nullptr : it->second;
  }
  // An empty function when the router registered its channel without a filter.
  mqtt::InlineFilter Filter(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = filters_.find(id);
    return it == filters_.end() ? nullptr : it->second;
  }
  // Returns a copy taken under the lock, so a test can inspect it while workers go on publishing.
  std::vector<Published> published() {
    std::lock_guard lock(mu_);
    return published_;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Counts all events since the transport was made, as none are ever removed: 2 means one register
  // and one unregister. Returns false if they do not come within kSyncWait.
  bool AwaitEvents(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kSyncWait, [&] { return events_.size() >= n; });
  }
  void FailPublishing(Error err) {
    std::lock_guard lock(mu_);
    publish_error_ = std::move(err);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<MessageCh>> channels_;
  std::map<std::string, mqtt::InlineFilter> filters_;
  std::vector<Published> published_;
  std::vector<std::string> events_;
  // Unset means that publishing succeeds.
  std::optional<Error> publish_error_;
};

// The uid is fixed because the tests expect it as the correlation id of replies.
VexaMessage Request(std::string type = "cmd.x.do", std::string service = "vizuzado",
                    std::string resp_to = "") {
  VexaMessage m;
  m.type = std::move(type);
  m.service = std::move(service);
  m.value_type = "null";
  m.version = "1";
  m.uid = "req-uid";
  m.response_to_topic = std::move(resp_to);
  return m;
}

// Builds a message with a parsed address and a decoded payload. A topic that does not parse fails
// the test but still yields an empty address, so the pointer is never null.
Message Arrived(const std::string& topic, VexaMessage payload) {
  auto addr = address::NewAddressFromString(topic);
  EXPECT_TRUE(addr) << topic;
  return Message{.topic = topic,
                 .addr = std::make_shared<Address>(addr.value_or(Address{})),
                 .payload = std::make_shared<VexaMessage>(std::move(payload)),
                 .raw_payload = ""};
}

// The JSON of a reply, with its creation time and uid (random) taken from the reply itself.
std::string Json(const VexaMessage& m) {
  auto json = message::SerializeToJson(m);
  EXPECT_TRUE(json);
  return json.value_or("");
}
// Creation time and uid are the last two keys of the JSON, so an expected text is a fixed head
// followed by this tail.
std::string Stamp(const VexaMessage& m) {
  return R"("ctime":")" + m.creation_time + R"(","uid":")" + m.uid + R"("})";
}

// If a key occurs twice in an entry, the last value wins.
std::map<std::string, std::string> FieldsOf(const log::Entry& e) {
  std::map<std::string, std::string> out;
  for (const auto& f : e.fields) out[f.key] = f.value;
  return out;
}

// Both voters must agree, so the handler sees only messages for this service with exactly the
// given type. Several of these can share a table without taking each other's messages.
Routing Replying(std::string type, std::function<ProcessResult(const Message&)> fn,
                 std::vector<MessageHandlerOption> options = {}) {
  return NewRouting(NewMessageHandler(std::move(fn), std::move(options)),
                    {ForService("vizuzado"), ForType(std::move(type))});
}

// A router over a fake transport. A last routing without voters counts every message, so a
// test knows when the routings before it have all been offered a message.
class RouterTest : public ::testing::Test {
 protected:
  // The added routing returns no reply, so it adds nothing to the publications, but a stats
  // callback does run for it and must be counted in. Its handler captures the fixture, whose
  // teardown stops the router.
  void StartRouter(std::vector<Routing> routings, std::vector<Option> options = {}) {
    routings.push_back(NewRouting(NewMessageHandler([this](const Message&) -> ProcessResult {
      done_.Increment();
      return std::nullopt;
    })));
    router_ = NewRouter(transport_, "main_router", std::move(routings));
    router_->WithOptions(std::move(options));
    ASSERT_TRUE(router_->Start());
  }

  // Sends the messages and waits until every routing has been offered each of them.
  void Deliver(std::vector<Message> msgs) {
    auto ch = transport_->Channel("main_router");
    ASSERT_TRUE(ch);
    // Read before sending; a worker may handle the first message before the loop ends, and a later
    // reading would then set the target too high.
    int want = done_.Get();
    // Messages without a decoded payload are passed over by the counting routing too, so they must
    // not raise the target: one raw and one decoded message raise it by 1.
    for (const auto& m : msgs) want += m.payload ? 1 : 0;
    for (auto& m : msgs) ASSERT_TRUE(ch->Send(std::move(m)));
    ASSERT_TRUE(done_.AwaitAtLeast(want));
  }

  // A router whose "cmd.x.slow" handler holds its worker until `release_` opens; `entered_`
  // counts the handlers begun. Sends `n` such messages.
  void StartHoldingRouter(int n) {
    StartRouter({Replying("cmd.x.slow", [this](const Message&) -> ProcessResult {
      entered_.Increment();
      EXPECT_TRUE(release_.AwaitOpen());
      return std::nullopt;
    })});
    // Sends to the queue directly, since Deliver would wait for the counting routing, which a held
    // handler keeps from being reached.
    auto ch = transport_->Channel("main_router");
    for (int i = 0; i < n; ++i) ASSERT_TRUE(ch->Send(Arrived(kAppTopic, Request("cmd.x.slow"))));
  }

  void TearDown() override {
    // The result is dropped because a test may have stopped the router already, and a second Stop
    // reports an error.
    if (router_) (void)router_->Stop();
  }

  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  std::unique_ptr<Router> router_;
  // The counters and the gate are declared after router_ and so destroyed before it. Handlers use
  // them, which is why the router has to be stopped in TearDown and not left to its destructor.
  Counter done_;
  Counter entered_;
  Gate release_;
};

ProcessResult EchoReply(const Message& m) {
  return message::NewStringMessage("evt.x.report", "vizuzado", "ok", std::nullopt, std::nullopt,
                                   m.payload.get());
}

TEST_F(RouterTest, RepliesGoToRespToOrToTheRequestAddressAsEvt) {
  struct Case {
    std::string name;
    std::string topic;
    std::string resp_to;
    std::vector<Option> options;
    std::vector<MessageHandlerOption> handler_options;
    // Empty where no reply may go out, as for a reply topic that does not parse or that contains a
    // wildcard.
    std::vector<std::string> want_topics;
  };
  // The message type is cmd here although the wanted topic says evt: a default address is turned
  // into a reply address just as the request's own address is.
  Address default_addr{.payload_type = "j1",
                       .msg_type = "cmd",
                       .resource_type = "ad",
                       .resource_name = "other",
                       .resource_address = "2"};
  // A reply topic is parsed and serialized again rather than used as text, so one written with rt
  // before mt goes out with mt first. The "home" prefix is dropped by default; when it is
  // preserved, it is also put in front of a reply topic that came without it.
  const std::vector<Case> cases = {
      {"request address", kAppTopic, "", {}, {}, {kAppReplyTopic}},
      {"resp_to",
       kAppTopic,
       "pt:j1/mt:rsp/rt:app/rn:x/ad:1",
       {},
       {},
       {"pt:j1/mt:rsp/rt:app/rn:x/ad:1"}},
      {"resp_to in its rendered form",
       kAppTopic,
       "pt:j1/rt:app/mt:rsp/rn:x/ad:1",
       {},
       {},
       {"pt:j1/mt:rsp/rt:app/rn:x/ad:1"}},
      {"device address",
       "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:out/ad:2_1",
       "",
       {},
       {},
       {"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out/ad:2_1"}},
      {"global prefix dropped",
       "home/pt:j1/mt:cmd/rt:app/rn:vizuzado/ad:1",
       "",
       {},
       {},
       {kAppReplyTopic}},
      {"global prefix preserved",
       "home/pt:j1/mt:cmd/rt:app/rn:vizuzado/ad:1",
       "",
       {WithPreserveGlobalPrefix()},
       {},
       {"home/pt:j1/mt:evt/rt:app/rn:vizuzado/ad:1"}},
      {"global prefix preserved on resp_to",
       "home/pt:j1/mt:cmd/rt:app/rn:vizuzado/ad:1",
       "pt:j1/mt:rsp/rt:app/rn:x/ad:1",
       {WithPreserveGlobalPrefix()},
       {},
       {"home/pt:j1/mt:rsp/rt:app/rn:x/ad:1"}},
      {"default address",
       kAppTopic,
       "",
       {},
       {WithDefaultAddress(default_addr)},
       {"pt:j1/mt:evt/rt:ad/rn:other/ad:2"}},
      {"unparsable resp_to", kAppTopic, "pt:j1/mtrsp/rt:app/rn:x/ad:1", {}, {}, {}},
      {"wildcard resp_to", kAppTopic, "pt:j1/mt:rsp/rt:app/rn:+/ad:1", {}, {}, {}},
      {"multi-level wildcard resp_to", kAppTopic, "pt:j1/mt:rsp/rt:app/rn:x/ad:#", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh transport gives each case an empty record of publications.
    transport_ = std::make_shared<FakeTransport>();
    StartRouter({Replying("cmd.x.do", EchoReply, c.handler_options)}, c.options);
    Deliver({Arrived(c.topic, Request("cmd.x.do", "vizuzado", c.resp_to))});
    std::vector<std::string> topics;
    for (const auto& p : transport_->published()) topics.push_back(p.topic);
    EXPECT_EQ(topics, c.want_topics);
    // Stopped within the round because the next one replaces both router and transport, and
    // TearDown sees only the last router.
    ASSERT_TRUE(router_->Stop());
  }
}

TEST_F(RouterTest, UnusableRespToIsLoggedAndNotAnswered) {
  struct Case {
    std::string resp_to;
    std::string want_log;
    std::map<std::string, std::string> want_fields;
  };
  // Both entries name the topic of the request. The refused reply topic is expected as a field of
  // its own only in the wildcard case, while the parse failure carries the parser's error.
  const std::vector<Case> cases = {
      {"pt:j1/mtrsp/rt:app/rn:x/ad:1",
       "failed to parse respond to topic address",
       {{"error", "Incorrectly formatted address"}, {"topic", kAppTopic}}},
      {"pt:j1/mt:rsp/rt:app/rn:+/ad:1",
       "refusing to publish response to a wildcard topic",
       {{"resp_to", "pt:j1/mt:rsp/rt:app/rn:+/ad:1"}, {"topic", kAppTopic}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resp_to);
    // One capture per case, so a line logged by an earlier case cannot satisfy the search.
    log::Capture cap;
    transport_ = std::make_shared<FakeTransport>();
    StartRouter({Replying("cmd.x.do", EchoReply)});
    // Kept as a named object and copied into the queue, because its JSON is compared with the
    // logged message afterwards.
    VexaMessage req = Request("cmd.x.do", "vizuzado", c.resp_to);
    Deliver({Arrived(kAppTopic, req)});
    EXPECT_THAT(transport_->published(), IsEmpty());
    auto e = cap.Find(log::Level::kError, c.want_log);
    ASSERT_TRUE(e);
    auto fields = FieldsOf(*e);
    for (const auto& [k, v] : c.want_fields) EXPECT_EQ(fields[k], v) << k;
    EXPECT_EQ(fields["message"], Json(req));
    ASSERT_TRUE(router_->Stop());
  }
}

TEST_F(RouterTest, ReplyCorrelationIdIsTheRequestUidUnlessTheReplySetsOne) {
  struct Case {
    std::string name;
    std::function<VexaMessage(const Message&)> build;
    std::string want_corid;
  };
  const std::vector<Case> cases = {
      {"built with the request",
       [](const Message& m) {
         return message::NewStringMessage("evt.x.report", "vizuzado", "ok", std::nullopt,
                                          std::nullopt, m.payload.get());
       },
       "req-uid"},
      {"built without a request",
       [](const Message&) {
         // Built without the request, so the wanted "req-uid" can only have been filled in by the
         // router.
         return message::NewStringMessage("evt.x.report", "vizuzado", "ok", std::nullopt,
                                          std::nullopt, nullptr);
       },
       "req-uid"},
      {"own correlation id",
       [](const Message&) {
         auto r = message::NewStringMessage("evt.x.report", "vizuzado", "ok", std::nullopt,
                                            std::nullopt, nullptr);
         // A correlation id set by the handler must survive; the router fills in only a missing
         // one.
         r.correlation_id = "mine";
         return r;
       },
       "mine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport_ = std::make_shared<FakeTransport>();
    // The handler holds the loop's case by reference, so the router must be stopped before the
    // round ends.
    StartRouter(
        {Replying("cmd.x.do", [&](const Message& m) -> ProcessResult { return c.build(m); })});
    Deliver({Arrived(kAppTopic, Request())});
    auto published = transport_->published();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].msg.correlation_id, c.want_corid);
    ASSERT_TRUE(router_->Stop());
  }
}

TEST_F(RouterTest, ProcessorErrorsBecomeErrorReports) {
  struct Case {
    std::string name;
    std::string topic;
    std::vector<MessageHandlerOption> options;
    bool want_reply;
    std::string want_topic;
    std::string want_json_head;  // up to the creation time
  };
  // The properties repeat the service, topic and type of the command and carry the error text. The
  // quotes in that text test the escaping: "it" must arrive as \"it\".
  const std::string props_app =
      R"("props":{"cmd_service":"vizuzado","cmd_topic":"pt:j1/mt:cmd/rt:app/rn:vizuzado/ad:1",)"
      R"("cmd_type":"cmd.x.do","msg":"x: cannot do \"it\""},)";
  const std::string props_dev =
      R"("props":{"cmd_service":"vizuzado","cmd_topic":"pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:out/ad:2",)"
      R"("cmd_type":"cmd.x.do","msg":"x: cannot do \"it\""},)";
  // The value is a fixed sentence for all failures; the actual cause is found only in the msg
  // property.
  const std::string head = R"({"type":"evt.error.report","serv":"vizuzado","val_t":"string",)"
                           R"("val":"failed to process incoming message","tags":null,)";
  // The app and device cases send the same request to different kinds of address. Only the
  // device's report gets the storage hint, placed between props and ver.
  const std::vector<Case> cases = {
      {"app",
       kAppTopic,
       {},
       true,
       kAppReplyTopic,
       head + props_app + R"("ver":"1","corid":"req-uid",)"},
      {"dev gets the storage skip hint",
       "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:out/ad:2",
       {},
       true,
       "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out/ad:2",
       head + props_dev + R"("storage":{"strategy":"skip"},"ver":"1","corid":"req-uid",)"},
      {"silent", kAppTopic, {WithSilentErrors()}, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture cap;
    transport_ = std::make_shared<FakeTransport>();
    StartRouter({Replying(
        "cmd.x.do",
        [](const Message&) -> ProcessResult { return Fail(Error(R"(x: cannot do "it")")); },
        c.options)});
    Deliver({Arrived(c.topic, Request())});

    auto published = transport_->published();
    if (c.want_reply) {
      ASSERT_EQ(published.size(), 1u);
      EXPECT_EQ(published[0].topic, c.want_topic);
      // Compares the complete JSON, so an additional or misplaced key would fail as well.
      EXPECT_EQ(Json(published[0].msg), c.want_json_head + Stamp(published[0].msg));
    } else {
      EXPECT_THAT(published, IsEmpty());
    }
    // Checked in all three cases: silent errors suppress the report to the requester, not the log
    // entry.
    auto e = cap.Find(log::Level::kError, "handler failed to process incoming message");
    ASSERT_TRUE(e);
    EXPECT_EQ(FieldsOf(*e), (std::map<std::string, std::string>{{"error", R"(x: cannot do "it")"},
                                                                {"service", "vizuzado"},
                                                                {"topic", c.topic},
                                                                {"type", "cmd.x.do"}}));
    ASSERT_TRUE(router_->Stop());
  }
}

TEST_F(RouterTest, NoReplyAndNoErrorSendsNothingUnlessSuccessIsConfirmed) {
  auto nothing = [](const Message&) -> ProcessResult { return std::nullopt; };
  // Both routings share one handler that returns nothing, so a difference in outcome can only come
  // from the confirm option.
  StartRouter({Replying("cmd.x.quiet", nothing),
               Replying("cmd.x.confirmed", nothing, {WithConfirmSuccess()})});
  Deliver({Arrived(kAppTopic, Request("cmd.x.quiet"))});
  // Conclusive without a pause: a worker offers the message to the routings in table order, and
  // Deliver has waited for the last of them.
  EXPECT_THAT(transport_->published(), IsEmpty());

  Deliver({Arrived(kAppTopic, Request("cmd.x.confirmed"))});
  auto published = transport_->published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].topic, kAppReplyTopic);
  EXPECT_EQ(Json(published[0].msg),
            R"({"type":"evt.success.report","serv":"vizuzado","val_t":"null","val":null,)"
            R"("tags":null,"props":{"cmd_service":"vizuzado",)"
            R"("cmd_topic":"pt:j1/mt:cmd/rt:app/rn:vizuzado/ad:1","cmd_type":"cmd.x.confirmed"},)"
            R"("ver":"1","corid":"req-uid",)" +
                Stamp(published[0].msg));
}

// Answers each Lock with the value fixed at construction and does not track a holder. Lock, Unlock
// and the handler's notes share one list, so their relative order can be compared.
class FakeLocker final : public MessageHandlerLocker {
 public:
  explicit FakeLocker(bool free) : free_(free) {}
  bool Lock() override {
    std::lock_guard lock(mu_);
    calls_.push_back("lock");
    return free_;
  }
  void Unlock() override {
    std::lock_guard lock(mu_);
    calls_.push_back("unlock");
  }
  void Note(std::string what) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(what));
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  const bool free_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

TEST_F(RouterTest, LockerGuardsTheProcessor) {
  auto free = std::make_shared<FakeLocker>(true);
  auto taken = std::make_shared<FakeLocker>(false);
  auto noting = [](std::shared_ptr<FakeLocker> l) {
    // Captures the shared pointer by value, since the returned handler lives on after this helper
    // has returned.
    return [l](const Message&) -> ProcessResult {
      l->Note("process");
      return std::nullopt;
    };
  };
  StartRouter({Replying("cmd.x.free", noting(free), {WithLocker(free)}),
               Replying("cmd.x.taken", noting(taken), {WithLocker(taken)})});
  // Two workers may handle these messages at the same time; each locker keeps its own list, so the
  // expected orders do not depend on that.
  Deliver({Arrived(kAppTopic, Request("cmd.x.free")), Arrived(kAppTopic, Request("cmd.x.taken"))});

  EXPECT_THAT(free->calls(), ElementsAre("lock", "process", "unlock"));
  // After a refused Lock neither the handler nor Unlock may run; an unlock here would release a
  // lock that belongs to another operation.
  EXPECT_THAT(taken->calls(), ElementsAre("lock"));
  auto published = transport_->published();
  // The handler that got its lock returned no reply, so the single publication is the report about
  // the refused one.
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].msg.type, "evt.error.report");
  EXPECT_EQ(published[0].msg.properties->at("msg"),
            "another operation is already running, skipping message");
  EXPECT_EQ(published[0].msg.properties->at("cmd_type"), "cmd.x.taken");
}

TEST(VoterTest, VotersCompareExactly) {
  struct Case {
    std::string name;
    std::shared_ptr<MessageVoter> voter;
    Message msg;
    bool want;
  };
  // The pairs rule out loose matching: a service name differing only in case is rejected, and so
  // is "cmd.a.bc" for "cmd.a.b", which a prefix comparison would accept. The last message has no
  // payload at all, so a service voter has to cope with a null pointer and vote no.
  const std::vector<Case> cases = {
      {"service", ForService("vizuzado"), Arrived(kAppTopic, Request("t", "vizuzado")), true},
      {"service case", ForService("vizuzado"), Arrived(kAppTopic, Request("t", "Vizuzado")), false},
      {"type", ForType("cmd.a.b"), Arrived(kAppTopic, Request("cmd.a.b")), true},
      {"other type", ForType("cmd.a.b"), Arrived(kAppTopic, Request("cmd.a.bc")), false},
      {"topic", ForTopic("pt:j1/mt:cmd/rt:discovery"),
       Arrived("pt:j1/mt:cmd/rt:discovery", Request()), true},
      {"other topic", ForTopic("pt:j1/mt:cmd/rt:discovery"), Arrived(kAppTopic, Request()), false},
      {"no payload", ForService(""), Message{.topic = kAppTopic}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.voter->Vote(c.msg), c.want) << c.name;
}

TEST_F(RouterTest, EveryAgreeingRoutingHandlesAMessageInOrder) {
  std::mutex mu;
  std::vector<std::string> order;
  auto noting = [&](std::string name) {
    // The name is captured by copy because the parameter is gone by the time the handler runs; the
    // mutex and the list outlive the deliveries and are taken by reference.
    return NewMessageHandler([&, name](const Message&) -> ProcessResult {
      std::lock_guard lock(mu);
      order.push_back(name);
      return std::nullopt;
    });
  };
  // Combine joins the two groups into one table and keeps their order. The request is addressed to
  // the first service, so the second routing votes no, and a routing without voters takes the
  // message anyway.
  StartRouter(Combine({{NewRouting(noting("service"), {ForService("vizuzado")}),
                        NewRouting(noting("other service"), {ForService("skyrelay")})},
                       {NewRouting(noting("no voters"))}}),
              {WithConcurrency(1)});
  // No decoded payload: passed over by every routing. One worker takes the messages in
  // order, so once the second is done the first has been seen.
  Message raw{.topic = "pt:bin/mt:evt/rt:app/rn:vizuzado/ad:1", .raw_payload = "bytes"};
  Deliver({raw, Arrived(kAppTopic, Request())});
  std::lock_guard lock(mu);
  EXPECT_THAT(order, ElementsAre("service", "no voters"));
}

// A message that only quick routings take is handled and answered where the transport shows it;
// one that any other routing (or none) takes is left to the queue.
TEST_F(RouterTest, OnlyMessagesThatQuickRoutingsAloneTakeSkipTheQueue) {
  // Built without StartRouter, because its counting routing takes every message and is not quick,
  // so no message would be allowed to skip the queue.
  router_ = NewRouter(
      transport_, "main_router",
      {Quick(Replying("cmd.x.get", EchoReply)), Replying("cmd.x.set", EchoReply),
       Quick(Replying("cmd.x.both", EchoReply)),
       NewRouting(NewMessageHandler([](const Message&) -> ProcessResult { return std::nullopt; }),
                  {ForType("cmd.x.both")})});
  ASSERT_TRUE(router_->Start());
  // Calling the filter directly plays the transport's part. The handler then runs on the test's
  // own thread, and its reply is already published when the call returns.
  mqtt::InlineFilter first = transport_->Filter("main_router");
  ASSERT_TRUE(first);
  struct Case {
    std::string name;
    Message msg;
    bool taken;
  } cases[] = {
      {"only a quick routing", Arrived(kAppTopic, Request("cmd.x.get")), true},
      {"only another routing", Arrived(kAppTopic, Request("cmd.x.set")), false},
      {"a quick and another routing", Arrived(kAppTopic, Request("cmd.x.both")), false},
      {"no routing", Arrived(kAppTopic, Request("cmd.x.none")), false},
      {"no payload", Message{.topic = kAppTopic, .raw_payload = "bytes"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = transport_->published().size();
    // True means the message has been dealt with and must not be queued as well. With false
    // nothing may have been published yet, or a message taken by two routings would be answered
    // here and handled again from the queue.
    EXPECT_EQ(first(c.msg), c.taken);
    EXPECT_EQ(transport_->published().size(), before + (c.taken ? 1 : 0));
  }
  // Guards the calls to back() below, which need a non-empty list.
  ASSERT_FALSE(transport_->published().empty());
  EXPECT_EQ(transport_->published().back().msg.type, "evt.x.report");
  EXPECT_EQ(transport_->published().back().msg.correlation_id, "req-uid");
  // A table without quick routings registers no filter.
  ASSERT_TRUE(router_->Stop());
  router_ = NewRouter(transport_, "main_router", {Replying("cmd.x.get", EchoReply)});
  ASSERT_TRUE(router_->Start());
  EXPECT_FALSE(transport_->Filter("main_router"));
}

TEST_F(RouterTest, ACrashIsLoggedAndTheNextRoutingStillRuns) {
  struct Case {
    std::string name;
    Routing crashing;
  };
  // Voters run the test's code too, so an exception thrown there has to be contained just like one
  // from a handler.
  auto throwing_voter = std::make_shared<MessageVoterFn>(
      [](const Message&) -> bool { throw std::runtime_error("boom"); });
  const std::vector<Case> cases = {
      {"handler",
       Replying("cmd.x.do",
                [](const Message&) -> ProcessResult { throw std::runtime_error("boom"); })},
      {"voter", NewRouting(NewMessageHandler(EchoReply), {throwing_voter})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture cap;
    std::mutex mu;
    std::vector<std::string> panics;
    transport_ = std::make_shared<FakeTransport>();
    // The crashing routing stands first, so a reply from the second proves that the rest of the
    // table was still offered the message.
    StartRouter({c.crashing, Replying("cmd.x.do", EchoReply)},
                {WithPanicCallback([&](const Message& m, const std::string& crash) {
                  std::lock_guard lock(mu);
                  panics.push_back(m.payload->uid + " " + crash);
                })});
    Deliver({Arrived(kAppTopic, Request())});
    Deliver({Arrived(kAppTopic, Request())});  // and the router keeps serving

    // Two messages, each answered once by the second routing. A crash does not send an error
    // report, which would raise the number, unlike an error returned by a handler.
    EXPECT_EQ(transport_->published().size(), 2u);
    auto e = cap.Find(log::Level::kError,
                      "message router: panic occurred while processing message: "
                      "std::runtime_error: boom");
    ASSERT_TRUE(e);
    auto fields = FieldsOf(*e);
    EXPECT_EQ(fields["topic"], kAppTopic);
    EXPECT_EQ(fields["service"], "vizuzado");
    EXPECT_EQ(fields["type"], "cmd.x.do");
    // Only checked for being present, as the text of a stack trace differs between builds.
    EXPECT_THAT(fields["stack"], Not(IsEmpty()));
    std::lock_guard lock(mu);
    EXPECT_THAT(panics, ElementsAre("req-uid std::runtime_error: boom",
                                    "req-uid std::runtime_error: boom"));
    ASSERT_TRUE(router_->Stop());
  }
}

TEST_F(RouterTest, PublishFailureIsLogged) {
  log::Capture cap;
  // Set before the router starts, so that the first reply already meets the failure.
  transport_->FailPublishing(Error("not connected"));
  StartRouter({Replying("cmd.x.do", EchoReply)});
  Deliver({Arrived(kAppTopic, Request())});
  auto e = cap.Find(log::Level::kError, "failed to publish response");
  ASSERT_TRUE(e);
  auto fields = FieldsOf(*e);
  EXPECT_EQ(fields["error"], "not connected");
  // This is the topic the reply was meant for, not the topic of the request.
  EXPECT_EQ(fields["topic"], kAppReplyTopic);
  // Only the beginning is compared, because the creation time and uid further on differ from run
  // to run.
  EXPECT_THAT(fields["message"], ::testing::StartsWith(R"({"type":"evt.x.report",)"));
}

TEST_F(RouterTest, StatsCallbackSeesRequestAndCompletedReply) {
  std::mutex mu;
  std::vector<Stats> stats;
  StartRouter({Replying("cmd.x.do",
                        [](const Message&) -> ProcessResult {
                          return message::NewStringMessage("evt.x.report", "vizuzado", "ok",
                                                           std::nullopt, std::nullopt, nullptr);
                        }),
               Replying("cmd.x.do", [](const Message&) -> ProcessResult { return std::nullopt; })},
              {WithStatsCallback([&](const Stats& s) {
                std::lock_guard lock(mu);
                stats.push_back(s);
              })});
  Deliver({Arrived(kAppTopic, Request())});
  ASSERT_TRUE(router_->Stop());  // the callback of the test's counting routing has run
  std::lock_guard lock(mu);
  // One message was taken by three routings, the two given here and the fixture's counting one,
  // and the callback runs once for each, in table order.
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats[0].input_message.payload->uid, "req-uid");
  ASSERT_TRUE(stats[0].output_message);
  // The handler built its reply without the request, so this id and the address below show that
  // the callback receives the reply after the router has completed it.
  EXPECT_EQ(stats[0].output_message->payload->correlation_id, "req-uid");
  EXPECT_EQ(stats[0].output_message->addr->Serialize(), kAppReplyTopic);
  EXPECT_GE(stats[0].processing_duration.count(), 0);
  // A handler that returned no reply is still reported, with the output left empty.
  EXPECT_FALSE(stats[1].output_message);
}

TEST_F(RouterTest, StartAndStopAreRefusedInTheWrongStateAndRestartMakesANewQueue) {
  // Made directly because StartRouter would start it at once, and the first check needs a router
  // that has never run.
  router_ = NewRouter(transport_, "main_router", {Replying("cmd.x.do", EchoReply)});
  Status st = router_->Stop();
  ASSERT_FALSE(st);
  // The error kind is checked apart from the text, so callers can tell this state from other
  // failures without parsing messages.
  EXPECT_TRUE(Is(st.error(), kErrNotRunning));
  EXPECT_EQ(st.error().message(), "message router: cannot be stopped as it is already not running");

  ASSERT_TRUE(router_->Start());
  auto first = transport_->Channel("main_router");
  ASSERT_TRUE(first);
  // The default capacity, as no options were given; WedgedRouterMissesTheProbe fills a queue of
  // the same size.
  EXPECT_EQ(first->capacity(), 10u);
  st = router_->Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrAlreadyRunning));
  EXPECT_EQ(st.error().message(), "message router: cannot be started as it is already running");

  ASSERT_TRUE(router_->Stop());
  EXPECT_FALSE(transport_->Channel("main_router"));
  EXPECT_FALSE(router_->Stop());

  ASSERT_TRUE(router_->Start());
  auto second = transport_->Channel("main_router");
  ASSERT_TRUE(second);
  // The first queue is still held by this test, so its address cannot have been reused and
  // different pointers do mean a new queue.
  EXPECT_NE(first, second);
  ASSERT_TRUE(second->Send(Arrived(kAppTopic, Request())));
  // Served after the restart.
  ASSERT_TRUE(router_->Stop());
  EXPECT_THAT(transport_->events(), ElementsAre("register main_router", "unregister main_router",
                                                "register main_router", "unregister main_router"));
}

TEST_F(RouterTest, StopWaitsForTheMessagesInHand) {
  Counter entered;
  Gate release;
  std::atomic<bool> finished{false};
  StartRouter({Replying("cmd.x.slow", [&](const Message&) -> ProcessResult {
    entered.Increment();
    EXPECT_TRUE(release.AwaitOpen());
    finished = true;
    return std::nullopt;
  })});
  ASSERT_TRUE(transport_->Channel("main_router")->Send(Arrived(kAppTopic, Request("cmd.x.slow"))));
  // Makes sure a worker already holds the message when Stop is called; otherwise it might still be
  // in the queue, which is a different case.
  ASSERT_TRUE(entered.AwaitAtLeast(1));
  // The gate has to be opened from another thread, since Stop blocks this one until the handler
  // returns. The two events awaited are the register from Start and the unregister from Stop.
  std::jthread opener([&] {
    // Opens only once Stop has begun (it unregisters first).
    EXPECT_TRUE(transport_->AwaitEvents(2));
    release.Open();
  });
  ASSERT_TRUE(router_->Stop());
  // Would still be false if Stop returned without waiting for the worker.
  EXPECT_TRUE(finished);
}

TEST_F(RouterTest, FiveWorkersRunAtOnceAndASixthMessageWaits) {
  // A failed ASSERT in a helper only leaves the helper; this wrapper ends the test as well.
  ASSERT_NO_FATAL_FAILURE(StartHoldingRouter(6));
  auto ch = transport_->Channel("main_router");

  ASSERT_TRUE(entered_.AwaitAtLeast(5));
  // Every worker is held inside the handler, so the sixth message can only be in the queue.
  EXPECT_EQ(entered_.Get(), 5);
  // Six sent, five taken, one left.
  EXPECT_EQ(ch->size(), 1u);
  release_.Open();
  // Only a worker freed by the gate can take the sixth message, so reaching 6 shows that the
  // workers go on after being held.
  ASSERT_TRUE(entered_.AwaitAtLeast(6));
  ASSERT_TRUE(done_.AwaitAtLeast(6));
}

TEST_F(RouterTest, ProbeIsTakenByAWorkerAndNeverReachesARouting) {
  // A router that was never started has no workers, so its probe must fail.
  EXPECT_FALSE(NewRouter(transport_, "stopped", {})->Probe(100ms));
  // The stats callback runs after the routing's handler, so it is awaited, not read at once.
  Counter stats;
  StartRouter({}, {WithStatsCallback([&](const Stats&) { stats.Increment(); })});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(router_->Probe(kSyncWait));
  // The counting routing, which handles every message, saw none of the probes.
  EXPECT_EQ(done_.Get(), 0);
  ASSERT_NO_FATAL_FAILURE(Deliver({Arrived(kAppTopic, Request())}));
  ASSERT_TRUE(stats.AwaitAtLeast(1));
  // Three probes and one message have passed, yet the callback ran once: probes are not reported
  // as handled messages.
  EXPECT_EQ(stats.Get(), 1);
}

// Every worker held by a handler and the queue full: the probe finds no room (or no worker) and
// fails. A probe dropped with the queue of a stopped run is no debt for the next run.
TEST_F(RouterTest, WedgedRouterMissesTheProbe) {
  ASSERT_NO_FATAL_FAILURE(StartHoldingRouter(5));
  auto ch = transport_->Channel("main_router");
  ASSERT_TRUE(entered_.AwaitAtLeast(5));
  // With room in the queue the probe waits there, untaken, until its wait ends.
  EXPECT_FALSE(router_->Probe(50ms));
  // The timed-out probe is not taken back and keeps its place in the queue.
  EXPECT_EQ(ch->size(), 1u);
  // With a capacity of 10 and one place held by the old probe, nine more messages fill the queue.
  while (ch->size() < ch->capacity()) {
    ASSERT_TRUE(ch->TryOffer(Arrived(kAppTopic, Request("cmd.x.slow"))));
  }
  EXPECT_FALSE(router_->Probe(kSyncWait));  // no room: refused without waiting for the workers

  std::jthread opener([&] {
    EXPECT_TRUE(transport_->AwaitEvents(2));  // Stop has begun: it unregisters first
    release_.Open();
  });
  // Returns only after the opener has released the held handlers; from then on the gate stays
  // open.
  ASSERT_TRUE(router_->Stop());
  EXPECT_FALSE(router_->Probe(50ms));
  ASSERT_TRUE(router_->Start());
  // The new run has a new, empty queue and free workers. If the probe left in the old queue still
  // counted as outstanding, this one would fail.
  EXPECT_TRUE(router_->Probe(kSyncWait));
}

}  // namespace
}  // namespace vizuzado::router
