// vz-notify-socket PATH: plays the service manager's notification socket for scripts (the
// package smoke run). Prints every assignment it receives as "<sender pid> <NAME=value>", one a
// line, until it is signalled.
#include <cstdio>
#include <sstream>
#include <string>

#include "support/common/notify_socket.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: vz-notify-socket PATH\n", stderr);
    return 2;
  }
  auto socket = vizuzado::testing::NotifySocket::Open(argv[1]);
  if (!socket) {
    std::fprintf(stderr, "vz-notify-socket: %s\n", socket.error().message().c_str());
    return 1;
  }
  while (true) {
    auto got = (*socket)->Receive(std::chrono::hours(1));
    if (!got) continue;
    std::istringstream lines(got->text);
    for (std::string line; std::getline(lines, line);) {
      std::printf("%d %s\n", static_cast<int>(got->pid), line.c_str());
    }
    std::fflush(stdout);
  }
}
