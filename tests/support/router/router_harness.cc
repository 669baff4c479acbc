/*
 * Wires a broker, transport, router and peer client together and tells the replies to one command
 * from those to others. Commands travel from the peer through the broker to the transport and
 * router, and replies come back to the peer's subscriptions. Ask expects a single reply, while
 * RepliesBeforeProbe sends a marker command behind the payload and collects what arrives ahead of
 * the marker's answer. That needs ProbeRouting among the routings and a router that handles
 * commands in order.
 */
#include "support/router/router_harness.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace vizuzado::testing {
namespace {

// Sent by RepliesBeforeProbe and matched by ProbeRouting; the two must use the same text.
constexpr char kProbeType[] = "cmd.test.probe";

// Empties the string value of `key`; false when the key is missing or its value is not the
// kind `check` accepts.
bool EmptyValue(std::string& json, std::string_view key, bool (*check)(std::string_view)) {
  const std::string prefix = fmt::format("\"{}\":\"", key);
  // The last occurrence is taken, and the prefix has no space around the colon, so the JSON must
  // be compact. `json` is left untouched when the check fails.
  const size_t at = json.rfind(prefix);
  if (at == std::string::npos) return false;
  const size_t begin = at + prefix.size();
  const size_t end = json.find('"', begin);
  if (end == std::string::npos || !check(std::string_view(json).substr(begin, end - begin))) {
    return false;
  }
  json.erase(begin, end - begin);
  return true;
}

bool IsUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // The 8-4-4-4-12 layout puts dashes at 8, 13, 18 and 23. Upper-case hex digits are refused.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = s[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool NotEmpty(std::string_view s) { return !s.empty(); }

}  // namespace

Result<std::unique_ptr<RouterHarness>> RouterHarness::Start(std::vector<router::Routing> routings) {
  // Held by unique_ptr from the start, so each early return runs the destructor on a partly built
  // harness; hence its null checks.
  std::unique_ptr<RouterHarness> h(new RouterHarness());
  if (auto s = h->broker_.Start(); !s) return Fail(s.error());
  h->transport_ = mqtt::NewMqttTransport(h->broker_.uri(), "vizuzado");
  h->transport_->SetDefaultSource("vizuzado");
  if (auto s = h->transport_->Start(); !s) return Fail(s.error());
  if (auto s = h->transport_->Subscribe("pt:j1/+/rt:app/rn:vizuzado/ad:1"); !s)
    return Fail(s.error());
  h->router_ = router::NewRouter(h->transport_, "main_router", std::move(routings));
  // With more workers the probe's reply could overtake the payload's, and RepliesBeforeProbe would
  // miss it.
  h->router_->WithOptions({router::WithConcurrency(1)});
  if (auto s = h->router_->Start(); !s) return Fail(s.error());
  // The peer joins last, when the router is already running, so no command can be sent too early.
  if (auto s = h->peer_.Connect(h->broker_.port()); !s) return Fail(s.error());
  if (auto s = h->peer_.Subscribe(kAppEventTopic); !s) return Fail(s.error());
  if (auto s = h->peer_.Subscribe("pt:j1/mt:rsp/#"); !s) return Fail(s.error());
  return h;
}

RouterHarness::~RouterHarness() {
  // The source of commands stops first, then the router, then the transport that the router uses.
  peer_.Disconnect();
  if (router_) (void)router_->Stop();
  if (transport_) transport_->Stop();
}

std::optional<ReceivedMessage> RouterHarness::Ask(const std::string& payload,
                                                  std::chrono::milliseconds timeout) {
  // Cleared before publishing, because the reply may arrive before Publish returns.
  peer_.ClearMessages();
  if (!peer_.Publish(kAppCommandTopic, payload)) return std::nullopt;
  auto got = peer_.WaitForMessages(1, timeout);
  if (got.size() != 1) return std::nullopt;
  return got[0];
}

std::vector<ReceivedMessage> RouterHarness::RepliesBeforeProbe(const std::string& payload) {
  peer_.ClearMessages();
  // A new uid for each call keeps a late answer to an earlier probe from ending this one.
  const std::string probe_uid = fmt::format("probe-{}", ++probes_);
  if (!peer_.Publish(kAppCommandTopic, payload)) return {{"<publish failed>", payload}};
  if (!peer_.Publish(kAppCommandTopic,
                     fmt::format(R"({{"type":"{}","serv":"vizuzado","val_t":"null","val":null,)"
                                 R"("uid":"{}"}})",
                                 kProbeType, probe_uid))) {
    return {{"<probe publish failed>", ""}};
  }
  std::vector<ReceivedMessage> before;
  // Each round looks at message n alone. With two replies, n = 1 and 2 are stored and n = 3 is the
  // probe's answer, which is not returned. The default timeout applies to each round, and failures
  // come back as one message with a bracketed topic.
  for (size_t n = 1;; ++n) {
    auto got = peer_.WaitForMessages(n);
    if (got.size() < n) return {{"<no probe reply>", ""}};
    if (got[n - 1].payload.find(fmt::format(R"("corid":"{}")", probe_uid)) != std::string::npos) {
      return before;
    }
    before.push_back(got[n - 1]);
  }
}

router::Routing RouterHarness::ProbeRouting() {
  return router::NewRouting(
      router::NewMessageHandler([](const message::Message& m) -> router::ProcessResult {
        // The request's payload is passed along because RepliesBeforeProbe recognises the answer
        // by a "corid" equal to the probe's uid.
        return message::NewMessage("evt.test.probe_report", "vizuzado", "null", {}, std::nullopt,
                                   std::nullopt, m.payload.get());
      }),
      {router::ForService("vizuzado"), router::ForType(kProbeType)});
}

std::string WithoutUidAndTime(const std::string& json) {
  std::string out = json;
  if (!EmptyValue(out, "uid", &IsUuid) || !EmptyValue(out, "ctime", &NotEmpty)) {
    return "<bad uid or ctime>";
  }
  return out;
}

}  // namespace vizuzado::testing
