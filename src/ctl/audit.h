// Reading the service's audit log: one JSON object per line with at least "time", "event" and
// "session_id". Lines are shown as they are or made readable; following keeps reading new lines
// and carries on across a rotation (the file renamed away and a new one made in its place) or a
// truncation.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace vizuzado::ctl {

// "TIME  EVENT  SESSION  key=value ..." with the entry's other members in their order; a text
// value is shown bare unless it is empty or holds a blank, '=', '"' or a character that
// json::Shown escapes (then quoted as JSON), other values as JSON. A missing member shows "-". A
// line that is not a JSON object is shown as it is, escaped by json::Shown. A control character
// or an invalid byte never reaches the output raw.
std::string FormatAuditLine(std::string_view line);

// Receives every complete line (without its line feed).
using LineSink = std::function<void(std::string_view line)>;

// Every complete line of the file at `path`. Fails when the file cannot be read.
Status ReadAuditLog(const std::string& path, const LineSink& sink);

struct FollowOptions {
  // How often the end of the file and its name are looked at again.
  std::chrono::milliseconds poll{200};
};

// The file's lines as ReadAuditLog gives them, then every line appended later, until `stop` is
// requested (then returns with no error). A file renamed away is read to its end, then every file
// rotated after it, in rotation order (log::ListBackups), however many rotations came between two
// looks, and then the new file at `path`; a file cut shorter is read again from its start; a
// missing file is waited for. A line still being written is held back until its line feed
// arrives. Files rotated before the call are not read.
Status FollowAuditLog(const std::string& path, const LineSink& sink, std::stop_token stop,
                      FollowOptions options = {});

}  // namespace vizuzado::ctl
