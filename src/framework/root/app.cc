/*
 * Assembles an application from its parts and runs it from start to stop or factory reset. Builder
 * collects the parts; Build checks them, adds the discovery and reset routings and gives the app
 * its router. Start brings the parts up in a fixed order and ShutDown takes them down in the
 * reverse one. Stop and Reset hand their result to a thread blocked in Wait, which is how Run
 * learns that the application has ended. One mutex serialises Start, Stop and Reset, and a second
 * guards the result.
 */
#include "framework/root/app.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>

#include "base/log/log.h"

namespace vizuzado::root {
namespace {

class app final : public App {
 public:
  app(std::shared_ptr<mqtt::MqttTransport> mqtt, std::shared_ptr<LifecycleRegistry> lifecycle,
      std::unique_ptr<task::Manager> tasks, std::vector<std::shared_ptr<Service>> services,
      std::vector<std::shared_ptr<Resetter>> resetters, RunHooks hooks)
      : hooks_(std::move(hooks)),
        mqtt_(std::move(mqtt)),
        lifecycle_(std::move(lifecycle)),
        taskManager_(std::move(tasks)),
        services_(std::move(services)),
        resetters_(std::move(resetters)) {}

  ~app() override {
    std::lock_guard lock(reset_threads_mu_);
    // Joining with this mutex held cannot block the threads, because Reset does not take it. It
    // happens in the destructor's body, while the members that Reset uses still exist.
    reset_threads_.clear();  // joins
  }

  // Must be called before Start, which uses the router without a null check. It is separate from
  // the constructor because the reset handler needs the app's address before the router can be
  // built.
  void SetRouting(std::vector<std::string> topics, std::unique_ptr<router::Router> r) {
    topicSubscriptions_ = std::move(topics);
    messageRouter_ = std::move(r);
  }

  // Starts the transport first, as the later steps may need the connection, and the tasks last.
  // running_ is set only once every step has passed; a call while running succeeds without doing
  // anything.
  Status Start() override {
    std::lock_guard lock(mu_);
    if (running_) return {};
    log::Info("application: starting the application");
    if (lifecycle_) lifecycle_->Announce("STARTING");
    if (auto s = mqtt_->Start(); !s) {
      return Fail(Wrap(s.error(), "application: failed to start the MQTT broker"));
    }
    for (auto& service : services_) {
      if (auto s = service->Start(); !s)
        return Fail(Wrap(s.error(), "application: failed to start a service"));
    }
    if (auto s = messageRouter_->Start(); !s) {
      return Fail(Wrap(s.error(), "application: failed to start the message router"));
    }
    // Subscribed after the router has started, so that the messages the subscriptions bring find
    // it running. A topic added more than once is subscribed once.
    for (const auto& topic : Deduplicate(topicSubscriptions_)) {
      if (auto s = mqtt_->Subscribe(topic); !s) {
        // A refusal is the broker's standing answer: failing the start for it would only
        // restart the service into the same refusal, and nothing else would ever run.
        if (Is(s.error(), mqtt::kErrSubscriptionRefused)) {
          log::Error(
              "application: the broker refused a subscription, the application goes on "
              "without it",
              {{"topic", topic}, {"error", s.error()}});
          continue;
        }
        return Fail(Wrap(s.error(), "application: failed to subscribe to a topic {}", topic));
      }
    }
    if (auto s = taskManager_->Start(); !s) {
      return Fail(Wrap(s.error(), "application: failed to start the task manager"));
    }
    log::Info("application: the application is started");
    running_ = true;
    return {};
  }

  // Hands over a result even when nothing was running, in which case it is a success.
  Status Stop() override {
    std::lock_guard lock(mu_);
    Status result = ShutDown();
    passErr(result);
    return result;
  }

  // Keeps mu_ from the shutdown through the last resetter, so Start cannot bring the application
  // up over data that is being cleared. A shutdown error is only logged; the result that callers
  // and Wait see is that of the resetters.
  Status Reset() override {
    std::lock_guard lock(mu_);
    if (auto s = ShutDown(); !s) {
      log::Error(
          "application: failed to stop the application resetting, trying to reset the application "
          "regardless",
          {{"error", s.error()}});
    }
    log::Info("application: performing factory reset of the application data");
    Status result;
    for (auto& r : resetters_) {
      if (auto s = r->Reset(); !s) {
        result = Fail(Wrap(s.error(), "application: failed to factory reset application data"));
        // The first failure ends the reset, and the resetters after it are not run.
        break;
      }
    }
    if (result) log::Info("application: factory reset of the application data is completed");
    passErr(result);
    return result;
  }

