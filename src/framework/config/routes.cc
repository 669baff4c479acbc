/*
 * Builds the routings that answer the get and set commands for settings and for the log level.
 * Each maker hands Route a command type and a handler; a get handler calls its getter and replies
 * with a report, while a set handler checks the payload, calls its setter and only then replies.
 * SetValue does the payload checks for the config set commands, and Reply shapes the report for
 * all of them. An error from a check or a setter is returned in place of a report.
 */
#include "framework/config/routes.h"

#include <fmt/format.h>

#include "base/log/log.h"
#include "messaging/message/message.h"

namespace vizuzado::framework::config {
namespace {

using message::Message;
using message::NewMessage;
using message::Value;
using message::VexaMessage;

// The two voters tie the handler to one service and one command type.
router::Routing Route(const std::string& service, const std::string& type,
                      router::MessageProcessorFunc processor) {
  return router::NewRouting(router::NewMessageHandler(std::move(processor)),
                            {router::ForService(service), router::ForType(type)});
}

router::ProcessResult Reply(const std::string& type, const std::string& service,
                            const std::string& value_type, Value value,
                            const VexaMessage& request) {
  return NewMessage(type, service, value_type, std::move(value), std::nullopt, std::nullopt,
                    &request);
}

// The JSON kind a value built in-process holds, as a decoder would name it in its error.
const char* KindOf(const Value& value) {
  // The numbers are positions in message::Value, so reordering or inserting alternatives there has
  // to be matched here. They serve only the error text.
  switch (value.index()) {
    case 0:
      return "null";
    case 1:
      return "string";
    case 2:
    case 3:
      return "number";
    case 4:
      return "bool";
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
      return "object";
    default:
      return "array";
  }
}

// The payload's value in the route's kind T, with the checks every set command makes. A value
// the reader could not take as "val_t" declares holds only a zero value, which must not be
// stored as if it had been sent.
template <typename T>
Result<T> SetValue(const VexaMessage& msg, const char* value_type) {
  // The declared type is compared before the value is touched: a "string" message sent to a bool
  // route fails here, whatever it holds.
  if (msg.value_type != value_type) {
    return Fail(Errorf("config: message value type {} does not match the expected type {}",
                       msg.value_type, value_type));
  }
  const T* v = std::get_if<T>(&msg.value);
  // get_if gives null when the value holds another kind. The flag is needed as well, since an
  // unread value can hold the right kind with nothing but a zero in it.
  if (v != nullptr && !msg.value_unread) return *v;
  // Tells an absent or unread value from one of the wrong kind: a "bool" message with no value
  // reports "not a JSON boolean", while a number under "string" reports "cannot unmarshal number".
  Error cause =
      msg.value_unread || std::holds_alternative<std::monostate>(msg.value)
          ? Errorf("val is missing or not a JSON {}",
                   std::string_view(value_type) == "bool" ? "boolean" : value_type)
          : Errorf("cannot unmarshal {} into a value of type {}", KindOf(msg.value), value_type);
  return Fail(Wrap(std::move(cause), "config: failed to unmarshal message value"));
}

}  // namespace

std::string GetType(std::string_view setting) { return fmt::format("cmd.config.get_{}", setting); }
std::string SetType(std::string_view setting) { return fmt::format("cmd.config.set_{}", setting); }
std::string ReportType(std::string_view setting) {
  return fmt::format("evt.config.{}_report", setting);
}

router::Routing RouteCmdConfigGetString(std::string service, std::string setting,
                                        StringGetter get) {
  // Captures by copy, because the handler runs after this maker has returned and its parameters
  // are gone.
  return Route(service, GetType(setting), [=](const Message& m) {
    return Reply(ReportType(setting), service, "string", get(), *m.payload);
  });
}

router::Routing RouteCmdConfigSetString(std::string service, std::string setting,
                                        StringSetter set) {
  // The return type is spelled out because the body returns both errors and a reply, from which no
  // single type could be deduced.
  return Route(service, SetType(setting), [=](const Message& m) -> router::ProcessResult {
    auto v = SetValue<std::string>(*m.payload, "string");
    if (!v) return Fail(v.error());
    if (auto s = set(*v); !s) return Fail(s.error());
    // Reports the value that was sent, without asking a getter what the setter made of it.
    return Reply(ReportType(setting), service, "string", *v, *m.payload);
  });
}

router::Routing RouteCmdConfigGetBool(std::string service, std::string setting, BoolGetter get) {
  return Route(service, GetType(setting), [=](const Message& m) {
    return Reply(ReportType(setting), service, "bool", get(), *m.payload);
  });
}

router::Routing RouteCmdConfigSetBool(std::string service, std::string setting, BoolSetter set) {
  return Route(service, SetType(setting), [=](const Message& m) -> router::ProcessResult {
    auto v = SetValue<bool>(*m.payload, "bool");
    if (!v) return Fail(v.error());
    // A refused value ends here, so a report goes out only for a change the setter accepted.
    if (auto s = set(*v); !s) return Fail(s.error());
    return Reply(ReportType(setting), service, "bool", *v, *m.payload);
  });
}

router::Routing RouteCmdConfigGetDuration(std::string service, std::string setting,
                                          DurationGetter get) {
  return Route(service, GetType(setting), [=](const Message& m) {
    return Reply(ReportType(setting), service, "string", span::Format(get()), *m.payload);
  });
}

router::Routing RouteCmdConfigSetDuration(std::string service, std::string setting,
                                          DurationSetter set) {
  return Route(service, SetType(setting), [=](const Message& m) -> router::ProcessResult {
    auto text = SetValue<std::string>(*m.payload, "string");
    if (!text) return Fail(text.error());
    // Parsed before the setter is called, so text that is not a span never reaches the setting.
    auto d = span::Parse(*text);
    if (!d) return Fail(Wrap(d.error(), "config: failed to parse duration"));
    if (auto s = set(*d); !s) return Fail(s.error());
    // Echoes the sender's own spelling, while the get command answers with span::Format's text;
    // the two can differ for the same duration.
    return Reply(ReportType(setting), service, "string", *text, *m.payload);
  });
}

router::Routing RouteCmdLogGetLevel(std::string service, StringGetter get) {
  return Route(service, kLogGetLevel, [=](const Message& m) {
    return Reply(kLogLevelReport, service, "string", get(), *m.payload);
  });
}

router::Routing RouteCmdLogSetLevel(std::string service, StringSetter set) {
  return Route(service, kLogSetLevel, [=](const Message& m) -> router::ProcessResult {
    auto text = m.payload->GetStringValue();
    if (!text) return Fail(text.error());
    // An unknown level fails before anything is stored or applied.
    auto level = log::ParseLevel(*text);
    if (!level) return Fail(level.error());
    // Stores first: if that fails, the running logger keeps its old level and stays in step with
    // the setting.
    if (auto s = set(*text); !s) return Fail(s.error());
    log::SetLevel(*level);
    const std::string name(log::LevelName(*level));
    // Logged after the change, so the new level already applies to this line.
    log::Info(fmt::format("Log level updated to {}", name));
    return Reply(kLogLevelReport, service, "string", name, *m.payload);
  });
}

}  // namespace vizuzado::framework::config
