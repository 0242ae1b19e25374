// Partitions changing hands between the members: the supervisions' state
// through Redis, and the sweep of the partitions taken up.
//
// The state of one supervision is a field of the partition's hand-over hash
// (cache::HandoverKey), named cache::SupervisionStateField, whose value is
// {"kind", "project", "model", "device", "tag", "period" (seconds), "due"
// (wall-clock Unix ms of the next firing), "changes", "reports"}. The wall
// clock carries the due time across hosts; each member keeps its timers on
// its own monotonic clock.

#include <algorithm>
#include <map>
#include <unordered_set>

#include "cache/redis_keys.h"
#include "convert/formatx.h"
#include "convert/numberx.h"
#include "json/reader.h"
#include "json/writer.h"
#include "log/logger.h"
#include "metrics/service_metrics.h"
#include "store/query/query_option.h"
#include "supervise/task.h"

namespace computed::supervise {
namespace {

std::function<bool(uint32_t)> AnyOf(const std::vector<uint32_t>& partitions) {
  return [set = std::unordered_set<uint32_t>(partitions.begin(), partitions.end())](uint32_t partition) {
    return set.contains(partition);
  };
}

std::optional<Kind> KindNamed(std::string_view name) {
  if (name == KindName(Kind::kNoData)) return Kind::kNoData;
  if (name == KindName(Kind::kSameValue)) return Kind::kSameValue;
  return std::nullopt;
}

const std::string* TextOf(const json::Value& state, std::string_view name) {
  const json::Value* value = state.Find(name);
  return value && value->is_string() ? &value->as_string() : nullptr;
}

std::optional<int64_t> NumberOf(const json::Value& state, std::string_view name) {
  const json::Value* value = state.Find(name);
  if (!value || !value->is_number()) return std::nullopt;
  return convert::TruncateToInt64(value->as_double());
}

// One supervision's state as a member left it.
struct HandedOver {
  Kind kind = Kind::kNoData;
  std::string project, model, device, tag;
  int64_t period = 0;
  int64_t due = 0;
  int64_t changes = 0;
  int64_t reports = 0;
};

std::optional<HandedOver> ParseHandedOver(const std::string& text) {
  auto state = json::Parse(text);
  if (!state) return std::nullopt;
  const std::string* kind_name = TextOf(*state, "kind");
  const std::optional<Kind> kind = kind_name ? KindNamed(*kind_name) : std::nullopt;
  const std::string* project = TextOf(*state, "project");
  const std::string* model = TextOf(*state, "model");
  const std::string* device = TextOf(*state, "device");
  const std::string* tag = TextOf(*state, "tag");
  const std::optional<int64_t> period = NumberOf(*state, "period");
  const std::optional<int64_t> due = NumberOf(*state, "due");
  if (!kind || !project || !model || !device || !tag || !period || !due) return std::nullopt;
  return HandedOver{.kind = *kind,
                    .project = *project,
                    .model = *model,
                    .device = *device,
                    .tag = *tag,
                    .period = *period,
                    .due = *due,
                    .changes = NumberOf(*state, "changes").value_or(0),
                    .reports = NumberOf(*state, "reports").value_or(0)};
}

// Keeps the running sweep count while a task of the sweep pool lives, run or
// dropped by a stopping pool.
struct Sweeping {
  explicit Sweeping(std::atomic<size_t>& count) : count(count) { ++count; }
  ~Sweeping() { --count; }
  std::atomic<size_t>& count;
};

}  // namespace

void Task::Release(const std::vector<uint32_t>& partitions) {
  if (!deps_.ownership || partitions.empty()) return;
  std::vector<SupervisionState> states = supervisor_->HandOver(AnyOf(partitions));
  const TimePoint mono_now = deps_.clock->Now();
  const int64_t wall_now = NowMillis();
  std::map<uint32_t, store::redis::FieldValues> by_partition;
  for (const SupervisionState& state : states) {
    const int64_t due_millis =
        wall_now + std::chrono::duration_cast<std::chrono::milliseconds>(state.due - mono_now).count();
    auto text = json::Marshal(json::Value(json::Object{{"kind", KindName(state.kind)},
                                                       {"project", state.project},
                                                       {"model", state.input.model->ID},
                                                       {"device", convert::InterfaceTypeToString(state.input.device->ID)},
                                                       {"tag", state.input.tag->ID},
                                                       {"period", state.period_seconds},
                                                       {"due", due_millis},
                                                       {"changes", state.changes},
                                                       {"reports", state.reports}}));
    if (!text) {
      log::Errorf("supervision %s not handed over: %s", state.key, text.error());
      continue;
    }
    by_partition[state.partition].emplace_back(cache::SupervisionStateField(KindName(state.kind), state.key),
                                               std::move(*text));
  }
  for (auto& [partition, fields] : by_partition) {
    // Not the service's lifetime: a graceful stop hands over after it ended.
    auto [ctx, cancel] = util::Context::Background().WithTimeout(deps_.call_timeout);
    const util::CancelOnExit release(cancel);
    const std::string key = cache::HandoverKey(deps_.server_name, partition);
    auto written = deps_.redis->TxPipeline();
    written.HSet(ctx, key, fields);
    // Abandoned state goes by itself.
    written.Do(ctx, {"PEXPIRE", key,
                     std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kHandoverLifetime).count())});
    if (auto done = written.Exec(ctx); !done) {
      log::Errorf("partition %d: %d supervisions not handed over: %s", partition, fields.size(), done.error());
      continue;
    }
    metrics::Service().cluster_handovers.Inc();
    log::Infof("partition %d: %d supervisions handed over", partition, fields.size());
  }
}

