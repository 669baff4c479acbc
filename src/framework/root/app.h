// The application runtime: checks and assembles the components into one application (Builder),
// starts them in a fixed order, keeps the process alive until a termination signal or a factory
// reset, and stops them in the reverse order.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/env/env.h"
#include "base/error/error.h"
#include "framework/discovery/resource.h"
#include "framework/root/signal_watcher.h"
#include "framework/router/router.h"
#include "framework/task/task.h"
#include "messaging/mqtt/transport.h"

namespace vizuzado::root {

inline constexpr char kFactoryResetTopic[] = "pt:j1/mt:evt/rt:ad/rn:gateway/ad:1";

// A long-lived component started after the MQTT transport and stopped before it.
class Service {
 public:
  virtual ~Service() = default;
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
};

// A component that erases its own data on a factory reset.
class Resetter {
 public:
  virtual ~Resetter() = default;
  virtual Status Reset() = 0;
};

// Where an edge app announces its lifecycle states ("STARTING", "TERMINATING").
class LifecycleRegistry {
 public:
  virtual ~LifecycleRegistry() = default;
  virtual void Announce(const std::string& state) = 0;
};

// Start, Stop and Reset exclude each other; Wait may be called from another thread while they
// run. Safe to share between threads.
class App {
 public:
  virtual ~App() = default;
  // Stops the application, then erases every resetter's data; the result ends a waiting Wait.
  virtual Status Reset() = 0;
  // Starts, stops on the first SIGINT or SIGTERM, and returns once stopped or reset. The caller
  // must have blocked those signals in every thread beforehand (a StartupSignalWatcher or
  // BlockTerminationSignals). Once started, it stops the StartupSignalWatcher before it begins
  // catching, so a signal from then on stops the application instead of ending the process.
  virtual Status Run() = 0;
  // A subscription the broker refuses is logged at error level with its topic and the start
  // goes on (the transport asks again on every reconnection); any other failed step ends it.
  virtual Status Start() = 0;
  // The result ends a waiting Wait.
  virtual Status Stop() = 0;
  // While running, waits for the result of the next Stop or Reset; else returns at once.
  virtual Status Wait() = 0;
  // For a watchdog: succeeds while every periodic task's thread is alive and the router's
  // workers take a probe offered to its queue within `probe_wait`; else says which failed.
  // Never waits for Start or Stop.
  virtual Status CheckHealth(std::chrono::milliseconds probe_wait) = 0;
};

// What Run tells an observer (the service manager's notifications): `started` once the start
// is complete (connected, subscribed, tasks running), on Run's thread before it waits;
// `stopping` when the first termination signal begins the orderly stop, on the signal thread
// before Stop. Either may be empty; neither may block for long.
struct RunHooks {
  std::function<void(App&)> started;
  std::function<void()> stopping;
};

class Builder {
 public:
  Builder& WithMQTT(std::shared_ptr<mqtt::MqttTransport> mqtt);
  Builder& WithServiceDiscovery(discovery::Resource resource);
  Builder& WithTopicSubscription(std::string topic);
  Builder& WithRouting(std::vector<router::Routing> routings);
  Builder& WithTask(std::vector<task::Task> tasks);
  Builder& WithService(std::shared_ptr<Service> service);
  Builder& WithResetter(std::shared_ptr<Resetter> resetter);
  Builder& WithRouterOptions(std::vector<router::Option> options);
  Builder& WithLifecycle(std::shared_ptr<LifecycleRegistry> lifecycle);
  // The environment the task manager's ticks are measured and waited on (default: the real
  // one); tests replace it.
  Builder& WithEnv(std::shared_ptr<env::Env> env);
  Builder& WithRunHooks(RunHooks hooks);

  // Checks the inputs (the first failing check's "builder: ..." error) and assembles the app.
  Result<std::unique_ptr<App>> Build();

 private:
  friend Builder NewCoreAppBuilder();
  friend Builder NewEdgeAppBuilder();
  explicit Builder(bool edge) : edge_(edge) {}

  bool edge_;
  std::shared_ptr<mqtt::MqttTransport> mqtt_;
  std::optional<discovery::Resource> resource_;
  std::vector<std::string> topics_;
  std::vector<router::Routing> routings_;
  std::vector<task::Task> tasks_;
  std::vector<std::shared_ptr<Service>> services_;
  std::vector<std::shared_ptr<Resetter>> resetters_;
  std::vector<router::Option> router_options_;
  std::shared_ptr<LifecycleRegistry> lifecycle_;
  std::shared_ptr<env::Env> env_ = env::Real();
  RunHooks run_hooks_;
};

Builder NewCoreAppBuilder();
Builder NewEdgeAppBuilder();

// Removes repeated topics; the order of the rest is not kept.
std::vector<std::string> Deduplicate(std::vector<std::string> topics);

}  // namespace vizuzado::root
