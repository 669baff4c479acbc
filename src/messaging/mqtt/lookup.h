// Name lookups with a deadline, for the transport's connection attempts. glibc's getaddrinfo_a
// runs each lookup on a thread of its own and this waits for it only until the deadline; a
// lookup still running then is cancelled or, once begun, left to finish there, its request kept
// until it has (swept by later lookups). The deadline is on the environment's clock, looked at
// every kLookupSlice while the resolver works. Safe to call from any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/env/env.h"
#include "base/error/error.h"

namespace vizuzado::mqtt {

inline constexpr std::chrono::milliseconds kLookupSlice{100};
inline const Error kErrLookupTimedOut = Error::Fixed("the name lookup timed out");

// The numeric addresses ("127.0.0.1", "::1") of `host` for a TCP connection, in the resolver's
// order without repeats; kErrLookupTimedOut when `deadline` passes first.
Result<std::vector<std::string>> LookUp(env::Env& env, const std::string& host,
                                        env::SteadyTime deadline);

}  // namespace vizuzado::mqtt
