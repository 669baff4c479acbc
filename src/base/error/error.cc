/*
 * Builds errors as shared immutable nodes linked by cause, and recognises fixed ones by walking
 * that chain.
 */
#include "base/error/error.h"

#include <utility>

namespace vizuzado::error {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr, nullptr})) {}

Error Error::Fixed(std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  // Copies share the node and so the identity; a second Fixed call with the same text makes a
  // different error.
  node->identity = node.get();  // the first node's address is unique for the process
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Error::WithCause(std::string message, Error cause) {
  return Error(std::make_shared<const Node>(
      Node{std::move(message), std::make_shared<const Error>(std::move(cause)), nullptr}));
}

bool Error::Is(const Error& target) const {
  // A target without identity matches only copies of itself, and causes are not searched.
  if (target.node_->identity == nullptr) return node_ == target.node_;
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_->identity == target.node_->identity) return true;
  }
  return false;
}

}  // namespace vizuzado::error
