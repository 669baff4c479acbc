// vz-bench-idle: the bare process the service's idle footprint is compared with. It holds what
// the idle service holds at the least: one MQTT connection (libmosquitto, its own network
// thread) with one subscription, and one grpc++ TLS channel to the tunnel service after one
// GetPendingSessions call with the service's call metadata. Then it sleeps until SIGINT or
// SIGTERM.
//   vz-bench-idle [--host H] [--port P] [--topic T] --cloud HOST:PORT [--token TOKEN]
#include <getopt.h>
#include <grpcpp/grpcpp.h>
#include <mosquitto.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "schema/services/ssh_tunnel.grpc.pb.h"

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", topic = "pt:j1/+/rt:app/rn:bench-idle/ad:1", cloud, token;
  int port = 1883;
  static const option kOptions[] = {
      {"host", required_argument, nullptr, 'h'},  {"port", required_argument, nullptr, 'p'},
      {"topic", required_argument, nullptr, 't'}, {"cloud", required_argument, nullptr, 'c'},
      {"token", required_argument, nullptr, 'k'}, {nullptr, 0, nullptr, 0}};
  for (int opt; (opt = getopt_long(argc, argv, "", kOptions, nullptr)) != -1;) {
    switch (opt) {
      case 'h':
        host = optarg;
        break;
      case 'p':
        port = std::stoi(optarg);
        break;
      case 't':
        topic = optarg;
        break;
      case 'c':
        cloud = optarg;
        break;
      case 'k':
        token = optarg;
        break;
      default:
        std::fprintf(stderr, "usage: vz-bench-idle --cloud HOST:PORT [options]\n");
        return 2;
    }
  }
  if (cloud.empty()) {
    std::fprintf(stderr, "vz-bench-idle: --cloud is required\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before any thread starts, so every thread inherits the mask and sigwait gets them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  mosquitto_lib_init();
  mosquitto* client = mosquitto_new("vz-bench-idle", true, nullptr);
  mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
  if (mosquitto_connect(client, host.c_str(), port, 30) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(client) != MOSQ_ERR_SUCCESS ||
      mosquitto_subscribe(client, nullptr, topic.c_str(), 1) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "vz-bench-idle: MQTT connection failed\n");
    return 1;
  }

  auto channel = grpc::CreateChannel(cloud, grpc::SslCredentials(grpc::SslCredentialsOptions{}));
  auto stub = sshtunnel::SSHTunnelService::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(12));
  ctx.AddMetadata("x-qv-app-id", "core-qvtunnel");
  ctx.AddMetadata("authorization", "Bearer " + token);
  sshtunnel::GetPendingSessionsRequest req;
  req.set_hub_id("bench-idle");
  sshtunnel::GetPendingSessionsResponse resp;
  grpc::Status status = stub->GetPendingSessions(&ctx, req, &resp);
  std::printf("vz-bench-idle: ready (call: %s)\n",
              status.ok() ? "OK" : status.error_message().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  mosquitto_disconnect(client);
  mosquitto_loop_stop(client, false);
  mosquitto_destroy(client);
  mosquitto_lib_cleanup();
  return 0;
}
