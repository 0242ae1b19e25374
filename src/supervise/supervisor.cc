/*
 * Keeps one countdown per key and calls the firing work when a period passes without fresh data
 * (no data) or without a changed value (same value). Start and Resume put a record into a sharded
 * map and arm its timer; incoming data only write the record's atomics. A due timer leads through
 * OnDue to Fire, which reads those atomics and then ends the record, arms it again, or asks the
 * work first. Fire holds the record's firing mutex to its end, and HandOver takes the same mutex
 * after removing a record, so it reads the due time the last firing left.
 */
#include "supervise/supervisor.h"

#include <algorithm>

#include "convert/formatx.h"
#include "log/logger.h"
#include "metrics/service_metrics.h"

namespace computed::supervise {
namespace {

using Ticks = TimePoint::duration;

// Kind and metrics::WarnKind are separate enums, so the index is mapped here rather than cast.
metrics::Gauge& ActiveGauge(Kind kind) {
  return metrics::Service().supervisions_active[kind == Kind::kNoData ? metrics::Index(metrics::WarnKind::kNoData)
                                                                      : metrics::Index(metrics::WarnKind::kSameValue)];
}

Ticks Seconds(int64_t seconds) { return std::chrono::duration_cast<Ticks>(std::chrono::seconds(seconds)); }

// The first tick of a period-`period` ticker started at `due` that lies
// after `now`: a late firing drops the ticks it missed.
TimePoint NextTick(TimePoint due, Ticks period, TimePoint now) {
  // The division needs a period above zero. With due 10, period 10 and now 35, (35 - 10) / 10 + 1
  // = 3 gives 40; with now exactly 30 it also gives 40, since the tick must lie after now.
  if (due + period > now) return due + period;
  return due + period * ((now - due) / period + 1);
}

// The input with its tag shared with the model record, which the
// supervision keeps anyway, when the device does not redefine the tag (the
// definition is then the model's own). The tag handed in may belong to
// another object (a copy, or a model record the cache has renewed since): a
// supervision runs for months and would keep that alive beside its model.
SupervisionInput ShareTagWithModel(SupervisionInput input) {
  if (!input.model || !input.device || !input.tag) return input;
  // Refers into the tag that may be replaced below, so it must not be read after that assignment.
  const std::string& id = input.tag->ID;
  const auto& own = input.device->Settings;
  if (entity::FindTag(own.Device, own.Computed, id) != nullptr) return input;
  if (const entity::Tag* model_tag = entity::FindTag(input.model->Device, input.model->Computed, id)) {
    // The new pointer shares ownership of the whole model record and merely points at the tag
    // inside it, so no tag is copied and the old one can go.
    if (model_tag != input.tag.get()) input.tag = std::shared_ptr<const entity::Tag>(input.model, model_tag);
  }
  return input;
}

}  // namespace

Supervision::Supervision(Supervisor& owner, Kind kind, std::string key, size_t project_size, int64_t period_seconds,
                         SupervisionInput input, TimePoint refreshed_at, uint32_t partition)
    : kind(kind),
      key(std::move(key)),
      period_seconds(period_seconds),
      input(ShareTagWithModel(std::move(input))),
      owner_(owner),
      project_size_(static_cast<uint32_t>(project_size)),
      refreshed_at_(refreshed_at.time_since_epoch().count()),
      partition_(partition) {}

// The owner is a plain reference, so no firing may come due once the supervisor is gone.
void Supervision::OnDue(TimePoint due) { owner_.Fire(*this, due); }

// A second warning before a recovery replaces the first. The flag is raised after the text is in
// place, under the same mutex.
void Supervision::Raised(RaisedWarning warning) {
  std::lock_guard lock(raised_mutex_);
  raised_warning_ = std::move(warning);
  raised_.store(true, std::memory_order_release);
}

std::optional<RaisedWarning> Supervision::TakeRaised() {
  if (!raised_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(raised_mutex_);
  // Checked again under the mutex: of two callers that both saw the flag, one gets the warning and
  // the other nothing.
  if (!raised_.exchange(false, std::memory_order_acq_rel)) return std::nullopt;
  return std::move(raised_warning_);
}

Supervisor::Supervisor(std::shared_ptr<TimerService> timers, FiringWork& work,
                       std::shared_ptr<const cluster::Ownership> ownership, bool data_may_move)
    : timers_(std::move(timers)), work_(work), ownership_(std::move(ownership)), data_may_move_(data_may_move) {}

Supervisor::Shard& Supervisor::ShardOf(Kind kind, std::string_view key) const {
  // The map inside a shard uses the same hash. Picking the shard by the low bits would leave all
  // keys of a shard equal in their last six bits, so the top ones are used.
  return maps_[static_cast<size_t>(kind)][(std::hash<std::string_view>{}(key) >> 48) % kShards];
}

bool Supervisor::Start(Kind kind, std::string_view key, std::string_view project, int64_t period_seconds,
                       const SupervisionInput& input, uint32_t partition) {
  // project() is cut from the front of the key, so a key that does not begin with the project
  // would yield a wrong project and lane.
  if (!key.starts_with(project)) return false;
  if (stopped_.load(std::memory_order_relaxed)) return false;
  // Spares building a record when one runs already; Insert decides for good under the exclusive
  // lock. Ownership of the partition is not looked at here but at the first firing.
  if (Find(kind, key)) return false;
  const TimePoint now = timers_->clock().Now();
  return Insert(std::make_shared<Supervision>(*this, kind, std::string(key), project.size(), period_seconds, input,
                                              now, partition),
                now + Seconds(period_seconds));
}

bool Supervisor::Resume(Kind kind, std::string_view key, std::string_view project, int64_t period_seconds,
                        const SupervisionInput& input, uint32_t partition, TimePoint due, int64_t changes,
                        int64_t reports) {
  if (!key.starts_with(project)) return false;
  if (stopped_.load(std::memory_order_relaxed)) return false;
  if (Find(kind, key)) return false;
  due = std::max(due, timers_->clock().Now());
  // The countdown as if the last data came one period before the due time,
  // so that the first firing keeps the phase.
  auto resumed = std::make_shared<Supervision>(*this, kind, std::string(key), project.size(), period_seconds, input,
                                               due - Seconds(period_seconds), partition);
  // Set before Insert makes the record visible: afterwards a report could come in, and these
  // stores would wipe it out.
  resumed->changes_.store(changes, std::memory_order_relaxed);
  resumed->reports_.store(reports, std::memory_order_relaxed);
  return Insert(std::move(resumed), due);
}

bool Supervisor::Insert(std::shared_ptr<Supervision> started, TimePoint due) {
  Shard& shard = ShardOf(started->kind, started->key);
  {
    std::unique_lock lock(shard.mutex);
    if (shard.running.find(started->key) != shard.running.end()) return false;
    // The map's key is a view into the record's own key, so it stays valid just as long as the
    // record lives.
    shard.running.emplace(started->key, started);
  }
  ActiveGauge(started->kind).Add(1);
  // Stored before arming, because a firing may follow at once and write its own next due time or
  // 0, which a later store would overwrite.
  started->due_.store(due.time_since_epoch().count(), std::memory_order_relaxed);
  timers_->Arm(due, std::move(started));
  return true;
}

std::shared_ptr<Supervision> Supervisor::Find(Kind kind, std::string_view key) const {
  Shard& shard = ShardOf(kind, key);
  std::shared_lock lock(shard.mutex);
  auto it = shard.running.find(key);
  return it == shard.running.end() ? nullptr : it->second;
}

std::shared_ptr<Supervision> Supervisor::Refresh(std::string_view key, uint32_t partition) {
  Shard& shard = ShardOf(Kind::kNoData, key);
  const TimePoint now = timers_->clock().Now();
  // The shared lock is enough for atomic stores, and it keeps Take out: a refresh that finds the
  // record is stored before the record can be removed, so HandOver counts it.
  std::shared_lock lock(shard.mutex);
  auto it = shard.running.find(key);
  if (it == shard.running.end()) return nullptr;
  it->second->SetPartition(partition);
  it->second->Refresh(now);
  return it->second;
}

// Shards are locked one after another, so the sum is no snapshot while supervisions start or end.
size_t Supervisor::Size(Kind kind) const {
  size_t size = 0;
  for (Shard& shard : maps_[static_cast<size_t>(kind)]) {
    std::shared_lock lock(shard.mutex);
    size += shard.running.size();
  }
  return size;
}

// Runs again from the destructor after an explicit call, so it must stand repetition. The timer
// service it stops may be shared with another supervisor.
void Supervisor::Stop() {
  stopped_.store(true);
  timers_->Stop();
}

void Supervisor::End(Supervision& supervision) {
  // Zero tells HandOver that there is nothing to pass on. Fire calls this with the firing mutex
  // held, which is what orders it against HandOver's read.
  supervision.due_.store(0, std::memory_order_relaxed);
  supervision.ended_.store(true, std::memory_order_release);
  Shard& shard = ShardOf(supervision.kind, supervision.key);
  std::unique_lock lock(shard.mutex);
  auto it = shard.running.find(supervision.key);
  // Take may have removed the record already, and a new one may run under the same key. Comparing
  // the pointer spares that one and keeps the gauge from being lowered twice.
  if (it == shard.running.end() || it->second.get() != &supervision) return;
  shard.running.erase(it);
  ActiveGauge(supervision.kind).Add(-1);
}

std::vector<std::shared_ptr<Supervision>> Supervisor::Take(const std::function<bool(uint32_t)>& of) {
  std::vector<std::shared_ptr<Supervision>> taken;
  for (Map& map : maps_) {
    for (Shard& shard : map) {
      std::unique_lock lock(shard.mutex);
      for (auto it = shard.running.begin(); it != shard.running.end();) {
        // Called under the shard's exclusive lock, so the predicate must not call back into this
        // supervisor.
        if (!of(it->second->partition())) {
          ++it;
          continue;
        }
        it->second->ended_.store(true, std::memory_order_release);
        ActiveGauge(it->second->kind).Add(-1);
        // Moving the pointer out keeps the record alive, and with it the key text that the map
        // entry still views while it is erased.
        taken.push_back(std::move(it->second));
        it = shard.running.erase(it);
      }
    }
  }
  return taken;
}

std::vector<SupervisionState> Supervisor::HandOver(const std::function<bool(uint32_t)>& of) {
  std::vector<SupervisionState> states;
  // Take has released its shard locks by now. A firing holds its own mutex while End locks a
  // shard, so waiting for it under a shard lock could deadlock.
  for (const std::shared_ptr<Supervision>& taken : Take(of)) {
    Supervision& supervision = *taken;
    // The firing in flight, if any, finishes first and leaves its next due
    // time without arming it.
    std::lock_guard firing(supervision.firing_mutex_);
    const int64_t due_ticks = supervision.due_.load(std::memory_order_relaxed);
    if (due_ticks == 0) continue;
    TimePoint due{Ticks(due_ticks)};
    if (supervision.kind == Kind::kNoData) {
      // Data since the timer was armed moved the countdown.
      const TimePoint refreshed(Ticks(supervision.refreshed_at_.load(std::memory_order_relaxed)));
      due = std::max(due, refreshed + Seconds(supervision.period_seconds));
    }
    states.push_back(SupervisionState{.kind = supervision.kind,
                                      .key = supervision.key,
                                      .project = std::string(supervision.project()),
                                      .input = supervision.input,
                                      .partition = supervision.partition(),
                                      .period_seconds = supervision.period_seconds,
                                      .due = due,
                                      .changes = supervision.changes_.load(std::memory_order_relaxed),
                                      .reports = supervision.reports_.load(std::memory_order_relaxed)});
  }
  return states;
}

size_t Supervisor::EndPartitions(const std::function<bool(uint32_t)>& of) { return Take(of).size(); }

void Supervisor::ArmNext(Supervision& supervision, TimePoint due) {
  // Stored before the check: when Take has marked the record ended during a firing, HandOver still
  // finds the next due time here. If Take comes just after the check, the timer is armed in vain
  // and Fire returns on Ended.
  supervision.due_.store(due.time_since_epoch().count(), std::memory_order_relaxed);
  if (supervision.Ended()) return;
  timers_->Arm(due, supervision.shared_from_this());
}

void Supervisor::Fire(Supervision& supervision, TimePoint due) {
  if (stopped_.load(std::memory_order_relaxed)) return;
  std::lock_guard firing(supervision.firing_mutex_);
  // Ended or handed over since the timer was armed.
  if (supervision.Ended()) return;
  if (ownership_ && !ownership_->Owns(supervision.partition())) {
    log::Debugf("supervision %s ended: partition %d is not ours", supervision.key, supervision.partition());
    End(supervision);
    return;
  }
  const Ticks period = Seconds(supervision.period_seconds);
  auto& clock = timers_->clock();
  if (supervision.kind == Kind::kNoData) {
    // A refresh since the timer was armed moved the countdown: no firing.
    const TimePoint refreshed(Ticks(supervision.refreshed_at_.load(std::memory_order_relaxed)));
    // With period 10, a timer due at 10 and data at 4, 14 > 10 moves the timer to 14. Without data
    // the start at 0 gives 10 > 10, which is false, and the work runs.
    if (refreshed + period > due) {
      ArmNext(supervision, refreshed + period);
      return;
    }
  } else {
    // Read and cleared in one step, so that a report arriving now counts for the next period
    // instead of being lost.
    const int64_t changes = supervision.changes_.exchange(0, std::memory_order_relaxed);
    const int64_t reports = supervision.reports_.exchange(0, std::memory_order_relaxed);
    const std::string device_id = convert::InterfaceTypeToString(supervision.input.device->ID);
    log::Debugf("同数据报警定时时间到:%s,%s,%d", device_id, supervision.input.tag->ID, changes);
    if (changes != 0) {
      log::Debugf("资产(%s)数据点(%s)的上数不是同数据，继续循环", device_id, supervision.input.tag->ID);
      // Counts a full period from now, not from the due time, so a late firing shifts the phase.
      ArmNext(supervision, clock.Now() + period);
      return;
    }
    // Without ownership or moving data, a period with no reports at all goes on to the work like
    // one with equal values.
    if (ownership_ && data_may_move_ && reports == 0) {
      // No data at all for a period: a broker sends this device's data to
      // another member now, which supervises it.
      log::Debugf("supervision %s ended: no data came through this instance for a period", supervision.key);
      End(supervision);
      return;
    }
  }

  const FireOutcome outcome = work_.Fire(supervision);
  if (outcome.end) {
    End(supervision);
    return;
  }
  // Read after the work, which may have taken long; NextTick then skips the ticks that passed
  // meanwhile.
  const TimePoint now = clock.Now();
  TimePoint next;
  // A retry ignores a changed period, and a period equal to the current one is not new, so the
  // phase is kept.
  const bool new_period =
      !outcome.retry && outcome.period_seconds && *outcome.period_seconds != supervision.period_seconds;
  if (new_period) supervision.period_seconds = *outcome.period_seconds;
  // A retry goes before a named due time, that before a new period, and that before the regular
  // tick. A period of 3 seconds retries after 3, one of 60 after 5.
  if (outcome.retry) {
    // The warning of this period is still owed: try again soon, unless data
    // come meanwhile (checked against the retry's own due time).
    next = now + std::min(period, std::chrono::duration_cast<Ticks>(Supervisor::kRetryAfter));
  } else if (outcome.next_due) {
    next = *outcome.next_due;
  } else if (new_period) {
    next = now + Seconds(supervision.period_seconds);
  } else {
    next = NextTick(due, period, now);
  }
  if (supervision.kind == Kind::kNoData) {
    // Data that came while the warning was made restart the countdown.
    const TimePoint refreshed(Ticks(supervision.refreshed_at_.load(std::memory_order_relaxed)));
    // Uses the period as just updated. With period 10, a firing due at 10 and data at 12, the tick
    // would be 20 but the countdown ends at 22.
    next = std::max(next, refreshed + Seconds(supervision.period_seconds));
  }
  ArmNext(supervision, next);
}

}  // namespace computed::supervise
