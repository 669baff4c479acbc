#include "internal/polling/poller.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/span/span.h"
#include "internal/polling/grpc_log.h"
#include "support/common/net.h"
#include "support/common/stderr_capture.h"
#include "support/common/temp_dir.h"
#include "support/tls/test_ca.h"
#include "tunnel_service/standin_tunnel.h"

namespace vizuzado::polling {
namespace {

using standin::CallRecord;
using standin::TunnelService;
using standin::TunnelServiceOptions;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kGetPath[] = "/sshtunnel.SSHTunnelService/GetPendingSessions";
constexpr char kUpdatePath[] = "/sshtunnel.SSHTunnelService/UpdateSessionStatus";
constexpr char kToken[] = "tok-3f9a-secret";
constexpr char kHubID[] = "hub-17";
constexpr char kHubKey[] = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHub hub@vizuzado";

sshtunnel::Session Pending(const std::string& id,
                           sshtunnel::SessionState state = sshtunnel::SESSION_STATE_WAITING) {
  sshtunnel::Session s;
  s.set_session_id(id);
  s.set_host("jump.example");
  s.set_port(4022);
  s.set_session_state(state);
  return s;
}

std::vector<standin::PendingEntry> Entries(const std::vector<std::string>& ids, int polls = 1) {
  std::vector<standin::PendingEntry> out;
  for (const auto& id : ids) out.push_back({Pending(id), polls});
  return out;
}

TunnelServiceOptions Options(std::vector<standin::PendingEntry> pending,
                             std::string token = kToken) {
  TunnelServiceOptions options;
  options.token = std::move(token);
  options.pending = std::move(pending);
  return options;
}

// How many info entries read "handling [<count>] pending sessions took: [<span>]" with a span
// that parses back.
int TimingLines(const log::Capture& capture, int count) {
  const std::string prefix = "handling [" + std::to_string(count) + "] pending sessions took: [";
  int lines = 0;
  for (const log::Entry& e : capture.Entries()) {
    if (!e.message.starts_with(prefix) || !e.message.ends_with("]")) continue;
    EXPECT_EQ(e.level, log::Level::kInfo);
    std::string_view took(e.message);
    took.remove_prefix(prefix.size());
    took.remove_suffix(1);
    auto span = span::Parse(took);
    EXPECT_TRUE(span && span->count() >= 0) << e.message;
    ++lines;
  }
  return lines;
}

// Each byte of `bytes` in hex, as gRPC dumps them: "74 6f 6b".
std::string Hex(std::string_view bytes, bool upper = false) {
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += upper ? fmt::format("{:02X}", b) : fmt::format("{:02x}", b);
  }
  return out;
}

// True when `text` shows `secret`, or its first 8 bytes, as they are or in gRPC's hex dump.
bool Shows(std::string_view text, std::string_view secret) {
  const std::string_view head = secret.substr(0, 8);
  for (const std::string& form : {std::string(head), Hex(head), Hex(head, true)}) {
    if (text.find(form) != std::string_view::npos) return true;
  }
  return false;
}

void ExpectNoEntryShows(const log::Capture& capture, std::string_view secret) {
  for (const log::Entry& e : capture.Entries()) {
    EXPECT_FALSE(Shows(e.message, secret)) << e.message;
    for (const log::Field& f : e.fields) EXPECT_FALSE(Shows(f.value, secret)) << f.value;
  }
}

// A stand-in service on a free loopback port with a certificate from its own test authority.
class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetLevel(log::Level::kTrace);
    auto ca = testing::TestCA::Create();
    ASSERT_TRUE(ca) << ca.error().message();
    ca_ = std::make_unique<testing::TestCA>(std::move(*ca));
  }

  // Starts the service with a certificate for `names` issued by `issuer` (default: ca_).
  void StartService(TunnelServiceOptions options,
                    testing::ServerNames names = {{"localhost"}, {"127.0.0.1"}},
                    const testing::TestCA* issuer = nullptr) {
    auto cert = (issuer ? issuer : ca_.get())->IssueServer(names);
    ASSERT_TRUE(cert) << cert.error().message();
    service_ = std::make_unique<TunnelService>(std::move(options));
    auto server =
        standin::Server::Start("127.0.0.1:0", cert->cert_pem, cert->key_pem, service_.get());
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    url_ = "localhost:" + std::to_string(server_->port());
  }

  Settings TestSettings() const {
    Settings settings;
    settings.connect_timeout = std::chrono::seconds(10);
    settings.root_certificates = ca_->cert_pem();
    return settings;
  }

  std::unique_ptr<session::Poller> MakePoller(std::string token = kToken) {
    return NewPoller(url_, kHubID, kHubKey, std::move(token), TestSettings());
  }

  // Installs a handler that only counts its calls in handled_.
  void CountHandling(session::Poller& poller) {
    poller.SetPendingSessionHandlerFunc([this](sshtunnel::Session s) {
      ++handled_;
      return s;
    });
  }

  static std::vector<std::string> Updates(const std::vector<CallRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) {
      if (r.method == kUpdatePath) {
        out.push_back(
            r.session_id + "=" +
            sshtunnel::SessionState_Name(static_cast<sshtunnel::SessionState>(r.session_state)));
      }
    }
    return out;
  }

  std::unique_ptr<testing::TestCA> ca_;
  std::unique_ptr<TunnelService> service_;
  std::unique_ptr<standin::Server> server_;
  std::string url_;
  int handled_ = 0;
};

