/*
 * Checks the routes that read and change settings over messages, from the command's JSON to the
 * reply's JSON. A helper builds a command from bytes, the route's voters decide whether it is
 * theirs, and its handler answers with a report or an error report. Getters and setters are small
 * lambdas or a recorder, so no settings store is involved and the tests can see whether a setter
 * was reached. The log level route also changes the global logger, which its fixture restores.
 */
#include "framework/config/routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "messaging/address/address.h"
#include "messaging/message/message.h"

namespace vizuzado::framework::config {
namespace {

using message::Message;
using message::VexaMessage;
using ::testing::StartsWith;

constexpr char kTopic[] = "pt:j1/mt:cmd/rt:app/rn:vizuzado/ad:1";
constexpr char kUid[] = "11111111-2222-4333-8444-555555555555";

// A command as it arrives: read from its JSON bytes, with "serv" vizuzado and a fixed uid.
Message Command(const std::string& type, const std::string& val_t_and_val,
                const std::string& serv = "vizuzado") {
  // `val_t_and_val` is pasted in as raw JSON members, without a comma at either end. That lets a
  // case leave out "val_t" or "val", or give it the wrong JSON type; it must hold at least one
  // member, or the commas around it would break the object.
  const std::string bytes = R"({"type":")" + type + R"(","serv":")" + serv + "\"," + val_t_and_val +
                            R"(,"uid":")" + kUid + "\"}";
  auto read = message::NewMessageFromBytes(bytes);
  EXPECT_TRUE(read.message.has_value()) << bytes;
  Message m;
  m.topic = kTopic;
  m.addr = std::make_shared<address::Address>(*address::NewAddressFromString(kTopic));
  // If the bytes could not be read, the check above has failed already and the empty message only
  // keeps the helper from crashing.
  m.payload = std::make_shared<VexaMessage>(read.message.value_or(VexaMessage{}));
  return m;
}

// One refusal is enough to turn a message away; a route without voters would take every message.
bool Handles(const router::Routing& r, const Message& m) {
  for (const auto& v : r.voters) {
    if (!v->Vote(m)) return false;
  }
  return true;
}

// The reply's JSON with its uid and ctime (random, clock) checked and left out.
std::string ReplyJson(const router::Routing& r, const Message& m) {
  EXPECT_TRUE(Handles(r, m));
  // The handler is called even when the vote above failed, so one run shows both faults.
  std::optional<Message> reply = r.handler->Handle(m);
  if (!reply || !reply->payload) return "<no reply>";
  // A copy, so that clearing the two changing members leaves the reply itself alone. 36 is the
  // length of a UUID in text form, hyphens included.
  VexaMessage out = *reply->payload;
  EXPECT_EQ(out.uid.size(), 36u);
  EXPECT_FALSE(out.creation_time.empty());
  out.uid.clear();
  out.creation_time.clear();
  return SerializeToJson(out).value_or("<unwritable>");
}

std::string Report(const std::string& type, const std::string& val_t, const std::string& val) {
  // `val` is raw JSON, so a text needs its own quotes: R"("1m30s")" for a string, but plain true
  // for a bool. "corid" repeats the command's uid, which ties the reply to it; "ctime" and "uid"
  // are empty because `ReplyJson` clears them.
  return R"({"type":")" + type + R"(","serv":"vizuzado","val_t":")" + val_t + R"(","val":)" + val +
         R"(,"tags":null,"props":null,"ver":"1","corid":")" + kUid + R"(","ctime":"","uid":""})";
}

// The "msg" of the error report the handler answers with, or "" for any other reply.
std::string ErrorText(const router::Routing& r, const Message& m) {
  // Goes straight to the handler without asking the voters, so it says nothing about whether the
  // route would take the message.
  std::optional<Message> reply = r.handler->Handle(m);
  if (!reply || !reply->payload || reply->payload->type != "evt.error.report") return "";
  return reply->payload->properties.value_or(message::Props{})["msg"];
}

