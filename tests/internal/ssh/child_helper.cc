// A stand-in child for the process tests, chosen by its first argument:
//   (anything else) prints every argument as <arg> on a line of its own (a stand-in ssh client)
//                   and exits, or, when started under a name ending in "-stays", sleeps on
//                   until killed (a stand-in tunnel that stays up)
//   fds             prints the open descriptors above 2, one per line
//   stdin           prints how many bytes standard input held
//   signals         prints the blocked and the ignored signals ("blocked: 13\nignored: 1 15\n")
//   flood N         writes one line of N 'x' to standard output and standard error, then a short
//                   line to each, then exits 0
//   lines           writes "out-1\r\n", "err-1\n", "out-2" (no line feed) and exits
//   exit N          exits with status N
//   sleep           sleeps until killed
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "fds") {
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return 101;
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      if (fd > 2 && fd != own) std::printf("%d\n", fd);
    }
    closedir(d);
    return 0;
  }
  if (mode == "stdin") {
    char buf[256];
    long total = 0;
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0) total += n;
    std::printf("%ld\n", total);
    return n < 0 ? 102 : 0;
  }
  if (mode == "signals") {
    sigset_t blocked;
    sigprocmask(SIG_SETMASK, nullptr, &blocked);
    std::string out_blocked = "blocked:", out_ignored = "ignored:";
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction act = {};
      if (sigismember(&blocked, sig) == 1) out_blocked += " " + std::to_string(sig);
      if (sigaction(sig, nullptr, &act) == 0 && act.sa_handler == SIG_IGN) {
        out_ignored += " " + std::to_string(sig);
      }
    }
    std::printf("%s\n%s\n", out_blocked.c_str(), out_ignored.c_str());
    return 0;
  }
  if (mode == "flood" && argc == 3) {
    std::string line(std::strtoul(argv[2], nullptr, 10), 'x');
    line += '\n';
    for (int fd : {1, 2}) {
      if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 103;
    }
    std::printf("after the flood\n");
    std::fprintf(stderr, "after the flood on stderr\n");
    return 0;
  }
  if (mode == "lines") {
    std::fputs("out-1\r\n", stdout);
    std::fflush(stdout);
    std::fputs("err-1\n", stderr);
    std::fputs("out-2", stdout);
    return 0;
  }
  if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
  if (mode == "sleep") {
    while (true) pause();
  }
  // A tunnel client that fails: more lines on standard error than a tail keeps, then 255.
  if (std::string(argv[0]).ends_with("-fails")) {
    for (int i = 1; i <= 7; ++i) std::fprintf(stderr, "failure line %d\n", i);
    return 255;
  }
  for (int i = 1; i < argc; ++i) std::printf("<%s>\n", argv[i]);
  if (std::string(argv[0]).ends_with("-stays")) {
    std::fflush(stdout);
    while (true) pause();
  }
  return 0;
}
