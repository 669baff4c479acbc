// A tiny application for the signal test: runs until SIGINT/SIGTERM, with a service whose
// stop is slow enough for a second signal to arrive during it.
#include <chrono>
#include <thread>

#include "fake_transport.h"
#include "framework/root/app.h"

namespace {

class SlowStopService : public vizuzado::root::Service {
 public:
  vizuzado::Status Start() override { return {}; }
  vizuzado::Status Stop() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return {};
  }
};

}  // namespace

int main() {
  vizuzado::root::BlockTerminationSignals();
  auto app = vizuzado::root::NewCoreAppBuilder()
                 .WithMQTT(std::make_shared<vizuzado::root::testing::FakeTransport>())
                 .WithServiceDiscovery({})
                 .WithService(std::make_shared<SlowStopService>())
                 .Build();
  if (!app) return 3;
  return (*app)->Run() ? 0 : 1;
}
