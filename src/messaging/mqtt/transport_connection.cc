#include "base/text/printable.h"
#include "messaging/mqtt/lookup.h"
#include "messaging/mqtt/transport_impl.h"

namespace vizuzado::mqtt::transport_internal {

env::Duration NextReconnectPause(env::Duration pause, env::Duration down) {
  const env::Duration ceiling =
      down <= kReconnectEarlySpan ? kReconnectPauseEarly : kReconnectPauseMax;
  return std::min(pause * 2, ceiling);
}

Status mqttTransport::Start() {
  log::Info("<MqttAd> Connecting to MQTT broker " + server_uri_);
  if (client_error_) return Fail(*client_error_);
  std::stop_token stop;
  {
    std::lock_guard lock(state_mu_);
    if (state_ == State::kConnected || state_ == State::kReconnecting) return {};
    if (state_ != State::kStopped) {
      return Fail(Errorf("cannot start the MQTT transport while it is {}", StateName(state_)));
    }
    run_stop_ = std::stop_source();
    stop = run_stop_.get_token();
    Transition(State::kConnecting);
  }
  Result<Endpoint> ep = ParseServerUri(server_uri_);
  if (!ep) return GiveUp(Fail(ep.error()));
  if (ep->tls) {
    int rc = mosquitto_tls_set(client_, nullptr, kSystemCaPath, nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return GiveUp(Fail(ClientError(rc, errno)));
  }

  for (int n = 1; n < kStartFailRetryCount; ++n) {
    Status attempt = ConnectOnce(*ep, stop);
    if (attempt) return Run();
    if (n == kStartFailRetryCount - 1 || Is(attempt.error(), kErrStopped)) return GiveUp(attempt);
    log::Info(fmt::format("<MqttAd> Connection failed , retrying after {} sec.... ", n * n),
              {{"error", attempt.error()}});
    if (!options_.env->WaitFor(stop, std::chrono::seconds(n * n))) return GiveUp(Fail(kErrStopped));
  }
  return GiveUp(Fail(Error("no connection attempt made")));  // not reached
}

Status mqttTransport::GiveUp(Status outcome) {
  std::lock_guard lock(state_mu_);
  Transition(State::kStopped);
  return outcome;
}

// One attempt: name lookup, TCP connection, CONNECT and CONNACK, driven on this thread so that
// the client never retries on its own, all within the connect time-out; then the client's
// network thread takes over. libmosquitto's own connect would block in the lookup and in the
// TCP connection for minutes each on an address that drops packets, so the name is looked up
// here and the client connects without blocking to a numeric address.
Status mqttTransport::ConnectOnce(const Endpoint& ep, std::stop_token stop) {
  const env::SteadyTime deadline =
      env::SaturatingAdd(options_.env->SteadyNow(), options_.connect_timeout);
  Result<std::vector<std::string>> addresses = LookUp(*options_.env, ep.host, deadline);
  if (!addresses) {
    if (Is(addresses.error(), kErrLookupTimedOut)) {
      return Fail(Wrap(kErrConnectTimedOut, "cannot look up {}", text::Quote(ep.host)));
    }
    return Fail(addresses.error());
  }
  bool answered = false;
  // Over TLS the broker's certificate is checked against the name the client is given, so the
  // client gets the name and looks it up once more (just answered, so normally at once).
  if (ep.tls) return Handshake(ep.host, ep.port, deadline, stop, answered);
  // Each address in turn, as a blocking connect would, until one answers.
  Status last;
  for (const std::string& address : *addresses) {
    last = Handshake(address, ep.port, deadline, stop, answered);
    if (last || answered || Is(last.error(), kErrConnectTimedOut) ||
        Is(last.error(), kErrStopped)) {
      return last;
    }
  }
  return last;
}

Status mqttTransport::Handshake(const std::string& host, int port, env::SteadyTime deadline,
                                std::stop_token stop, bool& answered) {
  answered = false;
  bool fell_back = false;
  while (true) {
    {
      std::lock_guard lock(state_mu_);
      connack_.reset();
    }
    int rc = mosquitto_connect_async(client_, host.c_str(), port, kKeepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) return Fail(ClientError(rc, errno));

    std::optional<int> connack;
    while (!connack) {
      rc = mosquitto_loop(client_, 100, 1);
      const int saved_errno = errno;
      {
        std::lock_guard lock(state_mu_);
        connack = connack_;
      }
      if (connack) break;
      if (rc != MOSQ_ERR_SUCCESS) return Fail(ClientError(rc, saved_errno));
      if (stop.stop_requested()) {
        mosquitto_disconnect(client_);
        return Fail(kErrStopped);
      }
      if (options_.env->SteadyNow() >= deadline) {
        mosquitto_disconnect(client_);
        return Fail(Wrap(kErrConnectTimedOut, "no answer from the MQTT broker at {}", host));
      }
    }
    answered = true;
    if (*connack == 0) return {};
    mosquitto_disconnect(client_);
    if (*connack == kConnackBadProtocol && !fell_back) {
      // A broker that only speaks MQTT 3.1.
      fell_back = true;
      mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V31);
      continue;
    }
    return Fail(Error(mosquitto_connack_string(*connack)));
  }
}

Status mqttTransport::Run() {
  bool stopped = false;
  std::optional<Error> no_thread;
  {
    std::lock_guard lock(state_mu_);
    stopped = run_stop_.stop_requested();
    if (!stopped) {
      // From here on the other threads only queue their packets; the network thread writes them.
      mosquitto_threaded_set(client_, true);
      try {
        network_ = std::jthread([this](std::stop_token stop) { NetworkLoop(stop); });
      } catch (const std::system_error& e) {
        no_thread = Errorf("cannot start the MQTT network thread: {}", e.what());
        mosquitto_threaded_set(client_, false);
      }
      // The network thread's callbacks wait for the lock, and find the connection made; the
      // re-subscriber wakes and restores the subscriptions.
      if (!no_thread) Transition(State::kConnected);
    }
  }
  if (stopped || no_thread) {  // Stop came as the connection was made, or no thread
    mosquitto_disconnect(client_);
    return GiveUp(Fail(no_thread ? *no_thread : kErrStopped));
  }
  // Logged here rather than by OnConnect, so that it is written when Start returns.
  log::Info(kConnectedText);
  return {};
}

void mqttTransport::Stop() {
  if (client_ == nullptr) return;
  {
    std::unique_lock lock(state_mu_);
    switch (state_) {
      case State::kStopped:
        return;
      case State::kConnecting:
        // Start's pause or handshake ends at once; wait for Start to give up.
        run_stop_.request_stop();
        state_cv_.wait(lock, [&] { return state_ != State::kConnecting; });
        return;
      case State::kStopping:
        state_cv_.wait(lock, [&] { return state_ == State::kStopped; });
        return;
      case State::kConnected:
      case State::kReconnecting:
        break;
    }
    Transition(State::kStopping);
    state_cv_.wait_for(lock, kStopGrace,
                       [&] { return pending_publications_ == 0 && !dispatching_; });
    run_stop_.request_stop();
  }
  network_.request_stop();
  {
    // After the stop request, so that the network thread makes no connection after this.
    std::lock_guard lock(connect_mu_);
    mosquitto_disconnect(client_);
  }
  network_.join();
  mosquitto_threaded_set(client_, false);
  std::lock_guard lock(state_mu_);
  Transition(State::kStopped);
}

void mqttTransport::NetworkLoop(std::stop_token stop) {
  bool down = false;  // between connections
  uint64_t down_at_connection = 0;
  env::SteadyTime down_since;
  env::Duration pause{};
  std::optional<std::chrono::steady_clock::time_point> flush_until;  // see kStopGrace
  while (true) {
    const int rc = mosquitto_loop(client_, kLoopTimeoutMs, 1);
    if (stop.stop_requested()) {
      // Stop has queued a DISCONNECT: written, the connection closes and the loop fails. A
      // socket that takes nothing more is left to the next connection or to the client's end.
      if (rc != MOSQ_ERR_SUCCESS) return;
      const auto now = std::chrono::steady_clock::now();
      if (!flush_until) flush_until = now + kStopGrace;
      if (now >= *flush_until) return;
      continue;
    }
    if (rc == MOSQ_ERR_SUCCESS) continue;
    // The connection went, or the attempt to make one failed (refused, or no CONNACK before
    // the keep-alive ran out).
    {
      std::lock_guard lock(state_mu_);
      // A loss the client reported through no callback ends the connection all the same.
      if (state_ == State::kConnected) Transition(State::kReconnecting);
      if (state_ != State::kReconnecting) return;  // Stop has begun
      if (!down || connections_ != down_at_connection) {
        down = true;
        down_at_connection = connections_;
        down_since = options_.env->SteadyNow();
        pause = kReconnectPauseFirst;
      }
    }
    if (!options_.env->WaitFor(stop, pause) && stop.stop_requested()) return;
    pause = NextReconnectPause(pause, options_.env->SteadyNow() - down_since);
    std::lock_guard lock(connect_mu_);
    if (stop.stop_requested()) return;
    // Without blocking, as Start connects: the outcome comes through mosquitto_loop, and one
    // refused at once shows there as no connection.
    (void)mosquitto_reconnect_async(client_);
  }
}

// The client's callbacks, on the network thread or on the Start thread while it connects.

void mqttTransport::OnConnectCb(mosquitto*, void* obj, int rc) {
  mqttTransport* self = Self(obj);
  {
    std::lock_guard lock(self->state_mu_);
    if (self->state_ == State::kConnecting) {  // Start's handshake decides
      self->connack_ = rc;
      self->state_cv_.notify_all();
      return;
    }
    // A refused reconnection: the client tries again later. In kStopping the connection is
    // about to go anyway.
    if (rc != 0 || self->state_ != State::kReconnecting) return;
    self->Transition(State::kConnected);
  }
  log::Info(kConnectedText);
}

void mqttTransport::OnDisconnectCb(mosquitto*, void* obj, int rc) {
  mqttTransport* self = Self(obj);
  bool was_connected = false;
  {
    std::lock_guard lock(self->state_mu_);
    // In kConnecting it is Start's handshake that failed; in kStopping it is Stop's disconnect.
    was_connected = self->state_ == State::kConnected;
    if (was_connected) self->Transition(State::kReconnecting);
  }
  // rc 0 is our own disconnect.
  if (was_connected && rc != 0) {
    log::Error(std::string("<MqttAd> Connection lost with MQTT broker . Error : ") +
               mosquitto_strerror(rc));
  }
}

}  // namespace vizuzado::mqtt::transport_internal
