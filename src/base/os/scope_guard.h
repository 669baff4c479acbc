// Runs a function when a scope ends, on every way out: `os::ScopeGuard unlock([&] { ... });`.
// The function must not throw.
#pragma once

#include <utility>

namespace vizuzado::os {

template <typename F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F fn) : fn_(std::move(fn)) {}
  ~ScopeGuard() { fn_(); }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  F fn_;
};

}  // namespace vizuzado::os
