// A tiny program for the start-up signal test. Its one argument picks the scene:
//   wait     watches during a start that never ends;
//   ignored  the same, with SIGINT ignored from the outset;
//   run      runs an application until a signal stops it, printing "handed over" once the
//            start-up watcher has stopped;
//   handover stops the start-up watcher, raises SIGTERM at the process, then runs: the pending
//            signal must reach the application's catcher.
// Prints "ready" once it watches (wait, ignored). Exit status 4 when the wait ends unsignalled.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "fake_transport.h"
#include "framework/root/app.h"

namespace {

// Prints "handed over" once Run has stopped the start-up watcher (bounded).
std::jthread ReportHandOver() {
  return std::jthread([] {
    for (int i = 0; i < 30000 && vizuzado::root::StartupSignalWatcher::Watching(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::fputs("handed over\n", stderr);
  });
}

int RunApplication() {
  auto app = vizuzado::root::NewCoreAppBuilder()
                 .WithMQTT(std::make_shared<vizuzado::root::testing::FakeTransport>())
                 .WithServiceDiscovery({})
                 .Build();
  if (!app) return 3;
  return (*app)->Run() ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::string_view scene = argc > 1 ? argv[1] : "";
  if (scene == "ignored") signal(SIGINT, SIG_IGN);
  vizuzado::root::StartupSignalWatcher watcher;
  if (scene == "run") {
    auto reporter = ReportHandOver();
    return RunApplication();
  }
  if (scene == "handover") {
    vizuzado::root::StartupSignalWatcher::StopCurrent();
    kill(getpid(), SIGTERM);
    return RunApplication();
  }
  std::fputs("ready\n", stderr);
  // A start that takes long; bounded so that a fault ends the program instead of hanging.
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 4;
}
