// The configuration service: the settings record behind typed getters and setters. Every setter
// stamps configured_at and saves the record at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/env/env.h"
#include "base/error/error.h"
#include "base/span/span.h"
#include "internal/config/config.h"

namespace vizuzado::config {

// Safe to share between threads. Getters and Model share a read lock; setters, Load, Reset and
// Save hold the write lock across the change and the store's work, so the service's lock is
// always taken before the store's.
class Service {
 public:
  virtual ~Service() = default;
  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The store's operations (storage::Storage); Model gives a copy of the whole record as it is
  // now, which later changes leave as it was.
  virtual Status Load() = 0;
  virtual Config Model() = 0;
  virtual Status Reset() = 0;
  virtual Status Save() = 0;

  // Setters store the value unchecked (spans in canonical text), stamp configured_at, save and
  // return Save's error; the new value stays in memory even when saving fails.
  virtual std::string GetLogLevel() = 0;
  virtual Status SetLogLevel(std::string_view level) = 0;
  virtual std::string GetAuthorizedKeysPath() = 0;
  virtual Status SetAuthorizedKeysPath(std::string_view path) = 0;
  // The span getters give 15 minutes when the stored text does not parse (empty included).
  virtual span::Duration GetSessionCleanupInterval() = 0;
  virtual Status SetSessionCleanupInterval(span::Duration interval) = 0;
  virtual span::Duration GetTunnelPollingInterval() = 0;
  virtual Status SetTunnelPollingInterval(span::Duration interval) = 0;
  virtual std::string GetTunnelURLProd() = 0;
  virtual Status SetTunnelURLProd(std::string_view url) = 0;
  virtual std::string GetTunnelURLBeta() = 0;
  virtual Status SetTunnelURLBeta(std::string_view url) = 0;
  virtual bool GetVerboseSSH() = 0;
  virtual Status SetVerboseSSH(bool verbose) = 0;
};

// Makes the record with New and its store with NewCanonicalStorage. Reads nothing: call Load.
// configured_at is stamped from `env`'s wall clock.
std::unique_ptr<Service> NewConfigService(std::string_view config_dir, std::string_view work_dir,
                                          std::shared_ptr<env::Env> env = env::Real());

// `t` in the local time zone as 2006-01-02T15:04:05Z07:00: "Z" for UTC, else +hh:mm or -hh:mm.
std::string FormatTimestamp(std::chrono::system_clock::time_point t);

}  // namespace vizuzado::config