TEST(ConfigGetRoutesTest, ReportTheValueWithTheRoutesValueType) {
  // An unset text is reported as an empty JSON string, not as null.
  auto s = RouteCmdConfigGetString("vizuzado", "tunnel_url_beta", [] { return std::string(); });
  EXPECT_EQ(ReplyJson(s, Command("cmd.config.get_tunnel_url_beta", R"("val_t":"null","val":null)")),
            Report("evt.config.tunnel_url_beta_report", "string", R"("")"));

  auto b = RouteCmdConfigGetBool("vizuzado", "verbose_ssh", [] { return true; });
  // Sent with "val_t" string where the other reads send null: a read answers the same either way.
  EXPECT_EQ(ReplyJson(b, Command("cmd.config.get_verbose_ssh", R"("val_t":"string","val":"")")),
            Report("evt.config.verbose_ssh_report", "bool", "true"));

  // The reply writes the duration in its normal form, so 90 seconds come back as "1m30s".
  auto d = RouteCmdConfigGetDuration("vizuzado", "session_cleanup_interval",
                                     [] { return std::chrono::seconds(90); });
  EXPECT_EQ(ReplyJson(d, Command("cmd.config.get_session_cleanup_interval",
                                 R"("val_t":"null","val":null)")),
            Report("evt.config.session_cleanup_interval_report", "string", R"("1m30s")"));

  // The level is reported with the letter case the getter returned; only setting a level answers
  // with the normal name.
  auto l = RouteCmdLogGetLevel("vizuzado", [] { return std::string("WaRn"); });
  EXPECT_EQ(ReplyJson(l, Command("cmd.log.get_level", R"("val_t":"null","val":null)")),
            Report("evt.log.level_report", "string", R"("WaRn")"));
}

// The service name is compared exactly, including case. The value plays no part in the vote, so a
// command without "val" still gets through and any complaint about it is the handler's.
TEST(ConfigRoutesTest, VoteOnServiceAndTypeOnly) {
  auto r = RouteCmdConfigGetBool("vizuzado", "verbose_ssh", [] { return true; });
  EXPECT_TRUE(Handles(r, Command("cmd.config.get_verbose_ssh", R"("val_t":"null")")));
  EXPECT_FALSE(Handles(r, Command("cmd.config.get_verbose_ssh", R"("val_t":"null")", "other")));
  EXPECT_FALSE(Handles(r, Command("cmd.config.get_verbose_ssh", R"("val_t":"null")", "Vizuzado")));
  EXPECT_FALSE(Handles(r, Command("cmd.config.set_verbose_ssh", R"("val_t":"bool","val":true)")));
  auto set = RouteCmdConfigSetBool("vizuzado", "verbose_ssh", [](bool) { return Status{}; });
  EXPECT_TRUE(Handles(set, Command("cmd.config.set_verbose_ssh", R"("val_t":"bool","val":true)")));
}

struct SetCase {
  std::string name;
  bool bool_setting;  // verbose_ssh, else the text setting tunnel_url_prod
  std::string val;    // the "val_t" and "val" members of the command
  std::string want;   // the reply JSON's "val", or the error report's "msg"
  // Decides how `want` is read: false for the value in a normal report, true for the text of an
  // error report.
  bool fails;
};

