// Hot paths of every command: reading a message from bytes, building and writing a reply, and
// parsing and rendering topics.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_main.h"
#include "messaging/address/address.h"
#include "messaging/message/message.h"

namespace vizuzado::message {
namespace {

// A settings command as the load client sends it.
const std::string kGetCommand =
    R"({"type":"cmd.config.get_tunnel_url_prod","serv":"vizuzado","val_t":"null","val":null,)"
    R"("tags":null,"props":null,"ver":"1","corid":"","resp_to":"pt:j1/mt:rsp/rt:app/rn:peer/ad:1",)"
    R"("src":"peer","ctime":"2024-05-01T12:00:00+02:00","uid":"0b0e3c1e-5f0c-4d8e-9a51-4f7f1c2d3e4f"})";

// A session initiation with an object value and a realistic key.
const std::string kInitiateCommand =
    R"({"type":"cmd.session.initiate","serv":"vizuzado","val_t":"object","val":{"session_id":"s-1",)"
    R"("host":"jump.example","port":20022,"max_duration":600,"user_public_key":"ssh-ed25519 )"
    R"(AAAAC3NzaC1lZDI1NTE5AAAAIE5i1o7yQ0y2Yp5u4R2m8i0W1b3c4d5e6f7g8h9i0j1k support@example",)"
    R"("host_key":"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHk0o1p2q3r4s5t6u7v8w9x0y1z2a3b4c5d6e7f8g9h0",)"
    R"("verbose":false},"tags":null,"props":{"origin":"support"},"ver":"1","corid":"",)"
    R"("resp_to":"pt:j1/mt:rsp/rt:app/rn:peer/ad:1","src":"peer","ctime":"2024-05-01T12:00:00+02:00",)"
    R"("uid":"0b0e3c1e-5f0c-4d8e-9a51-4f7f1c2d3e4f"})";

// Times the whole life of a parse result: `r` is created and destroyed inside the loop body, so
// freeing what it holds counts along with the parsing.
void BM_MessageRead(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    ReadResult r = NewMessageFromBytes(bytes);
    benchmark::DoNotOptimize(r);
  }
  // Iterations times message length gives the total bytes, from which the library derives bytes
  // per second. That rate lets the two captures be compared although their messages differ in
  // size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK_CAPTURE(BM_MessageRead, get_command, kGetCommand);
BENCHMARK_CAPTURE(BM_MessageRead, initiate_command, kInitiateCommand);

// Building a reply: creation time and a random uid included.
void BM_MessageBuild(benchmark::State& state) {
  // The request is parsed once, before timing starts, and the result is dereferenced unchecked, so
  // kGetCommand must stay a message the parser accepts. It is passed by address below and outlives
  // every reply built from it.
  const VexaMessage request = *NewMessageFromBytes(kGetCommand).message;
  for (auto _ : state) {
    VexaMessage reply =
        NewStringMessage("evt.config.tunnel_url_prod_report", "vizuzado",
                         "tunnel.kelvane.example:443", std::nullopt, std::nullopt, &request);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_MessageBuild);

void BM_MessageWrite(benchmark::State& state) {
  const VexaMessage request = *NewMessageFromBytes(kGetCommand).message;
  VexaMessage reply =
      NewStringMessage("evt.config.tunnel_url_prod_report", "vizuzado",
                       "tunnel.kelvane.example:443", std::nullopt, std::nullopt, &request);
  // Completed before the loop, so every iteration serialises the same finished reply and neither
  // parsing nor building enters the figure.
  reply.source = "vizuzado";
  for (auto _ : state) {
    auto json = SerializeToJson(reply);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_MessageWrite);

// A received object message written out again (its raw value copied in place).
void BM_MessageWriteObject(benchmark::State& state) {
  const VexaMessage msg = *NewMessageFromBytes(kInitiateCommand).message;
  for (auto _ : state) {
    auto json = SerializeToJson(msg);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_MessageWriteObject);

void BM_TopicParse(benchmark::State& state, const std::string& topic) {
  for (auto _ : state) {
    auto addr = address::NewAddressFromString(topic);
    benchmark::DoNotOptimize(addr);
  }
}
// The topic string is constructed when the benchmark function is called, before its timed loop.
// The first topic has five segments; the second has seven, with "ad" occurring twice, and so shows
// the cost of the longer form.
BENCHMARK_CAPTURE(BM_TopicParse, app, std::string("pt:j1/mt:cmd/rt:app/rn:vizuzado/ad:1"));
BENCHMARK_CAPTURE(BM_TopicParse, dev,
                  std::string("pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:12"));

// The counterpart of BM_TopicParse: parsing happens once up front, and the loop times only turning
// the address back into text, including the string's allocation and release if it needs any. The
// topic must be parseable, as the result is dereferenced unchecked.
void BM_TopicSerialise(benchmark::State& state, const std::string& topic) {
  address::Address addr = *address::NewAddressFromString(topic);
  for (auto _ : state) {
    std::string text = addr.Serialize();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK_CAPTURE(BM_TopicSerialise, app, std::string("pt:j1/mt:evt/rt:app/rn:vizuzado/ad:1"));
BENCHMARK_CAPTURE(BM_TopicSerialise, dev,
                  std::string("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:12"));

// Unlike BM_TopicSerialise, this makes the pattern anew in each iteration, so the figure covers
// both constructing and rendering it.
void BM_TopicPattern(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = address::TopicPatternApplication("vizuzado").String();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_TopicPattern);

}  // namespace
}  // namespace vizuzado::message

// Placed outside the namespaces because it defines main(), which has to be a global function.
VZ_BENCHMARK_MAIN();
