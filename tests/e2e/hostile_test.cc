// Hostile input from the hub's bus against the real service: malformed and oversized payloads,
// gzip garbage and a gzip bomb, reply topics that no broker accepts, session values that try to
// become options, patterns or extra lines of OpenSSH's files, and setting values that try to
// break the configuration file. After each batch the same process answers a normal command
// without ever having lost its broker connection, and authorized_keys, known_hosts
// and the configuration are unchanged or hold exactly one clean line per accepted value, as
// OpenSSH's own ssh-keygen reads them.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/service_fixture.h"
#include "support/common/net.h"
#include "support/common/temp_dir.h"

namespace vizuzado::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

constexpr char kCompressedCommandTopic[] = "pt:j1c1/mt:cmd/rt:app/rn:vizuzado/ad:1";
// Replies to damaged commands go here, away from the peer that checks the service still serves.
constexpr char kHostileReplyTopic[] = "pt:j1/mt:rsp/rt:app/rn:e2e-hostile/ad:1";

std::string Gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A command as the hub's peers send it, with `fields` replacing or adding members.
std::string Command(const std::string& fields) {
  return R"({"type":"cmd.log.get_level","serv":"vizuzado","val_t":"null","val":null,)" + fields +
         R"("src":"e2e-hostile","uid":"hostile","ver":"1"})";
}

std::string Nested(size_t depth) {
  return Command(R"("val_t":"object","val":)" + std::string(depth, '[') + std::string(depth, ']') +
                 ",");
}

struct Payload {
  std::string name;
  std::string topic;
  std::string payload;
};

std::vector<Payload> MalformedPayloads() {
  const std::string big(4 << 20, 'a');
  std::vector<Payload> table = {
      {"empty", kCommandTopic, ""},
      {"not JSON", kCommandTopic, "hello, service"},
      {"truncated", kCommandTopic, Command("").substr(0, 40)},
      {"JSON array", kCommandTopic, "[1,2,3]"},
      {"JSON text", kCommandTopic, "\"cmd.log.get_level\""},
      {"null", kCommandTopic, "null"},
      {"invalid UTF-8 in a value", kCommandTopic,
       Command("\"corid\":\"\xff\xfe\xc3\x28\",\"tags\":[\"\xed\xa0\x80\"],")},
      {"invalid UTF-8 in the type", kCommandTopic,
       R"({"type":"cmd.log.get_)"
       "\xff"
       R"(level","serv":"vizuzado","val_t":"null"})"},
      {"NUL bytes", kCommandTopic,
       std::string("{\"type\":\"cmd.log.get_level") + '\0' +
           "\",\"serv\":\"vizuzado\",\"val_t\":\"null\"}"},
      {"deep nesting 100", kCommandTopic, Nested(100)},
      {"deep nesting 100000", kCommandTopic, Nested(100000)},
      {"deep object nesting", kCommandTopic,
       Command("\"props\":" +
               [] {
                 std::string s;
                 for (int i = 0; i < 50000; ++i) s += "{\"a\":";
                 return s + "1" + std::string(50000, '}');
               }() +
               ",")},
      {"huge string value", kCommandTopic, Command(R"("val_t":"string","val":")" + big + "\",")},
      {"huge key", kCommandTopic, Command("\"" + big + "\":1,")},
      {"huge number", kCommandTopic,
       Command(R"("val_t":"int","val":)" + std::string(100000, '9') + ",")},
      {"number out of range", kCommandTopic, Command(R"("val_t":"float","val":1e999999,)")},
      {"negative zero and tiny", kCommandTopic, Command(R"("val_t":"float","val":-0.0e-999999,)")},
      {"wrong kinds", kCommandTopic,
       R"({"type":5,"serv":["vizuzado"],"val_t":{},"val":true,"tags":7,"props":"x","ver":1,"uid":[]})"},
      {"duplicate keys", kCommandTopic,
       R"({"type":"cmd.log.get_level","type":"cmd.log.set_level","serv":"vizuzado","val_t":"string","val":"trace","val":"panic"})"},
      {"props an array", kCommandTopic, Command(R"("props":[1,2,3],)")},
      {"props with objects", kCommandTopic, Command(R"("props":{"a":{"b":[1]},"c":null},)")},
      {"tags an object", kCommandTopic, Command(R"("tags":{"a":"b"},)")},
      {"storage a number", kCommandTopic, Command(R"("storage":12,)")},
      {"many members", kCommandTopic,
       [] {
         std::string fields;
         for (int i = 0; i < 100000; ++i) fields += fmt::format("\"k{}\":{},", i, i);
         return Command(fields);
       }()},
      {"gzip garbage", kCompressedCommandTopic, "\x1f\x8b\x08\x00garbage that is no deflate"},
      {"not gzip", kCompressedCommandTopic, Command("")},
      {"gzip of non-JSON", kCompressedCommandTopic, Gzip("hello, service")},
      {"gzip cut short", kCompressedCommandTopic, Gzip(Command("")).substr(0, 20)},
      {"gzip bomb", kCompressedCommandTopic, Gzip(std::string(64 << 20, ' '))},
      {"gzip bomb of JSON", kCompressedCommandTopic,
       Gzip(Command(R"("val_t":"string","val":")" + std::string(64 << 20, 'a') + "\","))},
      {"gzip of a good command with wildcard reply", kCompressedCommandTopic,
       Gzip(Command(R"("resp_to":"pt:j1/mt:rsp/#",)"))},
  };
  // Reply topics no broker takes from a publisher, or that are no topic of the hub's form.
  for (const std::string& resp_to :
       {std::string("#"), std::string("+"), std::string("pt:j1/mt:rsp/rt:app/rn:#"),
        std::string("pt:j1/+/rt:app/rn:x/ad:1"), std::string("a/#/b"), std::string("/"),
        std::string("not a topic"), std::string("pt:j1/mt:rsp"), std::string("$SYS/broker"),
        std::string("pt:j1/mt:rsp/rt:app/rn:\xff\xfe/ad:1"), std::string(70000, 'x'),
        std::string("pt:j1/mt:rsp/rt:app/rn:a\\u0000b/ad:1"), std::string(" "),
        std::string("pt:j1/mt:rsp/rt:app/rn:e2e-peer/ad:1\\n")}) {
    std::string quoted =
        nlohmann::json(resp_to).dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore);
    table.push_back({"resp_to " + resp_to.substr(0, 40), kCommandTopic,
                     Command("\"resp_to\":" + quoted + ",")});
  }
  table.push_back({"resp_to a number", kCommandTopic, Command(R"("resp_to":42,)")});
  table.push_back({"resp_to an object", kCommandTopic, Command(R"("resp_to":{"t":"x"},)")});
  return table;
}