TEST_F(PollerTest, HandlesInOrderThenReportsInOrderWithMetadataOnEveryCall) {
  StartService(Options(Entries({"s1", "s2", "s3"})));
  auto poller = MakePoller();
  std::vector<std::string> handled;
  poller->SetPendingSessionHandlerFunc([&](sshtunnel::Session s) {
    // Handling finishes before any report is sent.
    EXPECT_EQ(service_->Records().size(), 1u);
    handled.push_back(s.session_id());
    s.set_session_state(s.session_id() == "s2" ? sshtunnel::SESSION_STATE_ERRORED
                                               : sshtunnel::SESSION_STATE_SUCCESS);
    return s;
  });
  log::Capture capture;

  ASSERT_TRUE(poller->PollSSHTunnel());

  EXPECT_THAT(handled, ElementsAre("s1", "s2", "s3"));
  std::vector<CallRecord> records = service_->Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].method, kGetPath);
  EXPECT_EQ(records[0].hub_id, kHubID);
  EXPECT_EQ(records[0].hub_public_key, kHubKey);
  EXPECT_THAT(Updates(records), ElementsAre("s1=SESSION_STATE_SUCCESS", "s2=SESSION_STATE_ERRORED",
                                            "s3=SESSION_STATE_SUCCESS"));
  for (const CallRecord& r : records) {
    EXPECT_THAT(r.app_ids, ElementsAre("core-qvtunnel")) << r.method;
    EXPECT_EQ(r.authorizations, 1) << r.method;
    EXPECT_TRUE(r.bearer_matched) << r.method;
    // One connection carries the whole poll.
    EXPECT_EQ(r.peer, records[0].peer);
  }

  EXPECT_TRUE(capture.Contains(log::Level::kTrace, "connecting to the gRPC SSH Tunnel"));
  EXPECT_EQ(TimingLines(capture, 3), 1);
  for (const log::Entry& e : capture.Entries()) {
    EXPECT_THAT(e.message, Not(HasSubstr(kToken)));
    for (const log::Field& f : e.fields) EXPECT_THAT(f.value, Not(HasSubstr(kToken)));
  }
}

TEST_F(PollerTest, DefaultHandlerReportsTheSessionAsSent) {
  StartService(Options(Entries({"s1"})));
  auto poller = MakePoller();
  log::Capture capture;

  ASSERT_TRUE(poller->PollSSHTunnel());

  EXPECT_THAT(Updates(service_->Records()), ElementsAre("s1=SESSION_STATE_WAITING"));
  auto entry = capture.Find(log::Level::kInfo, "default handler called");
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->fields.size(), 1u);
  EXPECT_EQ(entry->fields[0].key, "session_id");
  EXPECT_EQ(entry->fields[0].value, "s1");
}