TEST(ConfigSetRoutesTest, TextAndBoolSettings) {
  // Completed in the table by the JSON type that the setting needs. The message type is checked
  // first, so this text appears only when "val_t" is right; with "val_t" missing, the type error
  // shows an empty name between two spaces.
  const std::string unread = "config: failed to unmarshal message value: val is missing or not a ";
  const SetCase cases[] = {
      {"text", false, R"("val_t":"string","val":"grpc.example:443")", R"("grpc.example:443")",
       false},
      {"empty text", false, R"("val_t":"string","val":"")", R"("")", false},
      {"escapes", false, R"("val_t":"string","val":"a\"<b>\u00e9")",
       R"("a\"\u003cb\u003e)"
       "\xc3\xa9\"",
       false},
      {"bin is not string", false, R"("val_t":"bin","val":"x")",
       "config: message value type bin does not match the expected type string", true},
      {"no val_t", false, R"("val":"x")",
       "config: message value type  does not match the expected type string", true},
      {"number for text", false, R"("val_t":"string","val":42)", unread + "JSON string", true},
      {"null for text", false, R"("val_t":"string","val":null)", unread + "JSON string", true},
      {"missing text", false, R"("val_t":"string")", unread + "JSON string", true},
      {"true", true, R"("val_t":"bool","val":true)", "true", false},
      {"false", true, R"("val_t":"bool","val":false)", "false", false},
      {"text true with string type", true, R"("val_t":"string","val":"true")",
       "config: message value type string does not match the expected type bool", true},
      {"text true", true, R"("val_t":"bool","val":"true")", unread + "JSON boolean", true},
      {"number for bool", true, R"("val_t":"bool","val":1)", unread + "JSON boolean", true},
      {"missing bool", true, R"("val_t":"bool")", unread + "JSON boolean", true},
  };
  for (const SetCase& c : cases) {
    const std::string setting = c.bool_setting ? "verbose_ssh" : "tunnel_url_prod";
    // Declared before the route, because both setters keep a reference to it.
    std::vector<std::string> got;  // what the setter was given, as JSON
    auto r = c.bool_setting ? RouteCmdConfigSetBool("vizuzado", setting,
                                                    [&](bool v) {
                                                      got.push_back(v ? "true" : "false");
                                                      return Status{};
                                                    })
                            : RouteCmdConfigSetString("vizuzado", setting, [&](std::string_view v) {
                                got.push_back(std::string(v));
                                return Status{};
                              });
    Message m = Command("cmd.config.set_" + setting, c.val);
    if (c.fails) {
      EXPECT_EQ(ErrorText(r, m), c.want) << c.name;
      // A command that is turned down must not have touched the setting.
      EXPECT_TRUE(got.empty()) << c.name;
    } else {
      // The value sent comes back in a report named after the setting, of the same type a read of
      // it would give.
      EXPECT_EQ(ReplyJson(r, m), Report("evt.config." + setting + "_report",
                                        c.bool_setting ? "bool" : "string", c.want))
          << c.name;
      EXPECT_EQ(got.size(), 1u) << c.name;
    }
  }
}

// A setter that records what it was given and fails when told to.
template <typename T>
struct Recorder {
  std::vector<T> got;
  // Empty lets the setter succeed; a value is returned as the error of every call until it is
  // taken out.
  std::optional<Error> fail;
  auto Setter() {
    // Holds a pointer to the recorder, which therefore has to outlive the route and stay where it
    // is. The `auto` parameter lets the same code serve setters of different value types.
    return [this](auto v) -> Status {
      // Recorded before the failure is returned, so a test can tell a setter that failed from one
      // never called. `emplace_back` is needed for text: a string does not convert from a string
      // view implicitly.
      got.emplace_back(v);
      if (fail) return std::unexpected(*fail);
      return {};
    };
  }
};

TEST(ConfigSetRoutesTest, DurationSettingRepliesWithTheTextAsSent) {
  Recorder<span::Duration> rec;
  auto r = RouteCmdConfigSetDuration("vizuzado", "session_cleanup_interval", rec.Setter());
  // The reply repeats "90s" as it was typed, where reading the setting would answer "1m30s"; the
  // setter gets the parsed 90 seconds.
  EXPECT_EQ(ReplyJson(r, Command("cmd.config.set_session_cleanup_interval",
                                 R"("val_t":"string","val":"90s")")),
            Report("evt.config.session_cleanup_interval_report", "string", R"("90s")"));
  EXPECT_EQ(rec.got, std::vector<span::Duration>{std::chrono::seconds(90)});

  // Only the start is compared, since the rest of the message comes from the duration parser.
  EXPECT_THAT(ErrorText(r, Command("cmd.config.set_session_cleanup_interval",
                                   R"("val_t":"string","val":"5 minutes")")),
              StartsWith("config: failed to parse duration: "));
  EXPECT_EQ(
      ErrorText(r, Command("cmd.config.set_session_cleanup_interval", R"("val_t":"int","val":90)")),
      "config: message value type int does not match the expected type string");
  // Still the one call from the valid command: neither the bad text nor the wrong type got as far
  // as the setter.
  EXPECT_EQ(rec.got.size(), 1u);
}