class Hostile : public ServiceFixture {
 protected:
  void StartScene() {
    ASSERT_NO_FATAL_FAILURE(StartCloud({}));
    ASSERT_NO_FATAL_FAILURE(StartService());
    pid_ = service_->pid();
    ASSERT_NO_FATAL_FAILURE(peer_.Connect());
    ASSERT_TRUE(hostile_.Connect(1883));
    // The broker's record of the service's connections, to see that none is made again.
    ASSERT_TRUE(Eventually([&] { return ServiceConnections() > 0; }, seconds(60)));
    connections_ = ServiceConnections();
    config_ = ReadConfig();
  }

  size_t ServiceConnections() {
    size_t count = 0;
    std::istringstream lines(broker_->process().Output());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("New client connected") != std::string::npos &&
          line.find(" as vizuzado") != std::string::npos) {
        ++count;
      }
    }
    return count;
  }

  std::string ReadConfig() {
    const fs::path data = workdir() / "config.json";
    return fs::exists(data) ? ReadFile(data) : "";
  }

  void Publish(const Payload& p) {
    ++tried_;
    EXPECT_TRUE(hostile_.Publish(p.topic, p.payload)) << p.name;
  }

  // The same process, still connected, answers a normal command. How soon is no matter here
  // (a loaded machine may take seconds to work through a batch); a stuck or restarted service
  // is.
  void ExpectServing(const std::string& batch) {
    SCOPED_TRACE(batch);
    auto reply = peer_.Send("cmd.log.get_level", nullptr, "null");
    EXPECT_EQ(TextOf(reply.message, "type"), "evt.log.level_report") << reply.payload;
    EXPECT_EQ(service_->pid(), pid_);
    EXPECT_TRUE(service_->Running());
    const std::string output = service_->Output();
    EXPECT_EQ(Occurrences(output, kConnectionLost), 0u);
    EXPECT_EQ(ServiceConnections(), connections_) << "the service connected again";
    EXPECT_THAT(output, ::testing::Not(HasSubstr("CRASHED")));
  }

  // Every line of authorized_keys is one clean key ("type base64") that ssh-keygen reads; as
  // many lines as `keys`, and each of them there.
  void ExpectAuthorizedKeys(const std::vector<std::string>& keys) {
    const std::string text = fs::exists(kAuthorizedKeys) ? ReadFile(kAuthorizedKeys) : "";
    std::string want;
    for (const auto& key : keys) want += KeyLine(key);
    EXPECT_EQ(text, want);
    if (text.empty()) return;
    auto keygen = Process::Start({.argv = {"ssh-keygen", "-l", "-f", kAuthorizedKeys.string()}});
    ASSERT_TRUE(keygen);
    EXPECT_EQ((*keygen)->Wait(seconds(30)), 0) << (*keygen)->Output();
    EXPECT_EQ(Occurrences((*keygen)->Output(), "\n"), keys.size()) << (*keygen)->Output();
  }

  // known_hosts holds nothing or exactly the jump host's one line, found by ssh-keygen -F.
  void ExpectKnownHosts(bool jump_host_known) {
    const std::string text = fs::exists(kKnownHosts) ? ReadFile(kKnownHosts) : "";
    if (!jump_host_known) {
      EXPECT_EQ(text, "");
      return;
    }
    EXPECT_EQ(text, fmt::format("[127.0.0.1]:2000 {}\n", jump_->HostPublicKey()));
    auto keygen = Process::Start(
        {.argv = {"ssh-keygen", "-F", "[127.0.0.1]:2000", "-f", kKnownHosts.string()}});
    ASSERT_TRUE(keygen);
    EXPECT_EQ((*keygen)->Wait(seconds(30)), 0) << (*keygen)->Output();
    EXPECT_THAT((*keygen)->Output(), HasSubstr(jump_->HostPublicKey()));
  }

  int pid_ = 0;
  size_t connections_ = 0;
  int tried_ = 0;
  std::string config_;
  Peer peer_;
  TestMqttClient hostile_{"e2e-hostile"};
};

