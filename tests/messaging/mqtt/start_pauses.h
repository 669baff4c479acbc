// Runs a transport's Start against a ManualEnv, passing each pause between its connection
// attempts as soon as Start waits for it, so that nine attempts take no time of their own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "messaging/mqtt/transport.h"
#include "support/common/sync.h"
#include "support/env/manual_env.h"

namespace vizuzado::mqtt {

// Start's outcome, after Start has waited on `env` for exactly `pauses` (seconds), in order. A
// pause that does not come, or one more, fails the test, and Stop then ends Start.
inline Status StartWithPauses(MqttTransport& t, testing::ManualEnv& env,
                              const std::vector<int>& pauses) {
  auto started = std::async(std::launch::async, [&t] { return t.Start(); });
  env::Duration at = env.SteadyNow().time_since_epoch();
  for (int pause : pauses) {
    at += std::chrono::seconds(pause);
    if (!env.AwaitWaitingFor(at)) {
      ADD_FAILURE() << "Start did not pause for " << pause << " s";
      t.Stop();
      return started.get();
    }
    env.Advance(std::chrono::seconds(pause));
  }
  if (started.wait_for(testing::kSyncWait) != std::future_status::ready) {
    ADD_FAILURE() << "Start paused once more";
    t.Stop();
  }
  return started.get();
}

}  // namespace vizuzado::mqtt
