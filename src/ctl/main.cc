// vizuzadoctl's entry point. Only audit --follow and replay run until a signal: for them SIGINT
// and SIGTERM are blocked before any thread starts and taken by one waiting thread, which ends
// the command in order; every other command keeps the signals' default action.
#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "ctl/ctl.h"

int main(int argc, char* argv[]) {
  namespace ctl = vizuzado::ctl;
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto options = ctl::ParseCommandLine(args);
  if (!options) return ctl::Main(args, std::cout, std::cerr);  // prints the help or the error
  if (!ctl::WaitsForSignals(*options)) return ctl::Run(*options, std::cout, std::cerr);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);  // wakes the waiter when the command ends on its own
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::stop_source stop;
  std::jthread waiter([&] {
    int signal = 0;
    sigwait(&signals, &signal);
    stop.request_stop();
  });
  const int status = ctl::Run(*options, std::cout, std::cerr, stop.get_token());
  if (!stop.stop_requested()) pthread_kill(waiter.native_handle(), SIGUSR1);
  return status;
}