TEST_F(Hostile, MalformedPayloadsAndReplyTopics) {
  ASSERT_NO_FATAL_FAILURE(StartScene());
  const auto table = MalformedPayloads();
  for (const auto& p : table) Publish(p);
  ASSERT_NO_FATAL_FAILURE(ExpectServing("malformed payloads"));
  // Payloads one at a time, each followed by the check, so a failure names its payload.
  for (const auto& p : table) {
    Publish(p);
    ASSERT_NO_FATAL_FAILURE(ExpectServing(p.name));
  }
  EXPECT_EQ(ReadConfig(), config_);
  ExpectAuthorizedKeys({});
  ExpectKnownHosts(false);

  // Random damage to good commands: bytes flipped, dropped, repeated.
  std::mt19937 random(std::random_device{}());
  const std::vector<std::string> bases = {
      Command(""),
      Peer::Request("cmd.session.stop", "m", {{"session_id", "x"}}, "object", kHostileReplyTopic),
      Peer::Request("cmd.session.initiate", "m",
                    {{"session_id", "m"},
                     {"host", "127.0.0.1"},
                     {"port", 40000},
                     {"max_duration", 1},
                     {"user_public_key", jump_->HostPublicKey()},
                     {"host_key", jump_->HostPublicKey()},
                     {"verbose", false}},
                    "object", kHostileReplyTopic)};
  Budget mutations(300);
  while (mutations.Next()) {
    std::string p = bases[random() % bases.size()];
    for (int n = 1 + random() % 4; n > 0; --n) {
      const size_t at = random() % p.size();
      switch (random() % 4) {
        case 0:
          p[at] = static_cast<char>(random());
          break;
        case 1:
          p.erase(at, 1 + random() % 8);
          break;
        case 2:
          p.insert(at, p.substr(at, 1 + random() % 16));
          break;
        default:
          p[at] = "{}[]\",:\\0"[random() % 9];
          break;
      }
      if (p.empty()) p = "{";
    }
    Publish({"mutated", random() % 8 == 0 ? kCompressedCommandTopic : kCommandTopic,
             random() % 8 == 0 ? Gzip(p) : p});
    if (mutations.rounds() % 100 == 0) {
      ASSERT_NO_FATAL_FAILURE(ExpectServing("mutations"));
    }
  }
  ASSERT_NO_FATAL_FAILURE(ExpectServing("mutations"));
  EXPECT_EQ(ReadConfig(), config_);
  // Sessions a mutation may have initiated end after their second; nothing but clean keys.
  ASSERT_TRUE(
      Eventually([&] { return !fs::exists(kAuthorizedKeys) || ReadFile(kAuthorizedKeys).empty(); },
                 seconds(30)));
  Budget::Report("hostile payloads",
                 fmt::format("{} malformed payloads and reply topics sent ({} table cases, {} "
                             "random mutations); service answered after every batch, never "
                             "reconnected, files unchanged",
                             tried_, table.size(), mutations.rounds()));
}

