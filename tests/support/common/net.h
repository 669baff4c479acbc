// Loopback helpers for tests: free ports and bounded waiting.
#pragma once

#include <chrono>
#include <functional>

namespace vizuzado::testing {

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// True once something accepts TCP connections on 127.0.0.1:port, false after `timeout`.
bool WaitForPort(int port, std::chrono::milliseconds timeout);

// Polls `condition` every few milliseconds until it holds (true) or `timeout` passes (false).
bool Eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace vizuzado::testing
