// A stand-in for the hub's sibling service skyrelay, for tests and demos: on the hub's broker it
// answers each "cmd.skyrelay.get_auth_token" on the request's "resp_to" topic with an
// "evt.skyrelay.auth_token_report" whose "corid" is the request's "uid" and whose value is the
// token, or misbehaves in one of the ways a test needs. It records every request it sees (never
// the token). The same code serves in-process tests and the standin-skyrelay program.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error/error.h"
#include "messaging/mqtt/transport.h"

namespace vizuzado::standin {

inline constexpr char kSkyrelayTopic[] = "pt:j1/mt:cmd/rt:app/rn:skyrelay/ad:1";
inline constexpr char kTokenRequestType[] = "cmd.skyrelay.get_auth_token";
inline constexpr char kTokenReportType[] = "evt.skyrelay.auth_token_report";

enum class ReplyMode {
  kToken,      // the report with the token as "string"
  kSilent,     // never answers
  kWrongType,  // the right corid and value but type "evt.skyrelay.wrong_report"
  kNonText,    // the right type but "val_t" "int" and the value 42
};
// "token", "silent", "wrong-type", "non-text" (and "empty": kToken with an empty token).
Result<ReplyMode> ParseReplyMode(std::string_view name);

struct SkyrelayOptions {
  std::string broker = "tcp://127.0.0.1:1883";
  std::string token = "standin-token";
  ReplyMode mode = ReplyMode::kToken;
  // The first `ignore_first` token requests go unanswered; later ones get the reply.
  int ignore_first = 0;
  // The broker login; none when empty.
  std::string username = {};
  std::string password = {};
};

// One message seen on the skyrelay topic and what was done about it.
struct SeenRequest {
  std::string type;
  std::string uid;
  std::string src;
  std::string resp_to;
  // "answered", "ignored" (silent mode, or one of the first ones), "not a token request",
  // "no resp_to", "undecodable", or the publishing error.
  std::string outcome;
};

// {"event":"request","type":...,"uid":...,"src":...,"resp_to":...,"outcome":...}
std::string ToJsonLine(const SeenRequest& request);

// Connected and subscribed once Start returns. Safe to share between threads; `on_request` runs
// on the stand-in's own thread, one request at a time.
class Skyrelay {
 public:
  static Result<std::unique_ptr<Skyrelay>> Start(
      SkyrelayOptions options, std::function<void(const SeenRequest&)> on_request = {});
  ~Skyrelay();
  Skyrelay(const Skyrelay&) = delete;
  Skyrelay& operator=(const Skyrelay&) = delete;

  // Disconnects; idempotent.
  void Stop();
  std::vector<SeenRequest> Requests() const;
  // True once at least `count` requests were seen, false after `timeout`.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;

 private:
  Skyrelay(SkyrelayOptions options, std::function<void(const SeenRequest&)> on_request,
           std::shared_ptr<mqtt::MqttTransport> transport, std::shared_ptr<mqtt::MessageCh> inbox);
  void Serve(std::stop_token stop);
  SeenRequest Handle(const message::Message& message);

  const SkyrelayOptions options_;
  const std::function<void(const SeenRequest&)> on_request_;
  const std::shared_ptr<mqtt::MqttTransport> transport_;
  const std::shared_ptr<mqtt::MessageCh> inbox_;
  mutable std::mutex mu_;  // guards requests_, token_requests_, stopped_
  mutable std::condition_variable seen_;
  std::vector<SeenRequest> requests_;
  int token_requests_ = 0;
  bool stopped_ = false;
  std::jthread server_;
};

}  // namespace vizuzado::standin
