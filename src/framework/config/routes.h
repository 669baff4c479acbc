// MQTT commands that read and change one setting each ("cmd.config.get_<name>",
// "cmd.config.set_<name>", answered with "evt.config.<name>_report") and the log level
// ("cmd.log.get_level", "cmd.log.set_level", answered with "evt.log.level_report"). Each maker
// returns one routing with the voters ForService(service) and ForType(command type). The
// handlers keep no state; getters and setters must be safe to call from several threads.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/span/span.h"
#include "framework/router/router.h"

namespace vizuzado::framework::config {

// The message types of one setting's commands and report, and of the log level's.
std::string GetType(std::string_view setting);
std::string SetType(std::string_view setting);
std::string ReportType(std::string_view setting);
inline constexpr char kLogGetLevel[] = "cmd.log.get_level";
inline constexpr char kLogSetLevel[] = "cmd.log.set_level";
inline constexpr char kLogLevelReport[] = "evt.log.level_report";

using StringGetter = std::function<std::string()>;
using StringSetter = std::function<Status(std::string_view)>;
using BoolGetter = std::function<bool()>;
using BoolSetter = std::function<Status(bool)>;
using DurationGetter = std::function<span::Duration()>;
using DurationSetter = std::function<Status(span::Duration)>;

router::Routing RouteCmdConfigGetString(std::string service, std::string setting, StringGetter get);
router::Routing RouteCmdConfigSetString(std::string service, std::string setting, StringSetter set);
router::Routing RouteCmdConfigGetBool(std::string service, std::string setting, BoolGetter get);
router::Routing RouteCmdConfigSetBool(std::string service, std::string setting, BoolSetter set);
// Spans travel as text: the canonical text out, any span syntax in.
router::Routing RouteCmdConfigGetDuration(std::string service, std::string setting,
                                          DurationGetter get);
router::Routing RouteCmdConfigSetDuration(std::string service, std::string setting,
                                          DurationSetter set);

// Reports the stored level text as it is.
router::Routing RouteCmdLogGetLevel(std::string service, StringGetter get);
// Stores the level text as received, then sets the process-wide logger's level at once and
// reports the level's canonical name.
router::Routing RouteCmdLogSetLevel(std::string service, StringSetter set);

}  // namespace vizuzado::framework::config
