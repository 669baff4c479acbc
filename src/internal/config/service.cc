/*
 * Keeps one settings record in a store behind a reader-writer lock: reads copy a value out under
 * the shared lock, changes run under the exclusive one. The typed accessors pass a member pointer,
 * and where needed a conversion, to Get and Set. Set changes the field, stamps the record and
 * saves it under one hold of the lock, so no getter sees the change half made. Intervals are
 * stored as text and parsed on each read.
 */
#include "internal/config/service.h"

#include <fmt/format.h>
#include <time.h>

#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace vizuzado::config {
namespace {

constexpr span::Duration kFallbackInterval = std::chrono::minutes(15);

span::Duration ParseOr15Minutes(const std::string& text) {
  auto parsed = span::Parse(text);
  return parsed ? *parsed : kFallbackInterval;
}

class service final : public Service {
 public:
  service(std::unique_ptr<storage::Storage<Config>> store, std::shared_ptr<env::Env> env)
      : store_(std::move(store)), env_(std::move(env)) {}

  // Load and Reset rewrite the record that getters read, so they exclude them too.
  Status Load() override {
    std::unique_lock guard(lock_);
    return store_->Load();
  }
  Config Model() override {
    std::shared_lock guard(lock_);
    return store_->Model();
  }
  Status Reset() override {
    std::unique_lock guard(lock_);
    return store_->Reset();
  }
  Status Save() override {
    std::unique_lock guard(lock_);
    return store_->Save();
  }

  std::string GetLogLevel() override { return Get(&Config::LogLevel); }
  Status SetLogLevel(std::string_view v) override { return Set(&Config::LogLevel, v); }
  std::string GetAuthorizedKeysPath() override { return Get(&Config::AuthorizedKeysPath); }
  Status SetAuthorizedKeysPath(std::string_view v) override {
    return Set(&Config::AuthorizedKeysPath, v);
  }
  span::Duration GetSessionCleanupInterval() override {
    // The lock is held only while Get copies the text; parsing works on the copy and leaves the
    // stored text as it is.
    return ParseOr15Minutes(Get(&Config::SessionCleanupInterval));
  }
  Status SetSessionCleanupInterval(span::Duration v) override {
    return Set(&Config::SessionCleanupInterval, span::Format(v));
  }
  span::Duration GetTunnelPollingInterval() override {
    return ParseOr15Minutes(Get(&Config::TunnelPollingInterval));
  }
  Status SetTunnelPollingInterval(span::Duration v) override {
    return Set(&Config::TunnelPollingInterval, span::Format(v));
  }
  std::string GetTunnelURLProd() override { return Get(&Config::TunnelURLProd); }
  Status SetTunnelURLProd(std::string_view v) override { return Set(&Config::TunnelURLProd, v); }
  std::string GetTunnelURLBeta() override { return Get(&Config::TunnelURLBeta); }
  Status SetTunnelURLBeta(std::string_view v) override { return Set(&Config::TunnelURLBeta, v); }
  bool GetVerboseSSH() override { return Get(&Config::VerboseSSH); }
  Status SetVerboseSSH(bool v) override { return Set(&Config::VerboseSSH, v); }

 private:
  // Owner is Config or its base Default.
  template <typename T, typename Owner>
  T Get(T Owner::*field) {
    // The result is built before the guard is released, so the caller gets a copy, not a reference
    // into the record.
    std::shared_lock guard(lock_);
    return store_->Model().*field;
  }

  template <typename T, typename Owner, typename V>
  Status Set(T Owner::*field, V&& value) {
    std::unique_lock guard(lock_);
    Config& record = store_->Model();
    // T is named because std::string converts from std::string_view only explicitly.
    record.*field = T(std::forward<V>(value));
    record.ConfiguredAt = FormatTimestamp(env_->SystemNow());
    // This is the store's Save, not the service's own, which would take lock_ again on the thread
    // that already holds it.
    return store_->Save();
  }

  std::shared_mutex lock_;
  std::unique_ptr<storage::Storage<Config>> store_;
  const std::shared_ptr<env::Env> env_;
};

}  // namespace

std::string FormatTimestamp(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local;
  localtime_r(&secs, &local);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (local.tm_gmtoff == 0) return out + "Z";
  // For UTC-03:30 tm_gmtoff is -12600, which gives -210 minutes; the sign is taken first, then 210
  // splits into 03 and 30.
  long offset = local.tm_gmtoff / 60;  // whole minutes; seconds of old local mean times dropped
  char sign = offset < 0 ? '-' : '+';
  offset = std::labs(offset);
  return out + fmt::format("{}{:02}:{:02}", sign, offset / 60, offset % 60);
}

std::unique_ptr<Service> NewConfigService(std::string_view config_dir, std::string_view work_dir,
                                          std::shared_ptr<env::Env> env) {
  // New and NewCanonicalStorage take work_dir first, this function config_dir; both are string
  // views, so the compiler would not notice a swap.
  return std::make_unique<service>(
      NewCanonicalStorage(New(work_dir, config_dir), work_dir, config_dir), std::move(env));
}

}  // namespace vizuzado::config
