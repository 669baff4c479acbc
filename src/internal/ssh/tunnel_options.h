// The options that make a reverse tunnel's ssh client end when its tunnel is of no use, so that
// the client's exit is the one sign of a failed tunnel: a dead link, a port the jump host cannot
// open, a prompt nobody would answer, a jump host the service's known_hosts does not admit.
#pragma once

#include <string>
#include <vector>

#include "internal/ssh/ssh.h"

namespace vizuzado::ssh {

// "-o" "ServerAliveInterval=<s>" "-o" "ServerAliveCountMax=<n>" "-o" "ExitOnForwardFailure=yes"
// "-o" "BatchMode=yes" "-o" "StrictHostKeyChecking=yes", in this order.
std::vector<std::string> LinkOptions(const Settings& settings);

}  // namespace vizuzado::ssh
