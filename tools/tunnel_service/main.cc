// standin-tunnel-service: the stand-in cloud tunnel service as a program, for demos and for tests
// that run the real vizuzado binary. Prints one JSON line per event on standard output.
#include <getopt.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tunnel_service/standin_tunnel.h"

namespace {

constexpr const char* kUsage = R"(Usage: standin-tunnel-service [options]

A stand-in for the cloud SSHTunnelService: a gRPC server over TLS that hands out
configured sessions as pending and prints every call it receives as one JSON line
on standard output. The first line is {"event":"listening","port":N}.

Options:
  --listen HOST:PORT    address to listen on (default 127.0.0.1:0, a free port)
  --cert FILE           server certificate chain, PEM (required)
  --key FILE            server private key, PEM (required)
  --token-file FILE     file holding the bearer token callers must send (required;
                        one trailing line feed is ignored; an empty file expects "Bearer ")
  --sessions FILE       JSON array of pending sessions to hand out:
                          [{"session": {"sessionId": "s1", "host": "jump.example",
                                        "port": 4022, "maxDuration": 60,
                                        "userPublicKey": "ssh-ed25519 AAAA...",
                                        "hostKey": "jump.example ssh-ed25519 AAAA..."},
                            "polls": 1}]
                        "polls": on how many polls the session is handed out
                        (default 1; 0 = on every poll)
  --fail-update ID      answer UpdateSessionStatus for session ID with UNAVAILABLE
                        (may be repeated)
  --get-delay MS        wait MS milliseconds before answering GetPendingSessions
  --help                print this text

Each call line holds "method", "peer" (the caller's address), "x-qv-app-id"
(every value received), "authorizations" (how many authorization entries),
"bearer_matched", "code" (the status answered) and, for GetPendingSessions,
"hub_id", "hub_public_key" and "sessions" (how many were handed out); for
UpdateSessionStatus, "session_id" and "session_state". The token itself is never
printed.
Stops on SIGINT or SIGTERM.
)";

// Returns false, leaving `*out` alone, when the file cannot be opened. An empty file counts as
// read and gives an empty string, which an empty token file relies on. Binary mode keeps the bytes
// as they are.
bool ReadWholeFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  *out = buffer.str();
  return true;
}

// Returns the exit status for a bad command line or an unusable input file; the text stays off
// standard output, which carries the event lines.
int Usage(const std::string& problem) {
  std::cerr << "standin-tunnel-service: " << problem << "\n(see --help)\n";
  return 2;
}

}  // namespace

// Parses the options, reads all the input files, blocks the signals, starts the server and waits
// for a signal. Exits with 0 after a signal or --help, 1 when the server cannot start and 2 for
// bad options or files.
int main(int argc, char** argv) {
  using vizuzado::standin::TunnelServiceOptions;
  std::string listen = "127.0.0.1:0";
  std::string cert_file, key_file, token_file, sessions_file;
  TunnelServiceOptions options;

  static const option kOptions[] = {
      {"listen", required_argument, nullptr, 'l'},
      {"cert", required_argument, nullptr, 'c'},
      {"key", required_argument, nullptr, 'k'},
      {"token-file", required_argument, nullptr, 't'},
      {"sessions", required_argument, nullptr, 's'},
      {"fail-update", required_argument, nullptr, 'f'},
      {"get-delay", required_argument, nullptr, 'd'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  // Only long options exist, as the short-option string is empty. getopt_long returns '?' for an
  // unknown option or a missing argument, which the default case turns into the usage error.
  for (int opt; (opt = getopt_long(argc, argv, "", kOptions, nullptr)) != -1;) {
    switch (opt) {
      case 'l':
        listen = optarg;
        break;
      case 'c':
        cert_file = optarg;
        break;
      case 'k':
        key_file = optarg;
        break;
      case 't':
        token_file = optarg;
        break;
      case 's':
        sessions_file = optarg;
        break;
      case 'f':
        // Adds to the IDs given so far, whereas the options that take a single value keep the last
        // one given.
        options.fail_updates.insert(optarg);
        break;
      case 'd':
        // std::stoi throws when the text does not start with a number, as with "abc", and when the
        // value does not fit an int. Both exceptions derive from std::exception.
        try {
          options.get_delay = std::chrono::milliseconds(std::stoi(optarg));
        } catch (const std::exception&) {
          return Usage("--get-delay takes a number of milliseconds");
        }
        break;
      case 'h':
        std::cout << kUsage;
        return 0;
      default:
        return Usage("unknown option");
    }
  }
  if (optind != argc) return Usage("unexpected argument " + std::string(argv[optind]));
  // Checked after the loop because options may come in any order. An option given with an empty
  // value counts as missing.
  if (cert_file.empty() || key_file.empty()) return Usage("--cert and --key are required");
  if (token_file.empty()) return Usage("--token-file is required");

  std::string cert_pem, key_pem;
  // The files are read before anything starts, so an unreadable one is reported as a usage error
  // and no port is opened.
  if (!ReadWholeFile(cert_file, &cert_pem)) return Usage("cannot read " + cert_file);
  if (!ReadWholeFile(key_file, &key_pem)) return Usage("cannot read " + key_file);
  if (!ReadWholeFile(token_file, &options.token)) return Usage("cannot read " + token_file);
  // Removes one line feed at most, so "abc\n\n" leaves "abc\n". ends_with is false for an empty
  // token, which keeps pop_back away from an empty string.
  if (options.token.ends_with('\n')) options.token.pop_back();
  // Sessions are optional: without the option, `pending` keeps its default. A file that does not
  // parse stops the program with the parser's message.
  if (!sessions_file.empty()) {
    std::string json;
    if (!ReadWholeFile(sessions_file, &json)) return Usage("cannot read " + sessions_file);
    auto entries = vizuzado::standin::ParsePendingEntries(json);
    if (!entries) return Usage(entries.error().message());
    options.pending = std::move(*entries);
  }

  // Signals are taken by sigwait below; block them before gRPC starts its threads.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Threads started later inherit this mask. A thread with SIGINT or SIGTERM unblocked could
  // receive the signal in place of sigwait, and the default action would end the process without
  // Stop.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a connection or pipe the other side has closed then returns an error instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);

  // Declared before `server`, which is given a pointer to it: locals are destroyed in reverse
  // order, so the service outlives the server. `options` is moved from here and must not be read
  // afterwards. std::endl flushes each record, so a program reading through a pipe sees it without
  // delay.
  vizuzado::standin::TunnelService service(std::move(options), [](const auto& record) {
    std::cout << vizuzado::standin::ToJsonLine(record) << std::endl;
  });
  auto server = vizuzado::standin::Server::Start(listen, cert_pem, key_pem, &service);
  // A failed start gives status 1, which a caller can tell from the 2 of a bad command line.
  if (!server) {
    std::cerr << server.error().message() << "\n";
    return 1;
  }
  std::cout << R"({"event":"listening","port":)" << (*server)->port() << "}" << std::endl;

  int received = 0;
  // Holds the main thread until SIGINT or SIGTERM is pending and takes it off the queue, so the
  // shutdown below runs as ordinary code and not in a signal handler.
  sigwait(&signals, &received);
  (*server)->Stop();
  std::cout << R"({"event":"stopped"})" << std::endl;
  return 0;
}