TEST_F(PollerTest, WithoutHandlerWarnsAndReportsTheSessionAsSent) {
  StartService(Options(Entries({"s1", "s2"})));
  auto poller = MakePoller();
  poller->SetPendingSessionHandlerFunc(nullptr);
  log::Capture capture;

  ASSERT_TRUE(poller->PollSSHTunnel());

  EXPECT_THAT(Updates(service_->Records()),
              ElementsAre("s1=SESSION_STATE_WAITING", "s2=SESSION_STATE_WAITING"));
  EXPECT_TRUE(capture.Contains(log::Level::kWarning,
                               "nil poller handle func, cannot handle pending sessions"));
}

// Every failed report is logged with its session id; only the last one decides the result.
TEST_F(PollerTest, LastReportDecidesTheResult) {
  struct Case {
    std::set<std::string> fail;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{"s2"}, true},
      {{"s3"}, false},
      {{"s1", "s3"}, false},
  };
  const std::string refused = "rpc error: code = Unavailable desc = status update refused";
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.fail.begin());
    server_.reset();
    TunnelServiceOptions options = Options(Entries({"s1", "s2", "s3"}));
    options.fail_updates = c.fail;
    StartService(std::move(options));
    auto poller = MakePoller();
    poller->SetPendingSessionHandlerFunc([](sshtunnel::Session s) {
      s.set_session_state(sshtunnel::SESSION_STATE_SUCCESS);
      return s;
    });
    log::Capture capture;

    Status result = poller->PollSSHTunnel();

    EXPECT_EQ(result.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(result.error().message(), refused);
    }
    EXPECT_EQ(Updates(service_->Records()).size(), 3u);
    std::set<std::string> logged;
    for (const log::Entry& e : capture.Entries()) {
      if (e.message != "updating the SSH session status") continue;
      EXPECT_EQ(e.level, log::Level::kError);
      ASSERT_EQ(e.fields.size(), 2u);
      EXPECT_EQ(e.fields[0].key, "session_id");
      EXPECT_EQ(e.fields[1].key, "error");
      EXPECT_EQ(e.fields[1].value, refused);
      logged.insert(e.fields[0].value);
    }
    EXPECT_EQ(logged, c.fail);
    // The timing line is written on the failing way out too.
    EXPECT_EQ(TimingLines(capture, 3), 1);
  }
}

TEST_F(PollerTest, NoSessionsGivesTraceAndNoTimingLine) {
  StartService(Options({}));
  auto poller = MakePoller();
  CountHandling(*poller);
  log::Capture capture;

  ASSERT_TRUE(poller->PollSSHTunnel());

  EXPECT_EQ(handled_, 0);
  EXPECT_TRUE(capture.Contains(log::Level::kTrace, "no pending sessions"));
  for (const log::Entry& e : capture.Entries()) {
    EXPECT_THAT(e.message, Not(HasSubstr("pending sessions took")));
  }
  std::vector<CallRecord> records = service_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].method, kGetPath);
}

TEST_F(PollerTest, EmptyTokenStillSendsBearer) {
  StartService(Options(Entries({"s1"}), ""));
  auto poller = MakePoller("");

  ASSERT_TRUE(poller->PollSSHTunnel());

  std::vector<CallRecord> records = service_->Records();
  ASSERT_EQ(records.size(), 2u);
  for (const CallRecord& r : records) {
    EXPECT_EQ(r.authorizations, 1);
    // The service compares against exactly "Bearer ".
    EXPECT_TRUE(r.bearer_matched) << r.method;
  }
}

TEST_F(PollerTest, FetchFailureHandlesNothing) {
  StartService(Options(Entries({"s1"})));
  auto poller = MakePoller("another-token");
  CountHandling(*poller);

  Status result = poller->PollSSHTunnel();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "getting the pending sessions: rpc error: code = Unauthenticated desc = bearer token "
            "rejected");
  EXPECT_EQ(handled_, 0);
  EXPECT_EQ(service_->Records().size(), 1u);
}

TEST_F(PollerTest, SlowFetchRunsOutOfItsLimit) {
  TunnelServiceOptions options = Options(Entries({"s1"}));
  options.get_delay = std::chrono::milliseconds(1500);
  StartService(std::move(options));
  Settings settings = TestSettings();
  settings.call_timeout = std::chrono::milliseconds(200);
  auto poller = NewPoller(url_, kHubID, kHubKey, kToken, settings);
  CountHandling(*poller);

  Status result = poller->PollSSHTunnel();

  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(),
              ::testing::StartsWith(
                  "getting the pending sessions: rpc error: code = DeadlineExceeded desc = "));
  EXPECT_TRUE(Is(result.error(), session::kErrDeadlineExceeded));
  EXPECT_EQ(handled_, 0);
}