struct SessionCase {
  std::string name;
  std::string host;      // {jump}: 127.0.0.1
  std::string host_key;  // {jump}: the jump host's key; {user}: a user key
  std::string user_key;  // {a}, {b}: the support keys
  bool may_open;         // false: refused, nothing written, nothing launched
};

TEST_F(Hostile, SessionValuesThatTryToBecomeOptionsPatternsOrLines) {
  ASSERT_NO_FATAL_FAILURE(StartScene());
  auto a = MakeKeyPair(keys_.path(), "a");
  auto b = MakeKeyPair(keys_.path(), "b", "rsa");
  ASSERT_TRUE(a && b);
  const std::string jump_key = jump_->HostPublicKey();
  const std::string key_a = a->public_key;
  const std::string key_b = b->public_key;
  const std::string bare_a = Trimmed(KeyLine(key_a));
  const std::string bare_b = Trimmed(KeyLine(key_b));

  std::vector<SessionCase> cases;
  for (const std::string& host :
       {std::string("-oProxyCommand=touch /tmp/pwned"), std::string("-p"),
        std::string("127.0.0.1 -oProxyCommand=x"), std::string("host name"),
        std::string("127.0.0.1%eth0"), std::string("%h%p"), std::string("`touch /tmp/pwned`"),
        std::string("$(touch /tmp/pwned)"), std::string("127.0.0.1\nevil"),
        std::string("127.0.0.1\r"), std::string("*"), std::string("127.0.0.?"),
        std::string("!127.0.0.1"), std::string("127.0.0.1,evil"), std::string("[127.0.0.1]:22"),
        std::string("ssh-tunnel@127.0.0.1"), std::string("127.0.0.1#x")}) {
    cases.push_back({"host " + host, host, jump_key, key_a, false});
  }
  for (const std::string& host_key :
       {jump_key + "\n@cert-authority * " + jump_key, "@cert-authority * " + jump_key,
        "@revoked * " + jump_key, jump_key + "\r\n[evil]:2000 " + jump_key, "* " + jump_key,
        jump_key.substr(0, jump_key.find(' ')), std::string("ssh-ed25519"),
        std::string("ssh-ed25519 not-base64!"), "ssh-ed25519  " + jump_key.substr(12),
        "-oProxyCommand=x " + jump_key.substr(12), "ssh-ed25519\t" + jump_key.substr(12)}) {
    cases.push_back({"host key " + host_key.substr(0, 40), "127.0.0.1", host_key, key_a, false});
  }
  for (const std::string& user_key :
       {"command=\"touch /tmp/pwned\" " + bare_a, "no-pty,from=\"*\" " + bare_a,
        "environment=\"LD_PRELOAD=/tmp/x\" " + bare_a, bare_a + "\n" + bare_b,
        bare_a + "\ncommand=\"x\" " + bare_b, bare_a + " " + bare_b, bare_a + "\r", bare_a + "\n",
        "\n" + bare_a, bare_a + " comment with \"quotes\" and `ticks`", "# " + bare_a,
        "@cert-authority * " + bare_a, std::string("ssh-ed25519 AAAA"), std::string("not a key"),
        bare_a.substr(0, bare_a.size() - 4)}) {
    cases.push_back({"user key " + user_key.substr(0, 40), "127.0.0.1", jump_key, user_key, true});
  }

  // Every case through initiate and start; a case that may open leaves its user key (the
  // first key it holds) authorised and a tunnel to the jump host. A refused start leaves its
  // session initiated until the start window closes, so the keys of refused cases are checked
  // withdrawn once, after the run of them, by the clean-up that follows.
  std::vector<std::string> accepted;
  auto only_accepted_keys = [&] {
    std::string s;
    for (const auto& k : accepted) s += KeyLine(k);
    return Eventually([&] { return ReadFile(kAuthorizedKeys) == s; }, seconds(30));
  };
  bool refused_pending = false;
  const size_t tunnels_before = TunnelPids().size();
  size_t opened = 0;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++tried_;
    if (c.may_open && refused_pending) {
      ASSERT_TRUE(only_accepted_keys()) << ReadFile(kAuthorizedKeys);
      refused_pending = false;
    }
    const std::string id = fmt::format("hostile-{}", ++n);
    auto init = peer_.Send("cmd.session.initiate", {{"session_id", id},
                                                    {"host", c.host},
                                                    {"port", FreePort()},
                                                    {"max_duration", 600},
                                                    {"user_public_key", c.user_key},
                                                    {"host_key", c.host_key},
                                                    {"verbose", false}});
    const bool initiated = TextOf(init.message, "type") == "evt.session.initialization_report";
    auto start = peer_.Send("cmd.session.start", {{"session_id", id}});
    const bool started = start.payload.find("\"status\":\"opened\"") != std::string::npos;
    if (!c.may_open) {
      EXPECT_FALSE(started) << start.payload;
      EXPECT_EQ(TunnelPids().size(), tunnels_before + opened);
      ExpectKnownHosts(opened > 0);
      refused_pending = refused_pending || initiated;
      continue;
    }
    EXPECT_EQ(initiated, started) << init.payload << "\n" << start.payload;
    if (!started) {
      ASSERT_TRUE(only_accepted_keys()) << ReadFile(kAuthorizedKeys);
      continue;
    }
    ++opened;
    // Authorised is the key as OpenSSH would read the first line: options dropped.
    accepted.push_back(c.user_key.find(bare_a) != std::string::npos ? bare_a : bare_b);
    ASSERT_TRUE(TunnelsLogged(tunnels_before + opened));
    ASSERT_NO_FATAL_FAILURE(ExpectAuthorizedKeys(accepted));
    ExpectKnownHosts(true);
  }
  if (refused_pending) {
    EXPECT_TRUE(only_accepted_keys()) << ReadFile(kAuthorizedKeys);
  }
  ASSERT_NO_FATAL_FAILURE(ExpectServing("hostile session values"));
  EXPECT_EQ(ReadConfig(), config_);
  EXPECT_FALSE(fs::exists("/tmp/pwned"));
  Budget::Report("hostile session values",
                 fmt::format("{} hostile session values tried, {} opened with one clean key "
                             "line each, the others refused with nothing written",
                             cases.size(), opened));
}