void Task::Lost(const std::vector<uint32_t>& partitions) {
  if (!deps_.ownership || partitions.empty()) return;
  const size_t ended = supervisor_->EndPartitions(AnyOf(partitions));
  log::Infof("%d partitions lost: %d supervisions ended", partitions.size(), ended);
}

void Task::Adopt(const std::vector<uint32_t>& partitions) {
  if (!deps_.ownership || partitions.empty()) return;
  for (uint32_t partition : partitions) AdoptHandedOver(partition);
  // What a member that crashed left unsupervised: the sweep finds the tags
  // that have been silent; those resumed above are not started twice.
  SweepPartitions(partitions);
}

void Task::AdoptHandedOver(uint32_t partition) {
  auto [ctx, cancel] = lifetime_.first.WithTimeout(deps_.call_timeout);
  const util::CancelOnExit release(cancel);
  const std::string key = cache::HandoverKey(deps_.server_name, partition);
  auto taken = deps_.redis->TxPipeline();
  auto all = taken.HGetAll(ctx, key);
  taken.Del(ctx, {key});
  if (auto done = taken.Exec(ctx); !done) {
    log::Errorf("partition %d: hand-over not read, the sweep catches up: %s", partition, done.error());
    return;
  }
  const std::map<std::string, std::string>& fields = *all->Result();
  if (fields.empty()) return;
  metrics::Service().cluster_handovers.Inc();
  const TimePoint mono_now = deps_.clock->Now();
  const int64_t wall_now = NowMillis();
  size_t resumed = 0;
  for (const auto& [field, text] : fields) {
    const std::optional<HandedOver> state = ParseHandedOver(text);
    if (!state) {
      log::Warnf("partition %d: hand-over state %s is not one: %s", partition, field, text);
      continue;
    }
    const std::string& project = state->project;
    const std::string& model_id = state->model;
    const std::string& device_id = state->device;
    const std::string& tag_id = state->tag;
    const int64_t period = state->period;
    auto model = deps_.caches.models->Get(ctx, project, model_id);
    if (!model) {
      log::Warnf("supervision %s not resumed: model %s: %s", field, model_id, model.error());
      continue;
    }
    auto device = deps_.caches.devices->Get(ctx, project, model_id, std::string_view(device_id));
    if (!device) {
      log::Warnf("supervision %s not resumed: device %s: %s", field, device_id, device.error());
      continue;
    }
    // The tag shared with the record that defines it, as the sweep does.
    const auto& own = (*device)->Settings;
    std::shared_ptr<const entity::Tag> tag;
    if (const entity::Tag* found = entity::FindTag(own.Device, own.Computed, tag_id)) {
      tag = std::shared_ptr<const entity::Tag>(*device, found);
    } else if (const entity::Tag* in_model = entity::FindTag((*model)->Device, (*model)->Computed, tag_id)) {
      tag = std::shared_ptr<const entity::Tag>(*model, in_model);
    } else {
      log::Debugf("supervision %s not resumed: the tag is gone", field);
      continue;
    }
    const SupervisionInput input{*model, *device, std::move(tag)};
    const std::string supervision_key = SupervisionKey(project, input);
    if (!UsablePeriod(supervision_key, period, json::Value(period))) continue;
    // Data that came first started a supervision already: it is the fresher.
    if (supervisor_->Find(state->kind, supervision_key)) continue;
    // Wide arithmetic: the due time read may be anything; one past comes at
    // once, one in the future at most a period from now.
    const __int128 wait = static_cast<__int128>(state->due) - wall_now;
    const int64_t wait_millis = static_cast<int64_t>(std::clamp<__int128>(wait, 0, __int128{period} * 1000));
    if (supervisor_->Resume(state->kind, supervision_key, project, period, input, partition,
                            mono_now + std::chrono::milliseconds(wait_millis), state->changes, state->reports)) {
      ++resumed;
    }
  }
  log::Infof("partition %d: %d of %d supervisions handed over resumed", partition, resumed, fields.size());
}

void Task::SweepPartitions(std::vector<uint32_t> partitions) {
  auto only = std::make_shared<const std::vector<uint32_t>>(std::move(partitions));
  sweep_pool_->Submit([this, only, sweeping = std::make_shared<Sweeping>(sweeping_)] {
    const std::optional<std::vector<std::string>> projects = ProjectIds();
    if (!projects) return;
    // Each project on a thread of its own; this task does not wait for
    // them, so that a pool of one thread cannot hold itself up.
    for (const std::string& project : *projects) {
      sweep_pool_->Submit([this, only, id = project, counted = std::make_shared<Sweeping>(sweeping_)] {
        SweepProject(id, only);
      });
    }
  });
}

}  // namespace computed::supervise
