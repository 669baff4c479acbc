// vz-fd-probe: bound over a program inside the sandbox, it appends one line to
// /run/vz-fd-probe/log naming the program, its pid, its parent's pid and every descriptor it
// was started with, then runs the real program, kept as /run/vz-fd-probe/real/<name>, with the
// same arguments and environment. Lets a test see what a launched child inherited.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 1) return 127;
  const char* slash = strrchr(argv[0], '/');
  const char* name = slash != nullptr ? slash + 1 : argv[0];

  char line[4096];
  int used = snprintf(line, sizeof line, "%s pid=%d ppid=%d fds:", name, static_cast<int>(getpid()),
                      static_cast<int>(getppid()));
  DIR* dir = opendir("/proc/self/fd");
  if (dir != nullptr) {
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const int fd = atoi(entry->d_name);
      if (fd == own) continue;
      char target[PATH_MAX] = "";
      char link[64];
      snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
      ssize_t n = readlink(link, target, sizeof target - 1);
      if (n > 0) target[n] = '\0';
      if (used < static_cast<int>(sizeof line)) {
        used += snprintf(line + used, sizeof line - used, " %d=%s", fd, target);
      }
    }
    closedir(dir);
  }
  if (used >= static_cast<int>(sizeof line) - 1) used = sizeof line - 2;
  line[used++] = '\n';
  const int log = open("/run/vz-fd-probe/log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log >= 0) {
    ssize_t ignored = write(log, line, used);
    static_cast<void>(ignored);
    close(log);
  }

  char real[PATH_MAX];
  snprintf(real, sizeof real, "/run/vz-fd-probe/real/%s", name);
  execve(real, argv, environ);
  perror(real);
  return 127;
}
