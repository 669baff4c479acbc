// The router's dispatch of one command through the voters of a routing table shaped like the
// service's (18 routings, each voting on service then type) to a processor that builds a reply:
// on the calling thread, and through the running router (queue, worker, reply publishing) with
// a transport that only counts what it is asked to publish.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "bench_main.h"
#include "framework/router/router.h"
#include "messaging/message/message.h"
#include "messaging/mqtt/transport.h"

namespace vizuzado::router {
namespace {

using mqtt::MessageCh;
using mqtt::MqttTransport;

const std::string kCommand =
    R"({"type":"cmd.config.get_tunnel_url_prod","serv":"vizuzado","val_t":"null","val":null,)"
    R"("tags":null,"props":null,"ver":"1","corid":"","resp_to":"pt:j1/mt:rsp/rt:app/rn:peer/ad:1",)"
    R"("src":"peer","ctime":"2024-05-01T12:00:00+02:00","uid":"0b0e3c1e-5f0c-4d8e-9a51-4f7f1c2d3e4f"})";

// The command types of the service's table, in its order; `target` is the one measured. With
// `quick`, the measured routing is quick, as the service's getters are.
std::vector<Routing> Table(const std::string& target, bool quick = false) {
  std::vector<std::string> types;
  for (const char* setting : {"tunnel_url_prod", "tunnel_url_beta", "tunnel_polling_interval",
                              "session_cleanup_interval", "verbose_ssh", "log_level"}) {
    types.push_back(std::string("cmd.config.get_") + setting);
    types.push_back(std::string("cmd.config.set_") + setting);
  }
  for (const char* t : {"cmd.log.get_level", "cmd.log.set_level", "cmd.session.initiate",
                        "cmd.session.start", "cmd.session.stop", "cmd.discovery.request"}) {
    types.emplace_back(t);
  }
  std::vector<Routing> table;
  for (const auto& type : types) {
    const bool measured = type == target;
    Routing r =
        NewRouting(NewMessageHandler([measured](const Message& m) -> ProcessResult {
                     if (!measured) return std::nullopt;
                     return message::NewStringMessage("evt.config.tunnel_url_prod_report",
                                                      "vizuzado", "tunnel.kelvane.example:443",
                                                      std::nullopt, std::nullopt, m.payload.get());
                   }),
                   {ForService("vizuzado"), ForType(type)});
    r.quick = quick && measured;
    table.push_back(std::move(r));
  }
  return table;
}

Message Received() {
  auto addr = std::make_shared<address::Address>(
      *address::NewAddressFromString("pt:j1/mt:cmd/rt:app/rn:vizuzado/ad:1"));
  auto payload = std::make_shared<VexaMessage>(*message::NewMessageFromBytes(kCommand).message);
  return Message{.topic = "pt:j1/mt:cmd/rt:app/rn:vizuzado/ad:1", .addr = addr, .payload = payload};
}

// What a worker does for one message, on this thread: every routing's voters, the agreeing
// routing's handler and processor.
void BM_RoutingTable(benchmark::State& state, const std::string& target) {
  const std::vector<Routing> table = Table(target);
  const Message msg = Received();
  for (auto _ : state) {
    for (const Routing& r : table) {
      bool agreed = true;
      for (const auto& voter : r.voters) {
        if (!voter->Vote(msg)) {
          agreed = false;
          break;
        }
      }
      if (agreed) benchmark::DoNotOptimize(r.handler->Handle(msg));
    }
  }
}
BENCHMARK_CAPTURE(BM_RoutingTable, first, std::string("cmd.config.get_tunnel_url_prod"));
BENCHMARK_CAPTURE(BM_RoutingTable, last, std::string("cmd.discovery.request"));

// Keeps the router's queue and counts the replies it is asked to publish.
class CountingTransport final : public MqttTransport {
 public:
  void SetDefaultSource(std::string) override {}
  Status Start() override { return {}; }
  void Stop() override {}
  Status Subscribe(std::string_view) override { return {}; }
  Status Unsubscribe(std::string_view) override { return {}; }
  bool Connected() override { return true; }
  void RegisterChannel(std::string, std::shared_ptr<MessageCh> ch) override { queue = ch; }
  void RegisterFilteredChannel(std::string, std::shared_ptr<MessageCh> ch,
                               mqtt::InlineFilter f) override {
    queue = ch;
    first = std::move(f);
  }
  void UnregisterChannel(std::string_view) override {}
  Status Publish(address::Address& addr, VexaMessage& msg) override {
    benchmark::DoNotOptimize(addr.Serialize());
    benchmark::DoNotOptimize(message::SerializeToJson(msg));
    published.fetch_add(1, std::memory_order_release);
    published.notify_one();
    return {};
  }
  Status PublishToTopic(std::string_view, VexaMessage&) override { return {}; }

  std::shared_ptr<MessageCh> queue;
  mqtt::InlineFilter first;
  std::atomic<long> published{0};
};

// One command in, one reply out, through the running router: queue hand-over to a worker, the
// voters, the processor, the reply address from "resp_to", the reply's encoding.
void BM_RouterDispatch(benchmark::State& state) {
  auto transport = std::make_shared<CountingTransport>();
  auto router = NewRouter(transport, "main_router", Table("cmd.config.get_tunnel_url_prod"));
  if (!router->Start()) {
    state.SkipWithError("router did not start");
    return;
  }
  const Message msg = Received();
  long expected = 0;
  for (auto _ : state) {
    transport->queue->Send(Message(msg));
    ++expected;
    for (long seen = transport->published.load(std::memory_order_acquire); seen < expected;
         seen = transport->published.load(std::memory_order_acquire)) {
      transport->published.wait(seen);
    }
  }
  (void)router->Stop();
}
BENCHMARK(BM_RouterDispatch)->UseRealTime();

// The same command through a quick routing: handled where it arrives, as the transport's
// reading thread does, with no queue and no worker.
void BM_RouterDispatchQuick(benchmark::State& state) {
  auto transport = std::make_shared<CountingTransport>();
  auto router =
      NewRouter(transport, "main_router", Table("cmd.config.get_tunnel_url_prod", /*quick=*/true));
  if (!router->Start() || !transport->first) {
    state.SkipWithError("router did not start with a filter");
    return;
  }
  const Message msg = Received();
  for (auto _ : state) {
    if (!transport->first(msg)) {
      state.SkipWithError("the quick routing did not take the command");
      break;
    }
  }
  (void)router->Stop();
}
BENCHMARK(BM_RouterDispatchQuick)->UseRealTime();

}  // namespace
}  // namespace vizuzado::router

VZ_BENCHMARK_MAIN();
