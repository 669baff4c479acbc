// Errors from errno values. Each errno value has one fixed error whose text is the system's
// ("No such file or directory"); an error of a call wraps it, so a caller tests the reason with
// Is(err, os::Errno(ENOENT)) whatever the call and path. Safe to use from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace vizuzado::os {

// The system's text for an errno value: "No such file or directory".
std::string ErrnoText(int err);

// The fixed error for an errno value, with ErrnoText as its text; the same identity on every
// call for the same value.
Error Errno(int err);

// "open /path: No such file or directory", or "pipe: Too many open files" without a path; wraps
// Errno(err).
Error ErrnoError(std::string_view call, std::string_view path, int err);

}  // namespace vizuzado::os
