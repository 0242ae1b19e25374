#pragma once

// The running supervisions: one small record per supervision key in a
// sharded map, each with at most one timer armed on the shared timer
// service. A refresh or a report only stores into an atomic of the record
// (O(1), never blocks on I/O, never fails); the timer's firing reads them
// when it comes due, and the firing work runs on the pool. Since a record
// has one timer at a time, its firings never overlap, and a refresh is seen
// by the next firing at the latest.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "entity/device.h"
#include "entity/model.h"
#include "entity/tag.h"
#include "supervise/timer_service.h"

namespace computed::supervise {

enum class Kind : uint8_t { kNoData, kSameValue };

// What a supervision keeps of its start: the caches' shared records.
struct SupervisionInput {
  std::shared_ptr<const entity::TableFunctionSchemaStruct> model;
  std::shared_ptr<const entity::TableFunctionDataSchemaStruct> device;
  std::shared_ptr<const entity::Tag> tag;
};

// What a firing decided: end the supervision, or go on, with a new period
// when it changed; or try again soon, when a backend was too slow to answer
// within the firing's deadline (the period's warning is then late, not lost).
struct FireOutcome {
  bool end = false;
  bool retry = false;
  std::optional<int64_t> period_seconds;
};

// The last warning of a supervision, kept until the tag recovers.
struct RaisedWarning {
  std::string id;
  std::string rule_id;
};

class Supervision;

// The work of a firing that comes due without refresh (no data) or without
// a change (same value): reading the records afresh and warning.
class FiringWork {
 public:
  virtual ~FiringWork() = default;
  virtual FireOutcome Fire(Supervision& supervision) = 0;
};

class Supervisor;

class Supervision final : public Timed, public std::enable_shared_from_this<Supervision> {
 public:
  Supervision(Supervisor& owner, Kind kind, std::string key, size_t project_size, int64_t period_seconds,
              SupervisionInput input, TimePoint now);

  // Data came: the countdown restarts from `now` (no data).
  void Refresh(TimePoint now) { refreshed_at_.store(now.time_since_epoch().count(), std::memory_order_relaxed); }
  // A comparison came: 0 the same, 1 changed (same value).
  void Report(int64_t change) { changes_.fetch_add(change, std::memory_order_relaxed); }
  // Changes reported since the last firing.
  int64_t Changes() const { return changes_.load(std::memory_order_relaxed); }

  void OnDue(TimePoint due) override;
  // A project's firings share a bounded number of threads.
  std::string_view Lane() const override { return project(); }

  // A firing raised warning `warning`; the tag has not recovered since.
  void Raised(RaisedWarning warning);
  // The warning raised since the tag last recovered, if any, which is then
  // cleared: the tag has just recovered. Cheap when there is none.
  std::optional<RaisedWarning> TakeRaised();

  // The project id: the key's beginning.
  std::string_view project() const { return std::string_view(key).substr(0, project_size_); }

  const Kind kind;
  const std::string key;
  // Read and written by the firings only, which never overlap.
  int64_t period_seconds;
  SupervisionInput input;

 private:
  friend class Supervisor;
  Supervisor& owner_;
  uint32_t project_size_;
  std::atomic<int64_t> refreshed_at_;  // clock ticks of the last refresh or the start
  std::atomic<int64_t> changes_{0};
  std::atomic<bool> raised_{false};  // raised_warning_ holds a warning
  std::mutex raised_mutex_;
  RaisedWarning raised_warning_;
};

class Supervisor {
 public:
  // How soon a firing that ran out of time tries again (at most a period).
  static constexpr std::chrono::seconds kRetryAfter{5};

  Supervisor(std::shared_ptr<TimerService> timers, FiringWork& work);
  ~Supervisor() { Stop(); }

  // Starts a supervision under `key` (which begins with `project`) of
  // `kind` unless one runs; its first firing comes one period from now.
  // True when it started.
  bool Start(Kind kind, std::string_view key, std::string_view project, int64_t period_seconds,
             const SupervisionInput& input);
  // The supervision under `key`, if one runs.
  std::shared_ptr<Supervision> Find(Kind kind, std::string_view key) const;
  // Refreshes the no-data supervision under `key` and returns it; null when
  // none runs.
  std::shared_ptr<Supervision> Refresh(std::string_view key);
  size_t Size(Kind kind) const;
  // No supervision fires or starts any more.
  void Stop();

  TimerService& timers() { return *timers_; }

 private:
  friend class Supervision;
  static constexpr size_t kShards = 64;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  struct alignas(64) Shard {
    mutable std::shared_mutex mutex;
    // Keyed by a view of the supervision's own key.
    std::unordered_map<std::string_view, std::shared_ptr<Supervision>, Hash> running;
  };
  using Map = std::array<Shard, kShards>;

  Shard& ShardOf(Kind kind, std::string_view key) const;
  void Fire(Supervision& supervision, TimePoint due);
  void End(Supervision& supervision);

  std::shared_ptr<TimerService> timers_;
  FiringWork& work_;
  std::atomic<bool> stopped_{false};
  mutable std::array<Map, 2> maps_;  // by Kind
};

}  // namespace computed::supervise