// A token that an HTTP/2 header value cannot carry fails each poll before anything is dialed,
// with an error that names the problem but not the token; the process lives on (grpc++ would
// abort it on the call), and a poller with a sound token then polls as usual.
TEST_F(PollerTest, TokenThatCannotTravelAsAHeaderFailsThePollNotTheProcess) {
  struct Case {
    std::string token;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"tok-3f9a-secret\n", "a line feed at byte 23 of 23"},
      {"tok-3f9a-secret\r", "a carriage return at byte 23 of 23"},
      {"tok-3f9a\x01secret", "a control byte (0x01) at byte 16 of 22"},
      {"tok-3f9a-\xc3\xa9-secret", "a non-ASCII byte at byte 17 of 25"},
  };
  StartService(Options({}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem);
    log::Capture capture;
    auto poller = MakePoller(c.token);
    CountHandling(*poller);

    for (int tick = 0; tick < 2; ++tick) {
      Status result = poller->PollSSHTunnel();
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(),
                "connecting to the gRPC SSH Tunnel " + url_ +
                    ": invalid call metadata: the value of \"authorization\" holds " + c.problem +
                    ", where a header value allows printable ASCII only");
      EXPECT_TRUE(Is(result.error(), session::kErrInvalidMetadata));
      EXPECT_FALSE(Shows(result.error().message(), c.token));
    }
    EXPECT_EQ(handled_, 0);
    EXPECT_TRUE(service_->Records().empty());
    ExpectNoEntryShows(capture, c.token);
  }

  ASSERT_TRUE(MakePoller()->PollSSHTunnel());
  std::vector<CallRecord> records = service_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].bearer_matched);
}

// Each poll dials afresh: the service sees a new connection every time.
TEST_F(PollerTest, EveryPollUsesItsOwnConnection) {
  StartService(Options(Entries({"s1"}, /*polls=*/0)));
  auto poller = MakePoller();

  ASSERT_TRUE(poller->PollSSHTunnel());
  ASSERT_TRUE(poller->PollSSHTunnel());

  std::vector<CallRecord> records = service_->Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].peer, records[1].peer);
  EXPECT_EQ(records[2].peer, records[3].peer);
  EXPECT_NE(records[0].peer, records[2].peer);
}

// A service that cannot be reached, or that the hub must not trust, fails the poll with the
// connecting error once the (here shortened) limit is up.
TEST_F(PollerTest, RefusedConnections) {
  auto other_ca = testing::TestCA::Create("another authority");
  ASSERT_TRUE(other_ca) << other_ca.error().message();
  enum Kind { kUnreachable, kWrongHost, kUntrusted };
  const std::vector<std::pair<Kind, std::string>> cases = {
      {kUnreachable, "unreachable"},
      {kWrongHost, "certificate for another host"},
      {kUntrusted, "certificate from an untrusted authority"},
  };
  for (const auto& [kind, name] : cases) {
    SCOPED_TRACE(name);
    server_.reset();
    service_.reset();
    switch (kind) {
      case kUnreachable:
        url_ = "localhost:" + std::to_string(testing::FreePort());
        break;
      case kWrongHost:
        StartService(Options(Entries({"s1"})), {{"other.example"}, {}});
        break;
      case kUntrusted:
        StartService(Options(Entries({"s1"})), {{"localhost"}, {"127.0.0.1"}}, &*other_ca);
        break;
    }
    Settings settings = TestSettings();
    settings.connect_timeout = std::chrono::milliseconds(1500);
    auto poller = NewPoller(url_, kHubID, kHubKey, kToken, settings);

    Status result = poller->PollSSHTunnel();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "connecting to the gRPC SSH Tunnel " + url_ + ": context deadline exceeded");
    EXPECT_TRUE(Is(result.error(), session::kErrDeadlineExceeded));
    if (service_) {
      EXPECT_TRUE(service_->Records().empty());
    }
  }
}

