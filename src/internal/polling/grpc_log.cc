#include "internal/polling/grpc_log.h"

#include <fmt/format.h>
#include <grpc/support/log.h>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/log/log.h"

namespace vizuzado::polling {
namespace {

constexpr std::string_view kMask = "[redacted]";

struct Secrets {
  std::mutex mu;
  std::vector<std::string> values;  // guarded by mu, never empty texts
};

// Never destroyed: gRPC may log from its own threads while the process exits.
Secrets& TheSecrets() {
  static Secrets* secrets = new Secrets;
  return *secrets;
}

std::string Masked(std::string text) {
  Secrets& secrets = TheSecrets();
  std::lock_guard lock(secrets.mu);
  for (const std::string& secret : secrets.values) {
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kMask.size())) {
      text.replace(at, secret.size(), kMask);
    }
  }
  return text;
}

void Forward(gpr_log_func_args* args) {
  const log::Level level =
      args->severity == GPR_LOG_SEVERITY_ERROR ? log::Level::kDebug : log::Level::kTrace;
  if (!log::Enabled(level)) return;
  std::string_view file = args->file != nullptr ? args->file : "";
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  log::Write(level, "grpc: " + Masked(args->message != nullptr ? args->message : ""),
             {{"source", fmt::format("{}:{}", file, args->line)}});
}

}  // namespace

void RouteGrpcLogs(std::string secret) {
  static std::once_flag installed;
  std::call_once(installed, [] { gpr_set_log_function(Forward); });
  if (secret.empty()) return;
  Secrets& secrets = TheSecrets();
  std::lock_guard lock(secrets.mu);
  if (std::find(secrets.values.begin(), secrets.values.end(), secret) == secrets.values.end()) {
    secrets.values.push_back(std::move(secret));
  }
}

}  // namespace vizuzado::polling
