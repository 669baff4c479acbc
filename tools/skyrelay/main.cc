// standin-skyrelay: the stand-in skyrelay as a program, for demos and for tests that run the
// real vizuzado binary. Prints one JSON line per event on standard output.
#include <getopt.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "skyrelay/standin_skyrelay.h"

namespace {

constexpr const char* kUsage = R"(Usage: standin-skyrelay [options]

A stand-in for the hub's skyrelay service: it subscribes to
pt:j1/mt:cmd/rt:app/rn:skyrelay/ad:1 and answers each "cmd.skyrelay.get_auth_token"
on the request's "resp_to" topic with "evt.skyrelay.auth_token_report", "corid"
the request's "uid", "val_t" "string" and the token as "val".
The first line on standard output is {"event":"ready"}, once subscribed; then one
line per message seen on the topic:
  {"event":"request","type":...,"uid":...,"src":...,"resp_to":...,"outcome":...}
with "outcome" "answered", "ignored", "not a token request", "no resp_to",
"undecodable" or the publishing error. The token itself is never printed.

Options:
  --broker URI        the broker (default tcp://127.0.0.1:1883)
  --token TEXT        the token to hand out (default standin-token)
  --token-file FILE   read the token from FILE (one trailing line feed is ignored)
  --mode MODE         token       answer with the token (default)
                      silent      never answer
                      wrong-type  answer with type "evt.skyrelay.wrong_report"
                      non-text    answer with "val_t" "int" and the value 42
                      empty       answer with an empty token
  --ignore-first N    leave the first N token requests unanswered
  --help              print this text

Stops on SIGINT or SIGTERM.
)";

// Returns the exit status for a bad command line. The text goes to standard error, so standard
// output carries only event lines.
int Usage(const std::string& problem) {
  std::cerr << "standin-skyrelay: " << problem << "\n(see --help)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vizuzado::standin;
  SkyrelayOptions options;
  // Applied after the loop, so "--mode empty" clears the token whether --token comes before or
  // after it. The last --mode decides.
  bool empty_token = false;

  static const option kOptions[] = {
      {"broker", required_argument, nullptr, 'b'},
      {"token", required_argument, nullptr, 't'},
      {"token-file", required_argument, nullptr, 'f'},
      {"mode", required_argument, nullptr, 'm'},
      {"ignore-first", required_argument, nullptr, 'i'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  // The empty short-option string admits long options only. An unknown option or a missing
  // argument comes back as '?' and lands in the default case.
  for (int opt; (opt = getopt_long(argc, argv, "", kOptions, nullptr)) != -1;) {
    switch (opt) {
      case 'b':
        options.broker = optarg;
        break;
      case 't':
        options.token = optarg;
        break;
      case 'f': {
        std::ifstream in(optarg, std::ios::binary);
        if (!in) return Usage("cannot read " + std::string(optarg));
        std::ostringstream text;
        text << in.rdbuf();
        options.token = text.str();
        // Removes one line feed at most: "abc\n\n" leaves "abc\n".
        if (options.token.ends_with('\n')) options.token.pop_back();
        break;
      }
      case 'm': {
        auto mode = ParseReplyMode(optarg);
        if (!mode) return Usage(mode.error().message());
        options.mode = *mode;
        // ParseReplyMode returns kToken for both "token" and "empty", so the difference has to be
        // remembered here.
        empty_token = std::string_view(optarg) == "empty";
        break;
      }
      case 'i': {
        char* end = nullptr;
        long n = std::strtol(optarg, &end, 10);
        // strtol stops at the first character it cannot use, so "5x" is refused through `end`.
        // Empty text needs its own test because `end` then points at the terminator. An overflow
        // yields LONG_MAX or LONG_MIN and fails the range test, which also keeps the cast to int
        // lossless.
        if (*optarg == '\0' || *end != '\0' || n < 0 || n > 1000000) {
          return Usage("--ignore-first takes a number of requests");
        }
        options.ignore_first = static_cast<int>(n);
        break;
      }
      case 'h':
        std::cout << kUsage;
        return 0;
      default:
        return Usage("unknown option");
    }
  }
  // getopt_long moves plain arguments behind the options, so anything left at optind is one of
  // them.
  if (optind != argc) return Usage("unexpected argument " + std::string(argv[optind]));
  if (empty_token) options.token.clear();

  // Signals are taken by sigwait below; block them before the MQTT client starts its threads.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // New threads inherit this mask. If one had SIGINT unblocked, the signal could be delivered
  // there and end the process before Stop runs.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A write to a closed socket or pipe then fails with an error instead of killing the process.
  signal(SIGPIPE, SIG_IGN);

  auto skyrelay = Skyrelay::Start(std::move(options), [](const SeenRequest& request) {
    std::cout << ToJsonLine(request) << std::endl;
  });
  if (!skyrelay) {
    std::cerr << "standin-skyrelay: " << skyrelay.error().message() << "\n";
    return 1;
  }
  std::cout << R"({"event":"ready"})" << std::endl;

  int received = 0;
  // Blocks until one of the two signals is pending and consumes it. Stop then joins the serving
  // thread, so no request line can follow "stopped".
  sigwait(&signals, &received);
  (*skyrelay)->Stop();
  std::cout << R"({"event":"stopped"})" << std::endl;
  return 0;
}
