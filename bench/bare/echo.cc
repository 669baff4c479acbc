// vz-bench-echo: the bare echo responder the service's command round trip is compared with. It
// uses the service's own building blocks and nothing more: libmosquitto (TCP_NODELAY, QoS 1, one
// network thread), simdjson to read the request and nlohmann-json to write a reply of the
// service's shape (fresh uid, creation time, "corid" the request's uid) on the request's
// "resp_to". Runs until SIGINT or SIGTERM.
//   vz-bench-echo [--host H] [--port P] [--topic T]
#include <getopt.h>
#include <mosquitto.h>
#include <signal.h>
#include <simdjson.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace {

struct Options {
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string topic = "pt:j1/mt:cmd/rt:app/rn:bench-echo/ad:1";
};

std::string NewUid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

std::string Now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&secs, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
  return text;
}

// One parser per process: the network thread is the only caller.
simdjson::ondemand::parser& Parser() {
  static simdjson::ondemand::parser parser;
  return parser;
}

void OnMessage(mosquitto* client, void*, const mosquitto_message* msg) {
  simdjson::padded_string padded(static_cast<const char*>(msg->payload), msg->payloadlen);
  simdjson::ondemand::document doc;
  if (Parser().iterate(padded).get(doc) != simdjson::SUCCESS) return;
  std::string_view type, uid, resp_to, serv;
  simdjson::ondemand::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) return;
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return;
    std::string_view* into = key == "type"      ? &type
                             : key == "uid"     ? &uid
                             : key == "resp_to" ? &resp_to
                             : key == "serv"    ? &serv
                                                : nullptr;
    if (into != nullptr && field.value().get_string().get(*into) != simdjson::SUCCESS) return;
  }
  if (resp_to.empty()) return;
  nlohmann::ordered_json reply = {{"type", "evt.bench.echo_report"},
                                  {"serv", std::string(serv)},
                                  {"val_t", "string"},
                                  {"val", std::string(type)},
                                  {"tags", nullptr},
                                  {"props", nullptr},
                                  {"ver", "1"},
                                  {"corid", std::string(uid)},
                                  {"src", "bench-echo"},
                                  {"ctime", Now()},
                                  {"uid", NewUid()}};
  const std::string topic(resp_to);
  const std::string body = reply.dump();
  mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(body.size()), body.data(), 1,
                    false);
}

void OnConnect(mosquitto* client, void* data, int rc) {
  if (rc != 0) return;
  const auto* options = static_cast<const Options*>(data);
  mosquitto_subscribe(client, nullptr, options->topic.c_str(), 1);
}

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  Options options;
  static const option kOptions[] = {{"host", required_argument, nullptr, 'h'},
                                    {"port", required_argument, nullptr, 'p'},
                                    {"topic", required_argument, nullptr, 't'},
                                    {nullptr, 0, nullptr, 0}};
  for (int opt; (opt = getopt_long(argc, argv, "", kOptions, nullptr)) != -1;) {
    switch (opt) {
      case 'h':
        options.host = optarg;
        break;
      case 'p':
        options.port = std::stoi(optarg);
        break;
      case 't':
        options.topic = optarg;
        break;
      default:
        std::fprintf(stderr, "usage: vz-bench-echo [--host H] [--port P] [--topic T]\n");
        return 2;
    }
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  mosquitto_lib_init();
  mosquitto* client = mosquitto_new("vz-bench-echo", true, &options);
  if (client == nullptr) return 1;
  mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set(client, OnConnect);
  mosquitto_message_callback_set(client, OnMessage);
  if (mosquitto_connect(client, options.host.c_str(), options.port, 30) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "vz-bench-echo: cannot connect to %s:%d\n", options.host.c_str(),
                 options.port);
    return 1;
  }
  std::printf("vz-bench-echo: serving %s\n", options.topic.c_str());
  std::fflush(stdout);
  // The main thread is the network thread: it sleeps in poll() until a packet or a keep-alive.
  while (!g_stop) {
    int rc = mosquitto_loop(client, 1000, 1);
    if (rc != MOSQ_ERR_SUCCESS && !g_stop) {
      sleep(1);
      mosquitto_reconnect(client);
    }
  }
  mosquitto_disconnect(client);
  mosquitto_destroy(client);
  mosquitto_lib_cleanup();
  return 0;
}
