// A private sandbox in which end-to-end tests and the demo run the real service with its product
// paths and ports: fresh pid, mount and network namespaces; loopback up; a private tmpfs on /run
// (with /run/sshd); temporary directories bound over /etc/kelvane, /var/lib/kelvane and /var/log
// (empty, for the service's audit log); /usr/libexec/vizuzado holding the build's login wrapper
// (vizuzado-shell), which the shipped private-daemon configuration runs; copies of
// /etc/passwd, /etc/shadow and /etc/group that add the jump-host user "ssh-tunnel" and give root
// a throwaway home. Every process of the sandbox dies with it and its scratch files live on the
// private tmpfs, so nothing is left on the machine but the three empty mount points
// /etc/kelvane, /var/lib/kelvane and /usr/libexec/vizuzado.
//
// A test binary gets it by linking vz_test_support_sandbox_main (whose main calls Enter and
// skips every test, with the reason, where no sandbox can be made) next to
// vz_test_support_sandbox; each ctest test then runs in a sandbox of its own. A shell gets it
// from scripts/sandbox (the vz-sandbox program).
//
// Enter() must run first thing in main, before any thread exists; the other functions are safe
// from any thread once Enter() has returned.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace vizuzado::testing::sandbox {

// Set in the environment of every process inside a sandbox.
inline constexpr char kMarkerVariable[] = "VZ_SANDBOX";
inline constexpr char kTunnelUser[] = "ssh-tunnel";

// In a root process outside a sandbox: forks into fresh namespaces and returns only in the
// sandboxed child, once it is prepared; the outer process waits for it and exits with its
// status (128 + signal when killed). In a process that is already inside (the marker is set) it
// returns at once. Returns true when the caller runs inside a prepared sandbox; otherwise
// WhyNot() says why (not root, namespaces refused, a step of the set-up failed) and nothing was
// changed. `argv` is inspected only for --gtest_list_tests, which never needs a sandbox.
bool Enter(int argc, char** argv);

bool Active();
const std::string& WhyNot();

// A directory on the sandbox's private tmpfs for files that must vanish with it.
const std::filesystem::path& Scratch();

// How one of the machine's own files or directories that the sandbox covers reads, seen past
// the bind mount: /etc/kelvane, /var/lib/kelvane, /var/log, /etc/passwd, /etc/shadow or
// /etc/group.
// Empty for any other path.
std::filesystem::path HostView(std::string_view path);

// Makes TLS clients started afterwards (grpc, OpenSSL) trust the PEM certificate(s) `pem` besides
// the system's roots, by binding an extended copy over /etc/ssl/certs/ca-certificates.crt.
Status TrustAuthority(std::string_view pem);

// Runs a program in the foreground (standard input, output and error shared with this process)
// with `env` ("NAME=value") added to this process's environment, passes SIGTERM and SIGHUP (and
// SIGINT or SIGQUIT sent to this process alone) on to it, and returns its exit status (128 +
// signal when killed; 127 when it cannot start). For programs that run a whole scene inside
// the sandbox, such as the demo.
int RunForeground(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// The program that runs this one where it is emulated, such as "/usr/bin/qemu-arm-static" for
// the armhf build's tests under qemu-user; empty where it runs natively. Tests use it to skip a
// check that measures the emulator instead of the program, and say so.
const std::string& Emulator();

// The home directories the sandbox's user records name.
std::filesystem::path TunnelUserHome();
std::filesystem::path RootHome();

}  // namespace vizuzado::testing::sandbox
