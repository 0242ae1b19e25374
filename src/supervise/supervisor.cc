#include "supervise/supervisor.h"

#include <algorithm>

#include "convert/formatx.h"
#include "log/logger.h"
#include "metrics/service_metrics.h"

namespace computed::supervise {
namespace {

using Ticks = TimePoint::duration;

metrics::Gauge& ActiveGauge(Kind kind) {
  return metrics::Service().supervisions_active[kind == Kind::kNoData ? metrics::Index(metrics::WarnKind::kNoData)
                                                                      : metrics::Index(metrics::WarnKind::kSameValue)];
}

Ticks Seconds(int64_t seconds) { return std::chrono::duration_cast<Ticks>(std::chrono::seconds(seconds)); }

// The first tick of a period-`period` ticker started at `due` that lies
// after `now`: a late firing drops the ticks it missed.
TimePoint NextTick(TimePoint due, Ticks period, TimePoint now) {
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
  const std::string& id = input.tag->ID;
  const auto& own = input.device->Settings;
  if (entity::FindTag(own.Device, own.Computed, id) != nullptr) return input;
  if (const entity::Tag* model_tag = entity::FindTag(input.model->Device, input.model->Computed, id)) {
    if (model_tag != input.tag.get()) input.tag = std::shared_ptr<const entity::Tag>(input.model, model_tag);
  }
  return input;
}

}  // namespace

Supervision::Supervision(Supervisor& owner, Kind kind, std::string key, size_t project_size, int64_t period_seconds,
                         SupervisionInput input, TimePoint now)
    : kind(kind),
      key(std::move(key)),
      period_seconds(period_seconds),
      input(ShareTagWithModel(std::move(input))),
      owner_(owner),
      project_size_(static_cast<uint32_t>(project_size)),
      refreshed_at_(now.time_since_epoch().count()) {}

void Supervision::OnDue(TimePoint due) { owner_.Fire(*this, due); }

void Supervision::Raised(RaisedWarning warning) {
  std::lock_guard lock(raised_mutex_);
  raised_warning_ = std::move(warning);
  raised_.store(true, std::memory_order_release);
}

std::optional<RaisedWarning> Supervision::TakeRaised() {
  if (!raised_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(raised_mutex_);
  if (!raised_.exchange(false, std::memory_order_acq_rel)) return std::nullopt;
  return std::move(raised_warning_);
}

Supervisor::Supervisor(std::shared_ptr<TimerService> timers, FiringWork& work)
    : timers_(std::move(timers)), work_(work) {}

Supervisor::Shard& Supervisor::ShardOf(Kind kind, std::string_view key) const {
  return maps_[static_cast<size_t>(kind)][(std::hash<std::string_view>{}(key) >> 48) % kShards];
}

bool Supervisor::Start(Kind kind, std::string_view key, std::string_view project, int64_t period_seconds,
                       const SupervisionInput& input) {
  if (!key.starts_with(project)) return false;
  if (stopped_.load(std::memory_order_relaxed)) return false;
  Shard& shard = ShardOf(kind, key);
  const TimePoint now = timers_->clock().Now();
  std::shared_ptr<Supervision> started;
  {
    std::unique_lock lock(shard.mutex);
    if (shard.running.find(key) != shard.running.end()) return false;
    started =
        std::make_shared<Supervision>(*this, kind, std::string(key), project.size(), period_seconds, input, now);
    shard.running.emplace(started->key, started);
  }
  ActiveGauge(kind).Add(1);
  timers_->Arm(now + Seconds(period_seconds), std::move(started));
  return true;
}

std::shared_ptr<Supervision> Supervisor::Find(Kind kind, std::string_view key) const {
  Shard& shard = ShardOf(kind, key);
  std::shared_lock lock(shard.mutex);
  auto it = shard.running.find(key);
  return it == shard.running.end() ? nullptr : it->second;
}

std::shared_ptr<Supervision> Supervisor::Refresh(std::string_view key) {
  Shard& shard = ShardOf(Kind::kNoData, key);
  const TimePoint now = timers_->clock().Now();
  std::shared_lock lock(shard.mutex);
  auto it = shard.running.find(key);
  if (it == shard.running.end()) return nullptr;
  it->second->Refresh(now);
  return it->second;
}

size_t Supervisor::Size(Kind kind) const {
  size_t size = 0;
  for (Shard& shard : maps_[static_cast<size_t>(kind)]) {
    std::shared_lock lock(shard.mutex);
    size += shard.running.size();
  }
  return size;
}

void Supervisor::Stop() {
  stopped_.store(true);
  timers_->Stop();
}

void Supervisor::End(Supervision& supervision) {
  Shard& shard = ShardOf(supervision.kind, supervision.key);
  std::unique_lock lock(shard.mutex);
  auto it = shard.running.find(supervision.key);
  if (it == shard.running.end() || it->second.get() != &supervision) return;
  shard.running.erase(it);
  ActiveGauge(supervision.kind).Add(-1);
}

void Supervisor::Fire(Supervision& supervision, TimePoint due) {
  if (stopped_.load(std::memory_order_relaxed)) return;
  const Ticks period = Seconds(supervision.period_seconds);
  auto& clock = timers_->clock();
  if (supervision.kind == Kind::kNoData) {
    // A refresh since the timer was armed moved the countdown: no firing.
    const TimePoint refreshed(Ticks(supervision.refreshed_at_.load(std::memory_order_relaxed)));
    if (refreshed + period > due) {
      timers_->Arm(refreshed + period, supervision.shared_from_this());
      return;
    }
  } else {
    const int64_t changes = supervision.changes_.exchange(0, std::memory_order_relaxed);
    const std::string device_id = convert::InterfaceTypeToString(supervision.input.device->ID);
    log::Debugf("同数据报警定时时间到:%s,%s,%d", device_id, supervision.input.tag->ID, changes);
    if (changes != 0) {
      log::Debugf("资产(%s)数据点(%s)的上数不是同数据，继续循环", device_id, supervision.input.tag->ID);
      timers_->Arm(clock.Now() + period, supervision.shared_from_this());
      return;
    }
  }

  const FireOutcome outcome = work_.Fire(supervision);
  if (outcome.end) {
    End(supervision);
    return;
  }
  const TimePoint now = clock.Now();
  TimePoint next;
  if (outcome.retry) {
    // The warning of this period is still owed: try again soon, unless data
    // come meanwhile (checked against the retry's own due time).
    next = now + std::min(period, std::chrono::duration_cast<Ticks>(Supervisor::kRetryAfter));
  } else if (outcome.period_seconds && *outcome.period_seconds != supervision.period_seconds) {
    supervision.period_seconds = *outcome.period_seconds;
    next = now + Seconds(supervision.period_seconds);
  } else {
    next = NextTick(due, period, now);
  }
  if (supervision.kind == Kind::kNoData) {
    // Data that came while the warning was made restart the countdown.
    const TimePoint refreshed(Ticks(supervision.refreshed_at_.load(std::memory_order_relaxed)));
    next = std::max(next, refreshed + Seconds(supervision.period_seconds));
  }
  timers_->Arm(next, supervision.shared_from_this());
}

}  // namespace computed::supervise
