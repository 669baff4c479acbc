// vz-bench-load: the load client of the command round trip. It sends
// "cmd.config.get_tunnel_url_prod" commands with a "resp_to" (QoS 1, TCP_NODELAY) to each
// target in turn and matches replies by "corid":
//   sequential: one request outstanding, targets alternating request by request, so that every
//     target sees the same machine load; each latency is kept;
//   pipelined: `window` requests outstanding for `seconds` per target, targets alternating
//     slice by slice for `rounds` rounds; replies per second.
// Prints one JSON object with the figures and writes each target's sequential latencies (in
// microseconds, one per line, in sending order) to OUT/<name>.latency_us.
//   vz-bench-load --target NAME=TOPIC [--target ...] [--host H] [--port P] [--warmup N]
//                 [--sequential N] [--window W] [--seconds S] [--rounds R] [--out DIR]
#include <getopt.h>
#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kReplyTopic[] = "pt:j1/mt:rsp/rt:app/rn:vz-bench-load/ad:1";
constexpr auto kReplyTimeout = std::chrono::seconds(5);

struct Target {
  std::string name;
  std::string topic;
  std::vector<double> latencies_us{};
  int lost = 0;
  long pipelined_replies = 0;
  double pipelined_seconds = 0;
  int pipelined_lost = 0;
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 1883;
  int warmup = 50;
  int sequential = 1000;
  int window = 10;
  double seconds = 3;
  int rounds = 3;
  std::string out = ".";
  std::vector<Target> targets;
};

// Requests in flight, by uid, and what their replies were.
class Ledger {
 public:
  void Sent(const std::string& uid) {
    std::lock_guard lock(mu_);
    pending_[uid] = Clock::now();
  }
  // Called on the network thread for every reply.
  void Replied(std::string_view corid) {
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    auto it = pending_.find(std::string(corid));
    if (it == pending_.end()) return;
    done_[it->first] = now - it->second;
    pending_.erase(it);
    ++replies_;
    changed_.notify_all();
  }
  // The round trip of `uid`, or none after the timeout (the request then counts as lost).
  std::optional<Clock::duration> Await(const std::string& uid) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, kReplyTimeout, [&] { return done_.contains(uid); })) {
      pending_.erase(uid);
      return std::nullopt;
    }
    auto took = done_[uid];
    done_.erase(uid);
    return took;
  }
  // Waits until fewer than `n` requests are in flight; false after the timeout.
  bool AwaitBelow(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kReplyTimeout, [&] { return pending_.size() < n; });
  }
  long Replies() {
    std::lock_guard lock(mu_);
    return replies_;
  }
  // Forgets everything in flight; returns how many there were.
  int Drop() {
    std::lock_guard lock(mu_);
    int n = static_cast<int>(pending_.size());
    pending_.clear();
    done_.clear();
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Clock::time_point> pending_;
  std::map<std::string, Clock::duration> done_;
  long replies_ = 0;
};

Ledger g_ledger;
std::mutex g_sub_mu;
std::condition_variable g_sub_cv;
bool g_subscribed = false;

void OnMessage(mosquitto*, void*, const mosquitto_message* msg) {
  std::string_view body(static_cast<const char*>(msg->payload), msg->payloadlen);
  constexpr std::string_view kKey = "\"corid\":\"";
  size_t at = body.find(kKey);
  if (at == std::string_view::npos) return;
  at += kKey.size();
  size_t end = body.find('"', at);
  if (end == std::string_view::npos) return;
  g_ledger.Replied(body.substr(at, end - at));
}

void OnSubscribe(mosquitto*, void*, int, int, const int*) {
  std::lock_guard lock(g_sub_mu);
  g_subscribed = true;
  g_sub_cv.notify_all();
}

class Sender {
 public:
  explicit Sender(mosquitto* client) : client_(client) {
    std::random_device rd;
    prefix_ = std::to_string(rd()) + "-";
  }
  std::string Send(const Target& target) {
    const std::string uid = prefix_ + std::to_string(++count_);
    const std::string body =
        R"({"type":"cmd.config.get_tunnel_url_prod","serv":"vizuzado","val_t":"null","val":null,)"
        R"("tags":null,"props":null,"ver":"1","corid":"","resp_to":")" +
        std::string(kReplyTopic) +
        R"(","src":"vz-bench-load","ctime":"2024-05-01T12:00:00Z","uid":")" + uid + "\"}";
    g_ledger.Sent(uid);
    mosquitto_publish(client_, nullptr, target.topic.c_str(), static_cast<int>(body.size()),
                      body.data(), 1, false);
    return uid;
  }

 private:
  mosquitto* client_;
  std::string prefix_;
  long count_ = 0;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

