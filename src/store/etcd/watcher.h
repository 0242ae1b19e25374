#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/context.h"
#include "util/result.h"

namespace computed::store::etcd {

class Connection;

// One change of a watched key.
struct Event {
  enum class Type { kPut, kDelete };
  Type type = Type::kPut;
  std::string key;
  std::string value;  // empty for deletes
  int64_t revision = 0;
};

// Receives the changes of one etcd revision or more, in order.
using WatchHandler = std::function<void(const std::vector<Event>& events)>;
// Told that a lost watch stream has been reopened: changes in the gap may be
// missing (etcd compacts old revisions), so the range is best read again.
using GapHandler = std::function<void()>;

// A watch of a key range on a thread of its own, reopened after a lost
// stream from the revision after the last one delivered (or the oldest one
// etcd still has). It must not be destroyed from within its handlers.
class Watcher {
 public:
  // Opens the watch and returns once etcd has accepted it (or the deadline of
  // `ctx` has passed).
  static util::Result<std::unique_ptr<Watcher>> Start(const util::Context& ctx, std::shared_ptr<Connection> connection,
                                                      std::string key, std::string range_end, WatchHandler handler,
                                                      GapHandler after_gap = nullptr);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Stops the watch; no handler call starts afterwards.
  void Cancel();

  struct State;

 private:
  explicit Watcher(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace computed::store::etcd