  // Returns success at once when the application is not running. Otherwise it blocks until a Stop
  // or Reset made after the snapshot hands over its result, whether that is a success or an error.
  Status Wait() override {
    uint64_t seen;
    {
      std::lock_guard lock(mu_);
      if (!running_) return {};
      std::lock_guard result_lock(result_mu_);
      seen = result_generation_;
    }
    // A result handed over after the snapshot above always ends this wait: Stop and Reset
    // cannot run between reading `running_` and taking the snapshot.
    std::unique_lock result_lock(result_mu_);
    // Waits with mu_ released, since Stop and Reset need it to produce the result. Comparing
    // generations ignores spurious wake-ups and results of earlier stops: with seen at 2, the wait
    // ends once passErr has made it 3.
    result_cv_.wait(result_lock, [&] { return result_generation_ != seen; });
    return result_;
  }

  // Blocks for the application's whole life. A failed start returns before either hook is called.
  Status Run() override {
    if (auto s = Start(); !s) return s;
    // First the start-up watcher goes, then the catcher comes: no signal is read by both, and
    // one that arrives in between waits, blocked and pending, for the catcher.
    StartupSignalWatcher::StopCurrent();
    // A signal that comes meanwhile stays pending for the catcher, so `stopping` always
    // follows `started`.
    if (hooks_.started) hooks_.started(*this);
    // Later signals are read and dropped, so they no longer end the process.
    SignalWatcher watcher("application: cannot watch termination signals",
                          [this, first = true](int) mutable {
                            // Only the first signal gets past this flag, so the stopping hook and
                            // the stop run once however many signals follow.
                            if (!first) return;
                            first = false;
                            if (hooks_.stopping) hooks_.stopping();
                            (void)Stop();
                          });
    return Wait();
  }

  // Takes no lock on mu_, so a long Stop or Reset does not hold up the caller. The task threads
  // are checked first, without waiting; the router's probe may use the whole wait.
  Status CheckHealth(std::chrono::milliseconds probe_wait) override {
    if (!taskManager_->Alive()) return Fail(Error("application: the task threads are not running"));
    if (!messageRouter_->Probe(probe_wait)) {
      return Fail(
          Errorf("application: the message router took no probe within {} ms", probe_wait.count()));
    }
    return {};
  }

  // Runs Reset on a thread of its own, so that the router it is requested from can be stopped.
  void ResetInBackground() {
    std::lock_guard lock(reset_threads_mu_);
    // The thread's status is dropped, as Reset logs a failed shutdown and passes its own result to
    // Wait. Finished threads stay in the list until the destructor clears it.
    reset_threads_.emplace_back([this] { (void)Reset(); });
  }

 private:
  // The inner stop shared by Stop and Reset; runs with mu_ held.
  Status ShutDown() {
    // Reverses the order of Start: tasks, subscriptions, router, services, then the transport,
    // which must stay connected for the unsubscribing. A step that fails returns with running_
    // still true, so the next Stop or Reset goes through the steps again from the tasks.
    if (!running_) return {};
    log::Info("application: stopping the application");
    if (lifecycle_) lifecycle_->Announce("TERMINATING");
    if (auto s = taskManager_->Stop(); !s) {
      return Fail(Wrap(s.error(), "application: failed to stop the task manager"));
    }
    for (const auto& topic : Deduplicate(topicSubscriptions_)) {
      if (auto s = mqtt_->Unsubscribe(topic); !s) {
        return Fail(Wrap(s.error(), "application: failed to unsubscribe to a topic {}", topic));
      }
    }
    if (auto s = messageRouter_->Stop(); !s) {
      return Fail(Wrap(s.error(), "application: failed to stop the message router"));
    }
    for (auto& service : services_) {
      if (auto s = service->Stop(); !s)
        return Fail(Wrap(s.error(), "application: failed to stop a service"));
    }
    mqtt_->Stop();
    log::Info("application: the application is stopped");
    running_ = false;
    return {};
  }

  // Hands a result to a Wait that is waiting now; nobody else ever sees it.
  void passErr(const Status& result) {
    std::lock_guard lock(result_mu_);
    result_ = result;
    ++result_generation_;
    result_cv_.notify_all();
  }