TEST_F(Hostile, SettingValuesThatTryToBreakTheConfigurationFile) {
  ASSERT_NO_FATAL_FAILURE(StartScene());
  const std::vector<std::string> values = {"a\"b",
                                           "line\nbreak",
                                           "\r\n\t",
                                           "<script>&amp;",
                                           "back\\slash",
                                           "\xe2\x80\xa8\xe2\x80\xa9",
                                           "nul\x01"
                                           "byte",
                                           std::string(1 << 16, 'x'),
                                           "}",
                                           "{\"tunnel_url_prod\":\"evil\"}"};
  for (const auto& value : values) {
    ++tried_;
    auto reply = peer_.Send("cmd.config.set_tunnel_url_beta", value, "string");
    ASSERT_EQ(TextOf(reply.message, "type"), "evt.config.tunnel_url_beta_report") << reply.payload;
    // The file parses, holds the value exactly, and nothing else changed.
    auto doc = nlohmann::json::parse(ReadConfig(), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << ReadConfig();
    EXPECT_EQ(TextOf(doc, "tunnel_url_beta"), value);
    EXPECT_EQ(TextOf(doc, "tunnel_url_prod"), fmt::format("{}:443", kTunnelHost));
    EXPECT_EQ(TextOf(peer_.Send("cmd.config.get_tunnel_url_beta", nullptr, "null").message, "val"),
              value);
  }
  // No value, and a value that is no UTF-8: refused or stored readable; the file stays JSON.
  ++tried_;
  auto reply = peer_.Send("cmd.config.set_tunnel_url_beta", nullptr, "string");
  EXPECT_EQ(TextOf(reply.message, "type"), "evt.error.report") << reply.payload;
  ++tried_;
  ASSERT_TRUE(hostile_.Publish(
      kCommandTopic,
      R"({"type":"cmd.config.set_tunnel_url_beta","serv":"vizuzado","val_t":"string",)"
      "\"val\":\"bad\xff\xfeutf8\",\"uid\":\"bad-utf8\",\"ver\":\"1\"}"));
  ASSERT_NO_FATAL_FAILURE(ExpectServing("hostile setting values"));
  EXPECT_FALSE(nlohmann::json::parse(ReadConfig(), nullptr, false).is_discarded());
  ExpectAuthorizedKeys({});
  ExpectKnownHosts(false);
}

}  // namespace
}  // namespace vizuzado::testing
