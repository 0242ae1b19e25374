#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "util/error.h"

namespace computed::util {

// The typed values a context may carry.
enum class ContextKey {
  kTraceID,   // text: a trace identifier
  kUserID,    // text: a user identifier
  kTag,       // text: a free log tag
  kStack,     // Error: an error whose formatted form includes its stack
  kExchange,  // text: AMQP exchange of a publish or consume
  kQueue,     // text: AMQP queue of a consume
  kMetadata,  // Metadata: outgoing metadata of a gRPC call
};

// Outgoing call metadata: lower-case keys to values.
using Metadata = std::map<std::string, std::string>;

// A request-scoped context: an optional deadline, cancellation and a few
// typed values. Contexts are immutable and cheap to copy; deriving one makes
// a child that sees its parent's deadline, cancellation and values.
class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using ContextValue = std::variant<std::string, Error, Metadata>;

  // The empty root context: no deadline, never cancelled, no values.
  static Context Background();

  Context WithValue(ContextKey key, ContextValue value) const;
  Context WithTag(std::string tag) const { return WithValue(ContextKey::kTag, std::move(tag)); }
  Context WithTraceID(std::string id) const { return WithValue(ContextKey::kTraceID, std::move(id)); }
  Context WithUserID(std::string id) const { return WithValue(ContextKey::kUserID, std::move(id)); }
  Context WithStack(Error error) const { return WithValue(ContextKey::kStack, std::move(error)); }

  // A child context that is cancelled by the returned function, by the parent,
  // or when `deadline` passes (the earlier of it and the parent's).
  std::pair<Context, std::function<void()>> WithCancel() const;
  std::pair<Context, std::function<void()>> WithDeadline(Clock::time_point deadline) const;
  std::pair<Context, std::function<void()>> WithTimeout(Clock::duration timeout) const {
    return WithDeadline(Clock::now() + timeout);
  }

  // The nearest value under `key`, or nullptr.
  const ContextValue* Value(ContextKey key) const;
  // The text under `key`, or "" when absent or not a text.
  std::string Text(ContextKey key) const;
  std::string TraceID() const { return Text(ContextKey::kTraceID); }
  std::string UserID() const { return Text(ContextKey::kUserID); }
  std::string Tag() const { return Text(ContextKey::kTag); }
  // The error under kStack, if the context carries one.
  std::optional<Error> Stack() const;

  std::optional<Clock::time_point> Deadline() const;
  // True once cancelled or past the deadline.
  bool Done() const { return Err().has_value(); }
  // "context canceled" or "context deadline exceeded" once done.
  std::optional<Error> Err() const;

 private:
  struct Node;
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Calls a derived context's cancel function when it goes out of scope,
// releasing what the context holds.
class CancelOnExit {
 public:
  explicit CancelOnExit(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  ~CancelOnExit() {
    if (cancel_) cancel_();
  }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  std::function<void()> cancel_;
};

}  // namespace computed::util
