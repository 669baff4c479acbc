#include "e2e/service_fixture.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "support/common/net.h"
#include "support/sandbox/sandbox.h"
#include "support/test_paths.h"

namespace vizuzado::testing {

namespace fs = std::filesystem;
using std::chrono::seconds;
using ::testing::HasSubstr;

// Keeps the first two words and drops a trailing comment, so keys that differ only there compare
// equal: "ssh-rsa AAAA me@hub" becomes "ssh-rsa AAAA" and a line feed.
std::string KeyLine(std::string_view public_key) {
  std::istringstream in{std::string(public_key)};
  std::string type, blob;
  in >> type >> blob;
  return type + " " + blob + "\n";
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// With prefix "pid: ", the text "pid: 12, pid: x, pid: 7" gives 12 and 7: a prefix with no digit
// right after it is skipped. A number too large for int makes std::stoi throw.
std::vector<int> LoggedNumbers(const std::string& output, const std::string& prefix) {
  std::vector<int> numbers;
  for (size_t at = output.find(prefix); at != std::string::npos; at = output.find(prefix, at + 1)) {
    size_t digits = at + prefix.size();
    size_t end = digits;
    while (end < output.size() && std::isdigit(static_cast<unsigned char>(output[end]))) ++end;
    if (end > digits) numbers.push_back(std::stoi(output.substr(digits, end - digits)));
  }
  return numbers;
}

size_t Occurrences(const std::string& output, std::string_view text) {
  size_t count = 0;
  // The search resumes one character further on, so overlapping matches count: "aa" occurs twice
  // in "aaa".
  for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) {
    ++count;
  }
  return count;
}

bool Alive(int pid) {
  // Besides naming no process, 0 and negative values would make the kill() in TearDown address
  // whole process groups.
  if (pid <= 0) return false;
  std::string stat = ReadFile(fmt::format("/proc/{}/stat", pid));
  // The command name stands in parentheses and may itself hold spaces or ')', so the last ')' is
  // the one to trust. In "42 (a) b) S 1" the state is two characters after it: 'S'.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

bool Accepts(const char* ip, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &addr.sin_addr);
  // A completed handshake is enough; no data is exchanged, so this says nothing about the protocol
  // behind the port.
  const bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return accepted;
}

size_t Descriptors(int pid) {
  size_t count = 0;
  std::error_code ec;
  // The error_code forms keep a process that ends during the count from throwing; the result is
  // then 0 or what was counted so far. For the caller's own pid, the descriptor opened for this
  // listing is counted too.
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

long StatusField(int pid, const std::string& field) {
  std::istringstream status(ReadFile(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(status, line);) {
    // The colon stops a field from matching a longer name that begins with it. For "VmRSS:   1234
    // kB", std::stol skips the blanks and stops at the unit, giving 1234; a field that holds text
    // would make it throw.
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Children of `pid` that have ended and were not reaped.
std::vector<int> Zombies(int pid) {
  std::vector<int> zombies;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Process directories have numeric names; other entries of /proc, such as "meminfo", are
    // passed over.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const std::string stat = ReadFile(entry.path() / "stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    // Starts at the state, past the command name: "7 (sh) Z 5 ..." leaves "Z 5 ...", which reads
    // as state 'Z' and parent 5.
    std::istringstream rest(stat.substr(paren + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid && state == 'Z') zombies.push_back(std::stoi(name));
  }
  return zombies;
}

// Keeps the end, where the latest output is. Shortened text is up to three characters longer than
// `size` because of the dots.
std::string Tail(const std::string& text, size_t size) {
  return text.size() <= size ? text : "..." + text.substr(text.size() - size);
}

std::string TextOf(const nlohmann::json& object, const char* key) {
  // The order matters: indexing a const object by a missing key is undefined, so presence is
  // checked first. Null and discarded values fail the first test, which lets callers pass a failed
  // parse straight in.
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return "";
  return object[key].get<std::string>();
}

std::vector<nlohmann::json> AuditEntries(const std::function<bool(std::string_view event)>& keep) {
  std::vector<nlohmann::json> entries;
  std::error_code ec;
  if (!fs::exists(kAuditLog, ec)) return entries;
  std::istringstream in(ReadFile(kAuditLog));
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions turns a broken line into a discarded value. Its event name reads
    // as "", so `keep` must accept the empty name for such a line to be returned.
    auto entry = nlohmann::json::parse(line, nullptr, false);
    if (keep(TextOf(entry, "event"))) entries.push_back(std::move(entry));
  }
  return entries;
}

Login SupportLogin(const fs::path& key, int port, const fs::path& known_hosts,
                   std::vector<std::string> options, const std::string& command) {
  // Neither the user's nor the system's ssh configuration is read, no prompt can hang the test,
  // and keys from an agent are not offered, so the outcome depends on the given key and
  // known_hosts.
  std::vector<std::string> argv = {"ssh",
                                   "-F",
                                   "/dev/null",
                                   "-i",
                                   key.string(),
                                   "-p",
                                   std::to_string(port),
                                   "-oUserKnownHostsFile=" + known_hosts.string(),
                                   "-oGlobalKnownHostsFile=/dev/null",
                                   "-oStrictHostKeyChecking=yes",
                                   "-oBatchMode=yes",
                                   "-oIdentitiesOnly=yes",
                                   "-oConnectTimeout=20"};
  // ssh uses the first value it gets for most settings, so `options` can add settings but cannot
  // override, say, BatchMode above.
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("root@127.0.0.1");
  // What follows the destination is the remote command; with an empty one ssh asks for a login
  // shell instead.
  if (!command.empty()) argv.push_back(command);
  auto ssh = Process::Start({.argv = std::move(argv)});
  if (!ssh) return {.output = ssh.error().message()};
  auto status = (*ssh)->Wait(seconds(60));
  // A login still running after 60 seconds is stopped before its output is taken, and reports -1,
  // as does an ssh that could not be started.
  if (!status) (*ssh)->Stop();
  return {.status = status.value_or(-1), .output = (*ssh)->Output()};
}

// ---- Budget ----

namespace {
// Unset, zero or non-numeric text all give 0, which selects the short run.
double SoakMinutes() {
  const char* text = std::getenv("VZ_SOAK_MINUTES");
  return text == nullptr ? 0 : std::atof(text);
}
}  // namespace

// The deadline counts from construction, so setup done after that uses up soak time. Fractions
// work: "1.5" gives 90 seconds.
Budget::Budget(int short_rounds)
    : short_rounds_(short_rounds),
      deadline_(std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double, std::ratio<60>>(SoakMinutes()))) {}

bool Budget::Soaking() { return SoakMinutes() > 0; }

bool Budget::Next() {
  // A soak runs at least one round even when the deadline has already passed, so there is
  // something to report. A round in progress is not cut short. In the short run, short_rounds 3
  // gives true three times, then false.
  const bool more = Soaking() ? std::chrono::steady_clock::now() < deadline_ || rounds_ == 0
                              : rounds_ < short_rounds_;
  if (more) ++rounds_;
  return more;
}

void Budget::Report(const std::string& what, const std::string& figures) {
  std::printf("SOAK %s: %s\n", what.c_str(), figures.c_str());
  // Stdout is buffered in full when it goes to a pipe; flushing gets the line out even if the
  // process dies later.
  std::fflush(stdout);
}

// ---- Peer ----

void Peer::Connect() {
  ASSERT_TRUE(client_.Connect(1883));
  // Subscribing has to precede the first Send, or its reply could be missed.
  ASSERT_TRUE(client_.Subscribe(reply_topic_));
}

std::string Peer::Request(const std::string& type, const std::string& uid,
                          const nlohmann::ordered_json& val, const std::string& val_t,
                          const std::string& resp_to) {
  // The ordered type keeps the members in the order written. `val_t` is not checked against `val`,
  // so a test can send a mismatched pair.
  nlohmann::ordered_json request = {
      {"type", type},       {"serv", "vizuzado"}, {"val_t", val_t},
      {"val", val},         {"tags", nullptr},    {"props", nullptr},
      {"storage", nullptr}, {"ver", "1"},         {"corid", ""},
      {"resp_to", resp_to}, {"src", "e2e-peer"},  {"ctime", "2024-05-01T12:00:00+02:00"},
      {"uid", uid}};
  return request.dump();
}

Peer::Reply Peer::Send(const std::string& type, const nlohmann::ordered_json& val,
                       const std::string& val_t, std::chrono::milliseconds timeout) {
  const std::string uid = fmt::format("e2e-request-{}", ++sent_);
  // Clearing must come before publishing, or it could discard the reply itself. A late reply to an
  // earlier request can still arrive afterwards; the "corid" check below exposes it.
  client_.ClearMessages();
  EXPECT_TRUE(client_.Publish(kCommandTopic, Request(type, uid, val, val_t, reply_topic_)));
  // A peer that also follows the event topic sees the audit reports there, in any order with
  // the reply: the reply is the first message on the reply topic.
  std::vector<ReceivedMessage> messages;
  // Each pass asks for one more message and looks at the newest. `timeout` applies to each wait,
  // not to the whole loop, and 32 messages without a reply end the search.
  for (size_t n = 1; n <= 32; ++n) {
    auto got = client_.WaitForMessages(n, timeout);
    if (got.size() < n) break;
    if (got[n - 1].topic == reply_topic_) {
      messages.push_back(got[n - 1]);
      break;
    }
  }
  EXPECT_EQ(messages.size(), 1u) << type;
  // The empty Reply holds a null message, which TextOf reads as "", so callers' checks fail
  // normally instead of crashing.
  if (messages.empty()) return {};
  Reply reply{.payload = messages[0].payload,
              .message = nlohmann::json::parse(messages[0].payload, nullptr, false)};
  EXPECT_EQ(TextOf(reply.message, "corid"), uid) << reply.payload;
  EXPECT_EQ(TextOf(reply.message, "serv"), "vizuzado") << reply.payload;
  EXPECT_EQ(TextOf(reply.message, "src"), "vizuzado") << reply.payload;
  EXPECT_EQ(TextOf(reply.message, "ver"), "1") << reply.payload;
  return reply;
}

void Peer::Open(const std::string& id, int port, const std::string& user_key,
                const std::string& host_key, const std::string& hub_key_line, int max_duration) {
  Reply init = Send("cmd.session.initiate", {{"session_id", id},
                                             {"host", "127.0.0.1"},
                                             {"port", port},
                                             {"max_duration", max_duration},
                                             {"user_public_key", user_key},
                                             {"host_key", host_key},
                                             {"verbose", false}});
  EXPECT_EQ(TextOf(init.message, "type"), "evt.session.initialization_report");
  EXPECT_EQ(TextOf(init.message, "val_t"), "object") << init.payload;
  nlohmann::ordered_json report = {{"session_id", id}, {"hub_public_key", hub_key_line}};
  // Compares serialized text, so member order counts and extra members in "val" fail. The line
  // feed ending the key line appears as an escaped \n on both sides.
  EXPECT_THAT(init.payload, HasSubstr("\"val\":" + report.dump()));
  ExpectStatus(Send("cmd.session.start", {{"session_id", id}}), id, "opened");
}

void Peer::ExpectStatus(const Reply& reply, const std::string& id, const std::string& status) {
  EXPECT_EQ(TextOf(reply.message, "type"), "evt.session.status_report") << reply.payload;
  EXPECT_EQ(TextOf(reply.message, "val_t"), "object") << reply.payload;
  nlohmann::ordered_json report = {{"session_id", id}, {"status", status}};
  EXPECT_THAT(reply.payload, HasSubstr("\"val\":" + report.dump()));
}

// ---- ServiceFixture ----

void ServiceFixture::SetUp() {
  // A fresh hub: nothing left from an earlier test in the same sandbox.
  for (const fs::path& dir : {kConfigDir, kStateDir}) {
    // Empties the directories but keeps them; they must exist already, since this iterator throws
    // on a missing one.
    for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
  }
  fs::remove_all(kAuditLog.parent_path());

  // The shipped tunnel host name points at loopback, where the stand-in cloud listens.
  const fs::path hosts = sandbox::Scratch() / "hosts";
  WriteFile(hosts, ReadFile("/etc/hosts") + fmt::format("127.0.0.1 {}\n", kTunnelHost));
  // The bind mount covers /etc/hosts without editing the file beneath it, and needs mount
  // privileges.
  ASSERT_EQ(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0)
      << "bind /etc/hosts: " << std::strerror(errno);

  // The certificate must name the tunnel host, because the service connects by that name and TLS
  // checks it. StartCloud serves with this certificate later.
  auto cert = ca_.IssueServer({.dns = {kTunnelHost}, .ips = {}});
  ASSERT_TRUE(cert) << cert.error().message();
  cert_ = *cert;
  ASSERT_TRUE(sandbox::TrustAuthority(ca_.cert_pem()));

  // The broker comes first because the relay is given its address.
  auto broker = Broker::Start(1883, ExtraBrokerConfig());
  ASSERT_TRUE(broker) << broker.error().message();
  broker_ = std::move(*broker);
  auto skyrelay = standin::Skyrelay::Start({.broker = broker_->Uri(), .token = kToken});
  ASSERT_TRUE(skyrelay) << skyrelay.error().message();
  skyrelay_ = std::move(*skyrelay);
  auto jump = JumpHost::Start(2000);
  ASSERT_TRUE(jump) << jump.error().message();
  jump_ = std::move(*jump);

  // The shipped defaults, with short periods and debug logging; every address and path as
  // shipped.
  auto defaults = nlohmann::ordered_json::parse(ReadFile(testing::paths::kShippedConfig));
  // Stops here if the shipped defaults no longer match the address and path this fixture is built
  // on, rather than letting later steps fail obscurely.
  ASSERT_EQ(defaults["tunnel_url_prod"], fmt::format("{}:443", kTunnelHost));
  ASSERT_EQ(defaults["authorized_keys_path"], kAuthorizedKeys.string());
  defaults["tunnel_polling_interval"] = "1s";
  defaults["session_cleanup_interval"] = "1s";
  defaults["log_level"] = "debug";
  // Runs after the short periods are set, so a derived fixture can override those too.
  AdjustDefaults(defaults);
  WriteFile(kConfigDir / "config.json", defaults.dump(1, '\t') + "\n");
  WriteFile(kConfigDir / "sshd_config", ReadFile(testing::paths::kShippedSshdConfig));
  // Doubled braces are literal braces to fmt. The text is kept because ExpectedRemoteOutput
  // compares it with what the remote command prints.
  hub_info_ = fmt::format(R"({{"hub_id":"{}","site_id":"site-1","environment":"prod"}})", kHubId);
  WriteFile(kHubInfo, hub_info_);
}

void ServiceFixture::TearDown() {
  // Stopping the service before reading its log lets the scan below include processes logged
  // during shutdown.
  if (service_ && service_->Running()) service_->Stop(seconds(20));
  // What the service leaves running on purpose (open tunnels, the private daemon).
  const std::string output = AllOutput();
  for (const char* prefix : {"started SSH reverse tunnel with pid: ",
                             "relaunched SSH reverse tunnel with pid: ", "SSH daemon pid: ["}) {
    for (int pid : LoggedNumbers(output, prefix)) {
      if (Alive(pid)) kill(pid, SIGKILL);
    }
  }
  if (HasFailure() && !output.empty()) ADD_FAILURE() << "vizuzado output:\n" << Tail(output);
  // The server holds a plain pointer to cloud_, so it has to go first.
  server_.reset();
  cloud_.reset();
}

std::string ServiceFixture::AllOutput() const {
  return earlier_output_ + (service_ ? service_->Output() : "");
}

standin::PendingEntry ServiceFixture::PendingSession(const std::string& id, int port,
                                                     const std::string& user_key,
                                                     int max_duration) const {
  standin::PendingEntry entry;
  entry.session.set_session_id(id);
  entry.session.set_hub_id(kHubId);
  entry.session.set_host("127.0.0.1");
  entry.session.set_port(port);
  entry.session.set_max_duration(max_duration);
  entry.session.set_host_key(jump_->HostPublicKey());
  entry.session.set_user_public_key(user_key);
  return entry;
}

void ServiceFixture::StartCloud(std::vector<standin::PendingEntry> pending,
                                std::chrono::milliseconds get_delay) {
  // Ends the old server before its cloud_ is replaced and frees port 443 for the new one. The new
  // cloud_ has its own records, so CloudCalls no longer sees earlier calls.
  server_.reset();
  standin::TunnelServiceOptions options;
  options.token = kToken;
  options.pending = std::move(pending);
  options.get_delay = get_delay;
  cloud_ = std::make_unique<standin::TunnelService>(std::move(options));
  auto server =
      standin::Server::Start("127.0.0.1:443", cert_.cert_pem, cert_.key_pem, cloud_.get());
  ASSERT_TRUE(server) << server.error().message();
  server_ = std::move(*server);
}

void ServiceFixture::StartService(std::vector<std::string> env) {
  if (service_) {
    ASSERT_FALSE(service_->Running()) << "an earlier start still runs";
    // Saved before service_ is replaced below, which would lose the log and with it the pids
    // TearDown looks for.
    earlier_output_ += service_->Output();
  }
  auto service = Process::Start({.argv = {testing::paths::kVizuzado, "-c", kConfigDir.string()},
                                 .env = std::move(env),
                                 .workdir = workdir().string()});
  ASSERT_TRUE(service) << service.error().message();
  service_ = std::move(*service);
  const fs::path public_key = kStateDir / "id_rsa.pub";
  // Waiting for the final line feed avoids reading a half-written key.
  ASSERT_TRUE(Eventually(
      [&] { return fs::exists(public_key) && ReadFile(public_key).ends_with("\n"); }, seconds(90)))
      << "no client key pair";
  EXPECT_EQ(fs::status(kStateDir / "id_rsa").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string line = KeyLine(ReadFile(public_key));
  // A restart that keeps the state directory finds the same key, which the jump host already
  // admits; a new key pair is authorized again.
  if (line != hub_key_line_) {
    hub_key_line_ = line;
    ASSERT_TRUE(jump_->Authorize(Trimmed(ReadFile(public_key))));
  }
  // Looks at the new process's own output, so the started line of an earlier start does not count.
  ASSERT_TRUE(service_->WaitForOutput(kStartedLine, seconds(90)));
}

void ServiceFixture::KillService() {
  ASSERT_TRUE(service_);
  // SIGKILL cannot be caught, so the service gets no chance to clean up. The ended object stays in
  // service_, keeping its output for AllOutput.
  service_->Signal(SIGKILL);
  ASSERT_TRUE(service_->Wait(seconds(30)).has_value());
}

fs::path ServiceFixture::SupportKnownHosts(const std::vector<int>& ports) {
  const std::string host_key = Trimmed(ReadFile(kStateDir / "host_key.pub"));
  std::string lines;
  for (int port : ports) lines += fmt::format("[127.0.0.1]:{} {}", port, KeyLine(host_key));
  const fs::path path = keys_.path() / fmt::format("known_hosts_{}", ports.front());
  WriteFile(path, lines);
  return path;
}

// `method` must be the full path, such as kGetPendingSessions. Before StartCloud the result is
// empty.
std::vector<standin::CallRecord> ServiceFixture::CloudCalls(std::string_view method) const {
  std::vector<standin::CallRecord> calls;
  if (!cloud_) return calls;
  for (auto& record : cloud_->Records()) {
    if (record.method == method) calls.push_back(std::move(record));
  }
  return calls;
}

std::vector<int> ServiceFixture::TunnelPids() const {
  // Relaunched tunnels are logged with a different prefix and are not included.
  return LoggedNumbers(AllOutput(), "started SSH reverse tunnel with pid: ");
}

// The service's log reaches us on a thread of our own, possibly after the reply or report.
::testing::AssertionResult ServiceFixture::TunnelsLogged(size_t count) const {
  // Waits for at least `count`, then demands exactly that many, so a surplus fails at once instead
  // of using up the 30 seconds. A tunnel logged after the check goes unnoticed.
  if (Eventually([&] { return TunnelPids().size() >= count; }, seconds(30)) &&
      TunnelPids().size() == count) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << TunnelPids().size() << " tunnels logged, want " << count;
}

void ServiceFixture::ExpectLoginWorks(const fs::path& key, int port, const fs::path& known_hosts) {
  // The forwarded port opens some time after the session starts, so an immediate login could fail
  // for that reason alone.
  ASSERT_TRUE(WaitForPort(port, seconds(30))) << jump_->process().Output();
  Login login = SupportLogin(key, port, known_hosts);
  EXPECT_EQ(login.status, 0) << login.output;
  EXPECT_THAT(login.output, HasSubstr(ExpectedRemoteOutput()));
}

void ServiceFixture::ExpectLoginRefused(const fs::path& key, int port,
                                        const fs::path& known_hosts) {
  Login login = SupportLogin(key, port, known_hosts);
  EXPECT_NE(login.status, 0) << login.output;
  // `known_hosts` must also list the private daemon's port: with strict host key checking, ssh
  // would otherwise give up before offering the key and never print the expected refusal. Through
  // the session's port any failure will do, since that port may be closed altogether.
  login = SupportLogin(key, kPrivateDaemonPort, known_hosts);
  EXPECT_NE(login.status, 0) << login.output;
  EXPECT_THAT(login.output, HasSubstr("Permission denied (publickey)"));
}

}  // namespace vizuzado::testing
