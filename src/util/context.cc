/*
 * A context is a chain of nodes: each derived context adds one node that points to its parent, and
 * lookups walk from the newest node to the root. Parents are never changed by this, so contexts
 * derived from the same one do not see each other's values. The cancelled flag alone changes
 * later, shared between a node and its cancel function.
 */
#include "util/context.h"

namespace computed::util {

struct Context::Node {
  std::shared_ptr<const Node> parent;
  // A value node carries one key and value.
  std::optional<ContextKey> key;
  ContextValue value;
  // A cancellation node carries a flag and, optionally, a deadline.
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::optional<Clock::time_point> deadline;
};

Context Context::Background() {
  // One root without key, flag or deadline serves every background context.
  static const auto root = std::make_shared<const Node>();
  return Context(root);
}

Context Context::WithValue(ContextKey key, ContextValue value) const {
  auto node = std::make_shared<Node>();
  node->parent = node_;
  node->key = key;
  node->value = std::move(value);
  return Context(std::move(node));
}

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  auto node = std::make_shared<Node>();
  node->parent = node_;
  node->cancelled = std::make_shared<std::atomic<bool>>(false);
  // Taken before the node is moved into the context; holding the flag alone, the cancel function
  // stays valid after the context is gone.
  auto flag = node->cancelled;
  return {Context(std::move(node)), [flag] { flag->store(true); }};
}

std::pair<Context, std::function<void()>> Context::WithDeadline(Clock::time_point deadline) const {
  auto node = std::make_shared<Node>();
  node->parent = node_;
  node->cancelled = std::make_shared<std::atomic<bool>>(false);
  node->deadline = deadline;
  auto flag = node->cancelled;
  return {Context(std::move(node)), [flag] { flag->store(true); }};
}

const Context::ContextValue* Context::Value(ContextKey key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    // The nearest node wins, so a newer value hides an older one under the same key. Nodes without
    // a key never match.
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

std::string Context::Text(ContextKey key) const {
  const ContextValue* value = Value(key);
  if (value == nullptr) return {};
  // A value of another type reads as empty text, just like a missing key.
  const auto* text = std::get_if<std::string>(value);
  return text != nullptr ? *text : std::string();
}

std::optional<Error> Context::Stack() const {
  const ContextValue* value = Value(ContextKey::kStack);
  if (value == nullptr) return std::nullopt;
  const auto* error = std::get_if<Error>(value);
  if (error == nullptr) return std::nullopt;
  return *error;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> earliest;
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    // A child cannot extend its parent's time: 10 s under a parent's 5 s still gives 5 s.
    if (n->deadline && (!earliest || *n->deadline < *earliest)) earliest = n->deadline;
  }
  return earliest;
}

std::optional<Error> Context::Err() const {
  static const Error kCanceled("context canceled");
  static const Error kDeadlineExceeded("context deadline exceeded");
  std::optional<Clock::time_point> now;
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    // Walking up to the root lets a parent's cancellation reach its children. Within one node the
    // flag comes before the deadline, so a context both cancelled and expired there reports the
    // cancellation.
    if (n->cancelled && n->cancelled->load()) return kCanceled;
    if (n->deadline) {
      // Read at most once per call, and not at all when no deadline is met on the way.
      if (!now) now = Clock::now();
      if (*now >= *n->deadline) return kDeadlineExceeded;
    }
  }
  return std::nullopt;
}

}  // namespace computed::util
