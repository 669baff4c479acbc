/*
 * Runs one command line and turns its outcome into an exit status. Main parses the arguments and
 * Run picks the command: audit, recordings and replay work without a broker, while the others read
 * the broker settings, connect once and send one request. The reply goes through Expect, which
 * turns an unexpected type into an error, and is then printed on `out`. Errors mostly end in
 * Report, which writes the message to `err` and derives the status from the cause.
 */
#include "ctl/ctl.h"

#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/json/json_text.h"
#include "base/log/log.h"
#include "base/span/span.h"
#include "ctl/audit.h"
#include "ctl/client.h"
#include "ctl/recordings.h"
#include "ctl/table.h"
#include "framework/config/routes.h"
#include "internal/config/service.h"
#include "internal/session/commands.h"
#include "internal/session/list.h"

namespace vizuzado::ctl {
namespace {

using Json = nlohmann::json;

// Is looks through the cause chain, so a wrapped error still matches. A refused command, an
// oversized reply and local failures share kExitFailed.
int StatusFor(const Error& err) {
  if (Is(err, kErrBrokerUnreachable)) return kExitBrokerUnreachable;
  if (Is(err, kErrNoAnswer)) return kExitNoAnswer;
  return kExitFailed;
}

// Error texts quote the service, the configuration and the operator's own operands: shown
// escaped, so that none of them can drive the terminal.
int Report(std::ostream& err, const Error& e) {
  err << "vizuzadoctl: " << json::Shown(e.message()) << "\n";
  return StatusFor(e);
}

// The broker and credentials: the flags, else the service's own configuration (its defaults
// file in the -c directory under its data file in the state directory, read as the service
// reads them).
Result<BrokerSettings> Broker(const Options& o) {
  BrokerSettings b;
  b.timeout = o.timeout;
  // With a broker given, the service's configuration is not read at all: user and password stay
  // empty unless their own options fill them.
  if (o.broker) {
    b.uri = *o.broker;
  } else {
    auto config = config::NewConfigService(o.config_dir, o.state_dir);
    if (auto ok = config->Load(); !ok) {
      return Fail(Wrap(ok.error(),
                       "cannot read the service's configuration (-c {}, --state-dir {}; or give "
                       "--broker)",
                       o.config_dir, o.state_dir));
    }
    const config::Config c = config->Model();
    b.uri = c.MQTTServerURI;
    b.user = c.MQTTUsername;
    b.password = c.MQTTPassword;
  }
  // Applied last, so these options win over the configuration, and each can be given without the
  // other.
  if (o.user) b.user = *o.user;
  if (o.password_file) {
    std::ifstream in(*o.password_file);
    if (!in) return Fail(Errorf("cannot read the password file {}", *o.password_file));
    // Takes the first line without its line feed: "secret\n" gives "secret". An empty file gives
    // an empty password.
    std::getline(in, b.password);
  }
  return b;
}

// A reply's value as text: a string as it is, anything else as its JSON.
std::string ValueText(const message::VexaMessage& reply) {
  if (const auto* text = std::get_if<std::string>(&reply.value)) return *text;
  if (const auto* flag = std::get_if<bool>(&reply.value)) return *flag ? "true" : "false";
  // Any other kind of value is taken from `value_obj`; when that is empty too, the caller prints
  // an empty line.
  if (!reply.value_obj.empty()) return reply.value_obj;
  return "";
}

// Hands an error on unchanged, so callers can wrap Send directly and test the result once. The
// type comes from the peer and is cut to an excerpt before it is quoted.
Result<message::VexaMessage> Expect(Result<message::VexaMessage> reply, std::string_view type) {
  if (reply && reply->type != type) {
    return Fail(Errorf("unexpected reply {} (wanted {})", Excerpt(reply->type), type));
  }
  return reply;
}

// A missing member and a null both show as "-". The replace handler matters for nested text: by
// default dump throws on invalid UTF-8.
std::string Text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "-";
  if (it->is_string()) return json::Shown(it->get_ref<const std::string&>());
  return json::ShownJson(it->dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Seconds as a span of time ("9m58s").
std::string Left(const Json& object) {
  auto it = object.find("expires_in");
  // Tested first because get throws on a value that is not a number. 598 gives "9m58s".
  if (it == object.end() || !it->is_number_integer()) return "-";
  return span::Format(std::chrono::seconds(it->get<int64_t>()));
}

// The session list as a table with a header line.
Status PrintSessions(std::string_view raw, std::ostream& out) {
  const Json report = Json::parse(raw, nullptr, /*allow_exceptions=*/false);
  // The order matters: `report` is const, and operator[] on a const object must not be used with a
  // key that is absent.
  if (report.is_discarded() || !report.is_object() || !report.contains("sessions") ||
      !report["sessions"].is_array()) {
    return Fail(Errorf("unexpected session list: {}", Excerpt(raw)));
  }
  const Json& sessions = report["sessions"];
  if (sessions.empty()) {
    out << "no sessions\n";
    return {};
  }
  std::vector<std::vector<std::string>> rows = {
      {"ID", "STATUS", "SOURCE", "HOST", "PORT", "STARTED", "LEFT", "PID", "RELAUNCHES", "KEY"}};
  // Rows are collected before anything is printed, so a malformed entry gives an error and no half
  // table.
  for (const Json& s : sessions) {
    if (!s.is_object()) return Fail(Errorf("unexpected session list: {}", Excerpt(raw)));
    // KEY joins two members. Without a type it is just "-", and the fingerprint is left out.
    std::string key = Text(s, "key_type");
    if (key != "-") key += " " + Text(s, "key_fingerprint");
    rows.push_back({Text(s, "session_id"), Text(s, "status"), Text(s, "source"), Text(s, "host"),
                    Text(s, "port"), Text(s, "started_at"), Left(s), Text(s, "pid"),
                    Text(s, "relaunches"), key});
  }
  PrintTable(rows, out);
  return {};
}

int RunSessions(const Options& o, CommandClient& client, std::ostream& out, std::ostream& err) {
  auto reply = Expect(client.Send(session::kListCommand, "null", {}), session::kListReport);
  if (!reply) return Report(err, reply.error());
  // The JSON form is printed straight from the reply, without going through PrintSessions and its
  // checks.
  if (o.json) {
    out << json::ShownJson(reply->value_obj) << "\n";
    return kExitOk;
  }
  if (auto ok = PrintSessions(reply->value_obj, out); !ok) return Report(err, ok.error());
  return kExitOk;
}

int RunStop(const Options& o, CommandClient& client, std::ostream& out, std::ostream& err) {
  // Relies on the command line having supplied one operand.
  const std::string& id = o.args[0];
  auto reply =
      Expect(client.Send(session::kStopCommand, "object",
                         message::ObjectJson{"{\"session_id\":" + json::QuoteString(id) + "}"}),
             session::kStatusReport);
  if (!reply) return Report(err, reply.error());
  // Text that does not parse gives a discarded value instead of an exception. That is no object,
  // so the status becomes empty and the command fails below.
  const Json report = Json::parse(reply->value_obj, nullptr, false);
  const std::string status =
      report.is_object() && report.contains("status") && report["status"].is_string()
          ? report["status"].get<std::string>()
          : "";
  // A reply of the right type is not yet success: any status but "stopped" ends with kExitFailed.
  if (status != "stopped") {
    err << fmt::format("vizuzadoctl: session {} is not open (the service reports \"{}\")\n",
                       json::Shown(id), json::Shown(Excerpt(status)));
    return kExitFailed;
  }
  out << fmt::format("session {} stopped\n", json::Shown(id));
  return kExitOk;
}

int RunSetting(const Options& o, CommandClient& client, std::ostream& out, std::ostream& err) {
  // The pointer is dereferenced at once, so args[0] must name a known setting by now; "set" also
  // needs args[1].
  const Setting& setting = *FindSetting(o.args[0]);
  const std::string name(setting.name);
  // Get and set are both answered by this report, so one check serves both and the printed value
  // is the one the service reports.
  const std::string report = framework::config::ReportType(name);
  Result<message::VexaMessage> reply = Fail(Error("not sent"));
  if (o.command == "get") {
    reply = client.Send(framework::config::GetType(name), "null", {});
  } else if (setting.kind == SettingKind::kBool) {
    // Only the exact text "true" sends true; any other text sends false.
    reply = client.Send(framework::config::SetType(name), "bool", o.args[1] == "true");
  } else {
    reply = client.Send(framework::config::SetType(name), "string", o.args[1]);
  }
  reply = Expect(std::move(reply), report);
  if (!reply) return Report(err, reply.error());
  out << json::Shown(ValueText(*reply)) << "\n";
  return kExitOk;
}

int RunLogLevel(const Options& o, CommandClient& client, std::ostream& out, std::ostream& err) {
  // Without an operand the level is asked for, with one it is set. Both expect the same report.
  auto reply = o.args.empty() ? client.Send(framework::config::kLogGetLevel, "null", {})
                              : client.Send(framework::config::kLogSetLevel, "string", o.args[0]);
  reply = Expect(std::move(reply), framework::config::kLogLevelReport);
  if (!reply) return Report(err, reply.error());
  out << json::Shown(ValueText(*reply)) << "\n";
  return kExitOk;
}

int RunAudit(const Options& o, std::ostream& out, std::ostream& err, std::stop_token stop) {
  // Flushed line by line, so that a followed log shows up at once even when the output is a pipe.
  const LineSink sink = [&](std::string_view line) {
    out << (o.json ? json::ShownJson(line) : FormatAuditLine(line)) << "\n";
    out.flush();
  };
  // Only following takes the stop token. A requested stop is no error there, so it ends with
  // kExitOk.
  Status done = o.follow ? FollowAuditLog(o.audit_file, sink, std::move(stop))
                         : ReadAuditLog(o.audit_file, sink);
  if (!done) return Report(err, done.error());
  return kExitOk;
}

int RunRecordings(const Options& o, std::ostream& out, std::ostream& err) {
  auto list = ListRecordings(o.recordings_dir);
  if (!list) return Report(err, list.error());
  // A session without recordings leaves an empty list, which still counts as success.
  if (o.session)
    std::erase_if(*list, [&](const RecordingInfo& r) { return r.session != *o.session; });
  PrintRecordings(*list, o.json, out);
  return kExitOk;
}

int RunReplay(const Options& o, std::ostream& out, std::ostream& err, std::stop_token stop) {
  const ReplayOptions replay{.dir = o.recordings_dir,
                             .name = o.args[0],
                             .speed = o.speed,
                             .idle_limit = o.idle_limit,
                             .raw = o.raw};
  if (auto done = Replay(replay, out, *env::Real(), std::move(stop)); !done) {
    // Pushes out what was already replayed, so that it comes before the error message when both go
    // to the same terminal.
    out.flush();
    return Report(err, done.error());
  }
  return kExitOk;
}

}  // namespace

// A followed audit log ends only on a stop or an error. Run hands the token to audit and replay
// alone, so this test has to stay in step with it.
bool WaitsForSignals(const Options& o) {
  return (o.command == "audit" && o.follow) || (o.command == "replay" && !o.raw);
}

int Run(const Options& o, std::ostream& out, std::ostream& err, std::stop_token stop) {
  // Without the debug option only panic entries pass, which keeps log lines of the shared code out
  // of the command's output.
  log::SetLevel(o.debug ? log::Level::kDebug : log::Level::kPanic);
  // These three come before the broker is looked up, so they work while the service or the broker
  // is down.
  if (o.command == "audit") return RunAudit(o, out, err, std::move(stop));
  if (o.command == "recordings") return RunRecordings(o, out, err);
  if (o.command == "replay") return RunReplay(o, out, err, std::move(stop));

  auto broker = Broker(o);
  if (!broker) return Report(err, broker.error());
  auto client = CommandClient::Connect(*broker);
  if (!client) return Report(err, client.error());
  if (o.command == "sessions") return RunSessions(o, **client, out, err);
  if (o.command == "stop") return RunStop(o, **client, out, err);
  if (o.command == "get" || o.command == "set") return RunSetting(o, **client, out, err);
  // Whatever command is left is taken as the log level one, so a new command has to be tested for
  // above this line.
  return RunLogLevel(o, **client, out, err);
}

int Main(std::span<const std::string> args, std::ostream& out, std::ostream& err,
         std::stop_token stop) {
  auto options = ParseCommandLine(args);
  // No options does not always mean a mistake: text that comes with kExitOk goes to `out`, any
  // other to `err`.
  if (!options) {
    (options.error().status == kExitOk ? out : err) << options.error().text;
    return options.error().status;
  }
  return Run(*options, out, err, std::move(stop));
}

}  // namespace vizuzado::ctl
