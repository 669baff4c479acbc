// Errors as values. An Error carries its message text, an optional wrapped cause and, for the
// fixed error values callers test for (such as ssh::ErrInvalidPublicSSHKey), an identity.
// Is() compares identities through the whole cause chain; never compare message texts.
//
// Errors are immutable and cheap to copy (the chain is shared); safe to pass between threads.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vizuzado::error {

class Error {
 public:
  // A plain error with the given text and no identity.
  explicit Error(std::string message);

  // A fixed error value with an identity of its own. Make each once (a namespace-scope
  // `inline const Error kX = Error::Fixed("...")`) and test for it with Is().
  static Error Fixed(std::string message);

  // An error whose text is `message` and which keeps `cause` recognisable to Is(). The caller
  // composes the full text (as in "storage: cannot ...: <cause text>"); see Wrap() for the
  // usual "prefix: cause" form.
  static Error WithCause(std::string message, Error cause);

  const std::string& message() const { return node_->message; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // True when this error or any error it wraps has the identity of `target`.
  bool Is(const Error& target) const;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;  // wrapping chain; shared on copy
    const void* identity = nullptr;      // set for fixed errors only
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// Wrap(cause, "storage: cannot load {}", path) -> "storage: cannot load <path>: <cause text>",
// keeping the cause recognisable.
template <typename... Args>
Error Wrap(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  text += ": ";
  text += cause.message();
  return Error::WithCause(std::move(text), std::move(cause));
}

// A plain error with formatted text.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// A value or the error that kept it from being made. A std::expected that the compiler will
// not let a caller drop: an error ignored by accident is a build failure, and one ignored on
// purpose says so with static_cast<void>.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace vizuzado::error

namespace vizuzado {
// The project's vocabulary for failures, as common as std's: qualifying adds noise, no information.
using error::Error;
using error::Errorf;
using error::Fail;
using error::Is;
using error::Result;
using error::Status;
using error::Wrap;
}  // namespace vizuzado

template <>
struct fmt::formatter<vizuzado::error::Error> : fmt::formatter<std::string_view> {
  auto format(const vizuzado::error::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