// With no roots of its own the poller trusts what gRPC's default store holds: the system's
// trust store, or the file named by gRPC's standard root-certificate setting, which is how a
// whole-service test trusts its stand-in. The store is read once per process, so the trusted
// and the refused case share this one test.
TEST_F(PollerTest, DefaultTrustStore) {
  testing::TempDir dir;
  testing::WriteFile(dir.path() / "roots.pem", ca_->cert_pem());
  ASSERT_EQ(setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", dir.Path("roots.pem").c_str(), 1), 0);
  Settings settings = TestSettings();
  settings.root_certificates.clear();
  settings.connect_timeout = std::chrono::milliseconds(1500);

  StartService(Options(Entries({"s1"})));
  EXPECT_TRUE(NewPoller(url_, kHubID, kHubKey, kToken, settings)->PollSSHTunnel());
  EXPECT_EQ(service_->Records().size(), 2u);

  auto other_ca = testing::TestCA::Create("another authority");
  ASSERT_TRUE(other_ca) << other_ca.error().message();
  server_.reset();
  StartService(Options(Entries({"s1"})), {{"localhost"}, {"127.0.0.1"}}, &*other_ca);
  Status refused = NewPoller(url_, kHubID, kHubKey, kToken, settings)->PollSSHTunnel();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), session::kErrDeadlineExceeded));
  EXPECT_TRUE(service_->Records().empty());
}

// gRPC's own diagnostics, such as its line for a refused TLS handshake, reach the service's
// logger (at debug level) rather than standard error, and never show the token.
TEST_F(PollerTest, GrpcDiagnosticsGoThroughTheServiceLog) {
  auto other_ca = testing::TestCA::Create("another authority");
  ASSERT_TRUE(other_ca) << other_ca.error().message();
  StartService(Options(Entries({"s1"})), {{"localhost"}, {"127.0.0.1"}}, &*other_ca);
  Settings settings = TestSettings();
  settings.connect_timeout = std::chrono::milliseconds(1500);
  // The logger writes elsewhere, so that standard error holds only what bypasses it.
  class NullSink final : public log::Sink {
   public:
    void WriteLine(std::string_view) override {}
  };
  log::SetOutput(log::Format::kText, std::make_unique<NullSink>());
  log::Capture capture;
  Status result;
  std::string bypassed;
  {
    testing::StderrCapture stderr_capture;
    result = NewPoller(url_, kHubID, kHubKey, kToken, settings)->PollSSHTunnel();
    gpr_log(GPR_ERROR, "a diagnostic that names %s", kToken);
    bypassed = stderr_capture.Text();
  }
  log::SetOutput(log::Format::kText, log::NewStderrSink());

  ASSERT_FALSE(result);
  EXPECT_THAT(bypassed, Not(HasSubstr("Handshake failed")));
  EXPECT_THAT(bypassed, Not(HasSubstr(kToken)));
  int handshake_lines = 0;
  for (const log::Entry& e : capture.Entries()) {
    if (!e.message.starts_with("grpc: ")) continue;
    EXPECT_EQ(e.level, log::Level::kDebug) << e.message;
    ASSERT_EQ(e.fields.size(), 1u);
    EXPECT_EQ(e.fields[0].key, "source");
    if (e.message.find("Handshake failed") != std::string::npos) ++handshake_lines;
  }
  EXPECT_GT(handshake_lines, 0);
  EXPECT_TRUE(capture.Contains(log::Level::kDebug, "grpc: a diagnostic that names [redacted]"));
  for (const log::Entry& e : capture.Entries()) EXPECT_THAT(e.message, Not(HasSubstr(kToken)));
}

