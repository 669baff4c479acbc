// A real Mosquitto broker for tests: its own generated configuration on a free loopback port
// (anonymous clients, TCP_NODELAY, no persistence), started, stopped, killed and restarted on
// the same port, and everything removed when the object goes. Each start writes a log file of
// its own, so a test that reads what a restarted broker logged never counts lines of the broker
// it replaced (a killed broker's last lines may still be on their way). The broker is killed when
// the thread that started it ends, so a test killed mid-way leaves no broker behind: start it from
// the test's own thread. Not thread-safe: one test thread drives it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "base/error/error.h"
#include "support/common/temp_dir.h"

namespace vizuzado::testing {

struct BrokerSettings {
  std::string program = "/usr/sbin/mosquitto";
  // How long Start waits for the broker to accept connections.
  std::chrono::milliseconds start_timeout = std::chrono::seconds(10);
  // Lines added to the generated configuration (e.g. RefuseSubscriptionsConfig).
  std::string extra_config;
};

class MosquittoBroker {
 public:
  explicit MosquittoBroker(BrokerSettings settings = {});
  // Kills the broker if it still runs.
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  // Starts the broker and waits until it accepts connections. The first start picks a free
  // port (trying another if it was taken meanwhile); later starts reuse it.
  Status Start();
  // SIGTERM and wait for the exit (SIGKILL if it takes more than 5 s).
  void Stop();
  // SIGKILL and wait for the exit: the broker vanishes without closing anything cleanly.
  void Kill();
  // Stop, then Start on the same port.
  Status Restart();

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  // "tcp://127.0.0.1:<port>"
  std::string uri() const;
  // What the broker wrote to its standard output and error so far, every start in order.
  std::string Log() const;
  // What the broker of the latest start wrote, and nothing of an earlier one.
  std::string RunLog() const;

 private:
  Status StartOnce();
  std::string LogPath(int run) const;
  void Signal(int signo, std::chrono::milliseconds grace);

  BrokerSettings settings_;
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  int runs_ = 0;  // starts so far; run n logs to LogPath(n)
};

}  // namespace vizuzado::testing
