#pragma once

// The guard against computed tags that feed on their own results.
//
// Every output message comes back to the service as input, so a computed tag
// that depends, directly or through other computed tags, on its own result
// would be triggered again without end. Before an output is published, the
// handler records for each of its results the path of computed tags that led
// to it (the triggering computed-tag field of each round, oldest first),
// under the output's identity: its device, its time and its fields. Outputs
// carry the time of the message they answer, so the returning message has the
// same identity and the handler takes the paths back. A computed tag
// triggered by a returning result extends that result's path by it; when the
// tag is already on the path it would feed on itself: it is not evaluated, so
// a loop goes once around and stops. Chains without loops, however deep,
// never repeat a tag on a path and are left alone.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/value.h"
#include "store/cron/clock.h"

namespace computed::pipeline {

struct LoopGuardSettings {
  // A device's loops are logged at most once per period.
  std::chrono::seconds log_period{60};
  // How long a recorded output waits for its return before it is forgotten.
  std::chrono::seconds keep{60};
};

// The computed tags whose results triggered, round after round, the
// computation of a result; empty for a result triggered by a driver's field.
using TriggerPath = std::vector<std::string>;
// Result tag ID -> its path.
using ResultPaths = std::map<std::string, TriggerPath, std::less<>>;

// What identifies an output message when it comes back: its time and the
// JSON text of its fields.
std::string OutputIdentity(int64_t time, const json::Object& fields);

// The path of a computed tag triggered by `field`, whose own path is
// `field_path` (null when the field is not a returning result).
TriggerPath ExtendPath(const TriggerPath* field_path, const std::string& field);

// Whether `tag` is on `path`: evaluating it would feed it its own result.
bool FeedsOnItself(const TriggerPath& path, std::string_view tag);

// "a -> b -> a", for the log.
std::string DescribeLoop(const TriggerPath& path, std::string_view tag);

// Recorded outputs awaiting their return, and when each device's loop was
// last logged. Safe for concurrent use.
class LoopGuard {
 public:
  LoopGuard(LoopGuardSettings settings, std::shared_ptr<store::cron::Clock> clock);

  // Records the paths of an output of `device` (project, model and device
  // joined) about to be published.
  void Record(std::string_view device, std::string_view identity, ResultPaths paths);
  // The recorded paths of a returning output, removed from the record; none
  // when the message is not a recorded output.
  std::optional<ResultPaths> Take(std::string_view device, std::string_view identity);
  // True at most once per period and device: whether to log a loop now.
  bool ShouldLog(std::string_view device);

 private:
  struct Entry {
    ResultPaths paths;
    store::cron::TimePoint recorded;
  };
  struct Shard {
    std::mutex mutex;
    std::unordered_map<std::string, Entry> outputs;
    std::unordered_map<std::string, store::cron::TimePoint> logged;
  };
  static constexpr size_t kShards = 16;
  // Entries of a shard beyond which expired ones are dropped on recording.
  static constexpr size_t kPruneAbove = 256;

  Shard& ShardOf(std::string_view device);
  void Prune(Shard& shard, store::cron::TimePoint now);

  LoopGuardSettings settings_;
  std::shared_ptr<store::cron::Clock> clock_;
  Shard shards_[kShards];
};

}  // namespace computed::pipeline
