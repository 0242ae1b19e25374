#pragma once

// The running supervisions: one small record per supervision key in a
// sharded map, each with at most one timer armed on the shared timer
// service. A refresh or a report only stores into an atomic of the record
// (O(1), never blocks on I/O, never fails); the timer's firing reads them
// when it comes due, and the firing work runs on the pool. Since a record
// has one timer at a time, its firings never overlap, and a refresh is seen
// by the next firing at the latest.
//
// When several instances share the work, each supervision belongs to a
// partition: a firing of a partition this instance does not own ends the
// supervision without a word, and the partitions handed to another member
// take their supervisions' phase with them (HandOver, Resume).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cluster/ownership.h"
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
// A firing may also name its next due time itself (another member received
// data meanwhile).
struct FireOutcome {
  bool end = false;
  bool retry = false;
  std::optional<int64_t> period_seconds;
  std::optional<TimePoint> next_due;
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
  // `refreshed_at`: where the no-data countdown starts.
  Supervision(Supervisor& owner, Kind kind, std::string key, size_t project_size, int64_t period_seconds,
              SupervisionInput input, TimePoint refreshed_at, uint32_t partition);

  // Data came: the countdown restarts from `now` (no data).
  void Refresh(TimePoint now) { refreshed_at_.store(now.time_since_epoch().count(), std::memory_order_relaxed); }
  // A comparison came: 0 the same, 1 changed (same value).
  void Report(int64_t change) {
    changes_.fetch_add(change, std::memory_order_relaxed);
    reports_.fetch_add(1, std::memory_order_relaxed);
  }
  // Changes reported since the last firing.
  int64_t Changes() const { return changes_.load(std::memory_order_relaxed); }
  // Reports since the last firing.
  int64_t Reports() const { return reports_.load(std::memory_order_relaxed); }

  // The partition its data come through; kNoPartition when not clustered.
  uint32_t partition() const { return partition_.load(std::memory_order_relaxed); }
  // Its data came through `partition`: a broker may move a device to
  // another partition. kNoPartition changes nothing.
  void SetPartition(uint32_t partition) {
    if (partition != cluster::kNoPartition) partition_.store(partition, std::memory_order_relaxed);
  }
  // Ended: it fires no more and warns of nothing.
  bool Ended() const { return ended_.load(std::memory_order_acquire); }
  // The next firing, by the timers' clock; the clock's epoch once ended.
  TimePoint due() const { return TimePoint(TimePoint::duration(due_.load(std::memory_order_relaxed))); }
  // True at most once every `every_millis`: the turn to tell the other
  // members that data came (see TaskDeps::share_receipts).
  bool TakeShareTurn(int64_t now_millis, int64_t every_millis) {
    int64_t last = shared_at_.load(std::memory_order_relaxed);
    return now_millis - last >= every_millis &&
           shared_at_.compare_exchange_strong(last, now_millis, std::memory_order_relaxed);
  }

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
  std::atomic<int64_t> reports_{0};
  std::atomic<uint32_t> partition_;
  // Clock ticks of the next firing; 0 once the supervision ends by itself.
  std::atomic<int64_t> due_{0};
  std::atomic<bool> ended_{false};
  std::atomic<int64_t> shared_at_{INT64_MIN / 2};  // wall-clock ms of the last receipt shared
  // Held by the firing, so that a hand-over waits for the one in flight.
  std::mutex firing_mutex_;
  std::atomic<bool> raised_{false};  // raised_warning_ holds a warning
  std::mutex raised_mutex_;
  RaisedWarning raised_warning_;
};

// What a supervision hands over with its partition.
struct SupervisionState {
  Kind kind;
  std::string key;
  std::string project;
  SupervisionInput input;
  uint32_t partition;
  int64_t period_seconds;
  TimePoint due;  // the next firing, by the timers' clock
  int64_t changes;
  int64_t reports;
};

class Supervisor {
 public:
  // How soon a firing that ran out of time tries again (at most a period).
  static constexpr std::chrono::seconds kRetryAfter{5};

  // `ownership`: null when this instance does all the work.
  // `data_may_move`: the broker may send a device's data to another member
  // at any time (partition queues), so a same-value supervision that got no
  // data for a whole period ends rather than warning.
  Supervisor(std::shared_ptr<TimerService> timers, FiringWork& work,
             std::shared_ptr<const cluster::Ownership> ownership = nullptr, bool data_may_move = false);
  ~Supervisor() { Stop(); }

  // Starts a supervision under `key` (which begins with `project`) of
  // `kind` unless one runs; its first firing comes one period from now.
  // True when it started.
  bool Start(Kind kind, std::string_view key, std::string_view project, int64_t period_seconds,
             const SupervisionInput& input, uint32_t partition = cluster::kNoPartition);
  // Starts a supervision that another member handed over, unless one runs:
  // its next firing at `due` (at once when past), with the changes and
  // reports of its period so far.
  bool Resume(Kind kind, std::string_view key, std::string_view project, int64_t period_seconds,
              const SupervisionInput& input, uint32_t partition, TimePoint due, int64_t changes, int64_t reports);
  // The supervision under `key`, if one runs.
  std::shared_ptr<Supervision> Find(Kind kind, std::string_view key) const;
  // Refreshes the no-data supervision under `key` and returns it; null when
  // none runs. `partition`: the one the data came through, if known.
  std::shared_ptr<Supervision> Refresh(std::string_view key, uint32_t partition = cluster::kNoPartition);
  size_t Size(Kind kind) const;
  // Ends the supervisions whose partition `of` accepts, waits for their
  // firings in flight and returns their state; one that a firing ended
  // meanwhile has none.
  std::vector<SupervisionState> HandOver(const std::function<bool(uint32_t)>& of);
  // Ends the supervisions whose partition `of` accepts, without waiting; how
  // many. A firing in flight warns of nothing, since it checks first.
  size_t EndPartitions(const std::function<bool(uint32_t)>& of);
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
  bool Insert(std::shared_ptr<Supervision> started, TimePoint due);
  void Fire(Supervision& supervision, TimePoint due);
  // Ends it for good: no state is handed over.
  void End(Supervision& supervision);
  // Removes the supervisions whose partition `of` accepts and marks them
  // ended.
  std::vector<std::shared_ptr<Supervision>> Take(const std::function<bool(uint32_t)>& of);
  // Keeps `due` as the next firing and arms the timer unless it ended.
  void ArmNext(Supervision& supervision, TimePoint due);

  std::shared_ptr<TimerService> timers_;
  FiringWork& work_;
  std::shared_ptr<const cluster::Ownership> ownership_;
  const bool data_may_move_;
  std::atomic<bool> stopped_{false};
  mutable std::array<Map, 2> maps_;  // by Kind
};

}  // namespace computed::supervise