// gRPC's diagnostics never show a registered secret: not as text, not in the forms gRPC prints
// values in (hex bytes, a dump's text column, C escapes), not cut short; and the values gRPC
// dumps after "raw_bytes:" and "Bearer " are dropped whoever's they are.
TEST_F(PollerTest, GrpcDiagnosticsMaskTheSecretInEveryForm) {
  // Quotes, a backslash, a control byte, a non-ASCII letter and a line feed, each of which gRPC
  // writes in a form of its own.
  const std::string secret = "tok-7c2e-\"q'u\\\x01\xc3\xa9\n";
  RouteGrpcLogs(secret);
  // gRPC writes nothing before it is initialised.
  grpc_init();
  auto contiguous = [](std::string hex) {
    std::erase(hex, ' ');
    return hex;
  };
  struct Case {
    std::string name;
    std::string line;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"as it is", "token " + secret + " rejected", "token [redacted] rejected"},
      {"hex bytes", "dump " + Hex(secret) + " end", "dump [redacted] end"},
      {"upper-case hex bytes", "dump " + Hex(secret, true) + " end", "dump [redacted] end"},
      {"0x bytes",
       "dump 0x74 0x6f 0x6b 0x2d 0x37 0x63 0x32 0x65 0x2d 0x22 0x71 0x27 0x75 0x5c 0x01 0xc3 "
       "0xa9 0x0a end",
       "dump [redacted] end"},
      {"contiguous hex", "dump " + contiguous(Hex(secret)) + " end", "dump [redacted] end"},
      {"a dump's text column", "'tok-7c2e-\"q'u\\....'", "'[redacted]'"},
      {"C hex escapes", R"(v="tok-7c2e-\"q\'u\\\x01\xc3\xa9\n")", R"(v="[redacted]")"},
      {"C octal escapes", R"(v="tok-7c2e-\"q\'u\\\001\303\251\n")", R"(v="[redacted]")"},
      {"an escaped dump's text column", R"(\'tok-7c2e-\"q\'u\\....\')", R"(\'[redacted]\')"},
      {"cut short", "token tok-7c2e-\"q", "token [redacted]"},
      {"hex cut short mid-byte", "dump 74 6f 6b 2d 37 63 32 65 2", "dump [redacted]"},
      {"too short a start to tell", "token tok-7c2", "token tok-7c2"},
      {"hex after other bytes", "42 65 61 72 65 72 20 " + Hex(secret),
       "42 65 61 72 65 72 20 [redacted]"},
      {"a bearer value in a trace", "HDR:CLI: authorization: Bearer other-token-1",
       "HDR:CLI: authorization: Bearer [redacted]"},
      {"gRPC's line for a refused metadata value",
       "validate_metadata: UNKNOWN:Illegal header value {file:\"validate_metadata.cc\", "
       "file_line:46, offset:27, raw_bytes:\"42 65 61 72 65 72 20 " +
           Hex(secret) + R"( \'Bearer tok-7c2e-\"q\'u\\....\'\x00"})",
       "validate_metadata: UNKNOWN:Illegal header value {file:\"validate_metadata.cc\", "
       "file_line:46, offset:27, raw_bytes:\"[redacted]\"}"},
      {"nothing secret", "Handshake failed with fatal error SSL_ERROR_SSL",
       "Handshake failed with fatal error SSL_ERROR_SSL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    gpr_log(GPR_ERROR, "%s", c.line.c_str());
    ASSERT_EQ(capture.Entries().size(), 1u);
    EXPECT_EQ(capture.Entries()[0].message, "grpc: " + c.want);
  }
  grpc_shutdown();
}

// The line gRPC itself writes for a call whose bearer value holds a line feed, in a child that
// makes such a call straight through grpc++ (which then aborts it): the value is not shown.
TEST_F(PollerTest, GrpcsOwnLineForARefusedTokenDoesNotShowIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string secret = "tok-5d1b-secret\n";
  StartService(Options({}));
  auto call = [&] {
    RouteGrpcLogs(secret);
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = ca_->cert_pem();
    auto stub =
        sshtunnel::SSHTunnelService::NewStub(grpc::CreateChannel(url_, grpc::SslCredentials(tls)));
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "Bearer " + secret);
    sshtunnel::GetPendingSessionsResponse response;
    static_cast<void>(stub->GetPendingSessions(&ctx, {}, &response));
  };
  EXPECT_DEATH(call(),
               AllOf(HasSubstr("grpc: validate_metadata: "), HasSubstr("Illegal header value"),
                     HasSubstr("raw_bytes:\"[redacted]\""), Not(HasSubstr("tok-5d1b")),
                     Not(HasSubstr(Hex("tok-5d1b")))));
}

}  // namespace
}  // namespace vizuzado::polling