TEST(ConfigSetRoutesTest, SetterErrorIsReportedUnchanged) {
  Recorder<std::string> rec;
  rec.fail = Error("storage: cannot save a configuration file: disk full");
  auto r = RouteCmdConfigSetString("vizuzado", "authorized_keys_path", rec.Setter());
  // The route puts no "config: " in front, so the sender sees the cause just as the setter worded
  // it.
  EXPECT_EQ(ErrorText(r, Command("cmd.config.set_authorized_keys_path",
                                 R"("val_t":"string","val":"/k")")),
            "storage: cannot save a configuration file: disk full");
  EXPECT_EQ(rec.got, std::vector<std::string>{"/k"});
}

class LogLevelRouteTest : public ::testing::Test {
 protected:
  // The level is global to the process, so the one found here goes back after each case, even when
  // an assertion has ended it early.
  void SetUp() override { saved_ = log::GetLevel(); }
  void TearDown() override { log::SetLevel(saved_); }
  log::Level saved_{};
};

// Three forms of one level: the setter gets "WARN" as sent, the reply says "warning", and the
// logger takes the level itself.
TEST_F(LogLevelRouteTest, StoresTheTextAndAppliesTheLevel) {
  log::SetLevel(log::Level::kInfo);
  Recorder<std::string> rec;
  auto r = RouteCmdLogSetLevel("vizuzado", rec.Setter());
  EXPECT_EQ(ReplyJson(r, Command("cmd.log.set_level", R"("val_t":"string","val":"WARN")")),
            Report("evt.log.level_report", "string", R"("warning")"));
  EXPECT_EQ(rec.got, std::vector<std::string>{"WARN"});
  EXPECT_EQ(log::GetLevel(), log::Level::kWarning);

  // The value type is not looked at; the change is announced at info level.
  log::Capture cap;
  EXPECT_EQ(ReplyJson(r, Command("cmd.log.set_level", R"("val_t":"bin","val":"DeBuG")")),
            Report("evt.log.level_report", "string", R"("debug")"));
  EXPECT_EQ(log::GetLevel(), log::Level::kDebug);
  EXPECT_TRUE(cap.Contains(log::Level::kInfo, "Log level updated to debug"));
}

// The order inside the route is parse, store, apply. A text that names no level, or a value that
// is not a string, stops before the setter; a failed save stops before the logger changes.
TEST_F(LogLevelRouteTest, RejectedOrUnsavedLevelLeavesTheLogger) {
  log::SetLevel(log::Level::kInfo);
  Recorder<std::string> rec;
  auto r = RouteCmdLogSetLevel("vizuzado", rec.Setter());

  EXPECT_THAT(ErrorText(r, Command("cmd.log.set_level", R"("val_t":"string","val":"loud")")),
              ::testing::HasSubstr("loud"));
  // The message quotes the value it got, true, and not the name of its type.
  EXPECT_EQ(ErrorText(r, Command("cmd.log.set_level", R"("val_t":"bool","val":true)")),
            "wrong value type. expected string, got true");
  EXPECT_TRUE(rec.got.empty());

  rec.fail = Error("storage: save failed");
  EXPECT_EQ(ErrorText(r, Command("cmd.log.set_level", R"("val_t":"string","val":"trace")")),
            "storage: save failed");
  // "trace" did reach the setter, so the level still being info below comes from the failed save
  // and not from a rejected text.
  EXPECT_EQ(rec.got, std::vector<std::string>{"trace"});
  EXPECT_EQ(log::GetLevel(), log::Level::kInfo);
}

}  // namespace
}  // namespace vizuzado::framework::config