int Usage() {
  std::fprintf(
      stderr,
      "usage: vz-bench-load --target NAME=TOPIC [--target ...] [--host H] [--port P]\n"
      "  [--warmup N] [--sequential N] [--window W] [--seconds S] [--rounds R] [--out DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  static const option kOptions[] = {
      {"host", required_argument, nullptr, 'h'},       {"port", required_argument, nullptr, 'p'},
      {"target", required_argument, nullptr, 't'},     {"warmup", required_argument, nullptr, 'w'},
      {"sequential", required_argument, nullptr, 'n'}, {"window", required_argument, nullptr, 'W'},
      {"seconds", required_argument, nullptr, 's'},    {"rounds", required_argument, nullptr, 'r'},
      {"out", required_argument, nullptr, 'o'},        {nullptr, 0, nullptr, 0}};
  for (int opt; (opt = getopt_long(argc, argv, "", kOptions, nullptr)) != -1;) {
    switch (opt) {
      case 'h':
        o.host = optarg;
        break;
      case 'p':
        o.port = std::stoi(optarg);
        break;
      case 'w':
        o.warmup = std::stoi(optarg);
        break;
      case 'n':
        o.sequential = std::stoi(optarg);
        break;
      case 'W':
        o.window = std::max(1, std::stoi(optarg));
        break;
      case 's':
        o.seconds = std::stod(optarg);
        break;
      case 'r':
        o.rounds = std::stoi(optarg);
        break;
      case 'o':
        o.out = optarg;
        break;
      case 't': {
        std::string spec = optarg;
        size_t eq = spec.find('=');
        if (eq == std::string::npos) return Usage();
        o.targets.push_back(Target{.name = spec.substr(0, eq), .topic = spec.substr(eq + 1)});
        break;
      }
      default:
        return Usage();
    }
  }
  if (o.targets.empty()) return Usage();

  mosquitto_lib_init();
  mosquitto* client = mosquitto_new("vz-bench-load", true, nullptr);
  mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_message_callback_set(client, OnMessage);
  mosquitto_subscribe_callback_set(client, OnSubscribe);
  if (mosquitto_connect(client, o.host.c_str(), o.port, 30) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "vz-bench-load: cannot connect to %s:%d\n", o.host.c_str(), o.port);
    return 1;
  }
  mosquitto_loop_start(client);
  mosquitto_subscribe(client, nullptr, kReplyTopic, 1);
  {
    std::unique_lock lock(g_sub_mu);
    if (!g_sub_cv.wait_for(lock, std::chrono::seconds(20), [] { return g_subscribed; })) {
      std::fprintf(stderr, "vz-bench-load: subscription not acknowledged\n");
      return 1;
    }
  }
  Sender sender(client);

  // Warm-up (connections, caches, lazily made objects), not counted.
  for (int i = 0; i < o.warmup; ++i) {
    for (auto& t : o.targets) g_ledger.Await(sender.Send(t));
  }
  for (int i = 0; i < o.sequential; ++i) {
    for (auto& t : o.targets) {
      auto took = g_ledger.Await(sender.Send(t));
      if (took) {
        t.latencies_us.push_back(std::chrono::duration<double, std::micro>(*took).count());
      } else {
        ++t.lost;
      }
    }
  }
  const auto slice = std::chrono::duration<double>(o.seconds);
  for (int r = 0; r < o.rounds; ++r) {
    for (auto& t : o.targets) {
      const long before = g_ledger.Replies();
      const auto start = Clock::now();
      while (Clock::now() - start < slice) {
        if (!g_ledger.AwaitBelow(o.window)) break;
        sender.Send(t);
      }
      const auto took = std::chrono::duration<double>(Clock::now() - start).count();
      t.pipelined_replies += g_ledger.Replies() - before;
      t.pipelined_seconds += took;
      // What is still in flight belongs to this slice; wait for it before the next target.
      g_ledger.AwaitBelow(1);
      t.pipelined_lost += g_ledger.Drop();
    }
  }

  std::printf("{");
  for (size_t i = 0; i < o.targets.size(); ++i) {
    const auto& t = o.targets[i];
    std::ofstream out(o.out + "/" + t.name + ".latency_us");
    for (double v : t.latencies_us) out << v << "\n";
    std::printf(
        "%s\"%s\":{\"sequential\":%zu,\"lost\":%d,\"p50_us\":%.1f,\"p90_us\":%.1f,"
        "\"p99_us\":%.1f,\"pipelined_replies\":%ld,\"pipelined_seconds\":%.3f,"
        "\"pipelined_lost\":%d,\"replies_per_s\":%.1f}",
        i ? "," : "", t.name.c_str(), t.latencies_us.size(), t.lost,
        Percentile(t.latencies_us, 0.5), Percentile(t.latencies_us, 0.9),
        Percentile(t.latencies_us, 0.99), t.pipelined_replies, t.pipelined_seconds,
        t.pipelined_lost, t.pipelined_seconds > 0 ? t.pipelined_replies / t.pipelined_seconds : 0);
  }
  std::printf("}\n");
  mosquitto_disconnect(client);
  mosquitto_loop_stop(client, false);
  mosquitto_destroy(client);
  mosquitto_lib_cleanup();
  return 0;
}