  const RunHooks hooks_;
  bool running_ = false;
  std::mutex mu_;  // held by Start, Stop and Reset throughout, by Wait briefly
  std::mutex result_mu_;
  std::condition_variable result_cv_;
  // Counts the results handed over; Wait compares it with its snapshot to tell a new result from
  // an old one.
  uint64_t result_generation_ = 0;
  Status result_;
  std::shared_ptr<mqtt::MqttTransport> mqtt_;
  // Null for a core app and set for an edge app, as Build enforces; Start and ShutDown announce
  // states only when it is set.
  std::shared_ptr<LifecycleRegistry> lifecycle_;
  std::vector<std::string> topicSubscriptions_;
  std::unique_ptr<router::Router> messageRouter_;
  std::unique_ptr<task::Manager> taskManager_;
  std::vector<std::shared_ptr<Service>> services_;
  std::vector<std::shared_ptr<Resetter>> resetters_;
  std::mutex reset_threads_mu_;
  std::vector<std::jthread> reset_threads_;  // last: joined first
};

}  // namespace

Builder& Builder::WithMQTT(std::shared_ptr<mqtt::MqttTransport> mqtt) {
  mqtt_ = std::move(mqtt);
  return *this;
}
Builder& Builder::WithServiceDiscovery(discovery::Resource resource) {
  resource_ = std::move(resource);
  return *this;
}
// Topics, routings, tasks, services, resetters and router options add up over repeated calls,
// while the transport, resource, lifecycle, environment and hooks keep the last value given.
Builder& Builder::WithTopicSubscription(std::string topic) {
  topics_.push_back(std::move(topic));
  return *this;
}
Builder& Builder::WithRouting(std::vector<router::Routing> routings) {
  for (auto& r : routings) routings_.push_back(std::move(r));
  return *this;
}
Builder& Builder::WithTask(std::vector<task::Task> tasks) {
  for (auto& t : tasks) tasks_.push_back(std::move(t));
  return *this;
}
Builder& Builder::WithService(std::shared_ptr<Service> service) {
  services_.push_back(std::move(service));
  return *this;
}
Builder& Builder::WithResetter(std::shared_ptr<Resetter> resetter) {
  resetters_.push_back(std::move(resetter));
  return *this;
}
Builder& Builder::WithRouterOptions(std::vector<router::Option> options) {
  for (auto& o : options) router_options_.push_back(std::move(o));
  return *this;
}
Builder& Builder::WithLifecycle(std::shared_ptr<LifecycleRegistry> lifecycle) {
  lifecycle_ = std::move(lifecycle);
  return *this;
}
Builder& Builder::WithEnv(std::shared_ptr<env::Env> env) {
  env_ = std::move(env);
  return *this;
}
Builder& Builder::WithRunHooks(RunHooks hooks) {
  run_hooks_ = std::move(hooks);
  return *this;
}

// Fails without a transport or a discovery resource, and when the lifecycle service does not fit
// the kind of app: an edge app must have one, a core app must not. The topics and routings are
// copied before the built-in ones are added, so the builder's own lists do not grow with a build.
Result<std::unique_ptr<App>> Builder::Build() {
  if (!mqtt_) return Fail(Error("builder: it is required to provide MQTT broker instance"));
  if (!resource_) {
    return Fail(Error("builder: it is required to provide service discovery resource instance"));
  }
  if (edge_ && !lifecycle_) {
    return Fail(
        Error("builder: it is required for an edge app to provide a lifecycle service instance"));
  }
  if (!edge_ && lifecycle_) {
    return Fail(
        Error("builder: it is not allowed for a core app to provide a lifecycle service instance"));
  }

  auto manager = task::NewManager(tasks_, env_);
  auto a = std::make_unique<app>(mqtt_, lifecycle_, std::move(manager), services_, resetters_,
                                 run_hooks_);

  std::vector<std::string> topics = topics_;
  std::vector<router::Routing> routings = routings_;
  topics.push_back(discovery::kDiscoveryTopic);
  routings.push_back(discovery::NewDiscoveryRouting(*resource_));
  // Without a resetter there is nothing to clear, so the factory reset topic is neither subscribed
  // nor routed.
  if (!resetters_.empty()) {
    topics.push_back(kFactoryResetTopic);
    // A plain pointer is enough: the app owns the router that holds this handler, and moving the
    // unique_ptr on return leaves the app at the same address.
    app* raw = a.get();
    auto reset = [raw](const message::Message&) -> router::ProcessResult {
      raw->ResetInBackground();
      // The empty optional means that no message is sent in answer; the reset itself goes on in
      // its own thread.
      return std::optional<message::VexaMessage>();
    };
    routings.push_back(router::NewRouting(
        router::NewMessageHandler(reset, {router::WithSilentErrors()}),
        {router::ForTopic(kFactoryResetTopic), router::ForType("evt.gateway.factory_reset")}));
  }
  auto r = router::NewRouter(mqtt_, "main_router", std::move(routings));
  r->WithOptions(router_options_);
  a->SetRouting(std::move(topics), std::move(r));
  return std::unique_ptr<App>(std::move(a));
}

Builder NewCoreAppBuilder() { return Builder(false); }
Builder NewEdgeAppBuilder() { return Builder(true); }

// Passing through a set also sorts: {"b", "a", "b"} becomes {"a", "b"}. Start and ShutDown
// therefore go through the topics in the same order, whatever order they were added in.
std::vector<std::string> Deduplicate(std::vector<std::string> topics) {
  std::set<std::string> seen(topics.begin(), topics.end());
  return {seen.begin(), seen.end()};
}

}  // namespace vizuzado::root
