/*
 * Runs the supervisions of tags that stop sending or keep repeating one value, from the arrival of
 * data to the warning and its recovery. Arriving data refresh a running supervision or start one;
 * when its timer fires, Fire reads the tag, rule, device and model afresh, decides whether a
 * warning is still owed and sends it through RaiseClaimed. With partition ownership, members share
 * state in Redis: notes of received data and claims on warnings, so that one member's firing takes
 * account of what another did. Due times use one clock, and times compared between members use the
 * wall clock.
 */
#include "supervise/task.h"

#include <algorithm>
#include <charconv>

#include "cache/redis_keys.h"
#include "cache/value_key.h"
#include "convert/copy.h"
#include "convert/formatx.h"
#include "convert/numberx.h"
#include "expr/template/department.h"
#include "json/reader.h"
#include "log/logger.h"
#include "metrics/service_metrics.h"
#include "mq/mq.h"
#include "mq/mqtt/object_id.h"
#include "store/redis/reply.h"
#include "supervise/debug_line.h"
#include "supervise/warning_setting.h"
#include "util/format.h"

namespace computed::supervise {
namespace {

// How often a member notes a tag's data for the others at most: a tenth of
// the period, at most kShareEvery. A note counts until the next was due, so
// that a warning comes at most that much late, never early.
int64_t ShareEveryMillis(int64_t period_seconds) {
  // ShareReceipt spaces its notes by this value and StoredMillis adds the same value to another
  // member's note, so both must keep using one formula. A 60 s period gives 6000 ms, or
  // kShareEvery if that is shorter.
  return std::min<int64_t>(Task::kShareEvery.count(), period_seconds * 1000 / 10);
}

constexpr auto kBadPeriodLogEvery = std::chrono::hours(1);
// The longest period a timer holds: its time points count nanoseconds, which
// reach about 292 years past 1970.
constexpr int64_t kMaxPeriodSeconds = int64_t{100} * 366 * 24 * 3600;

// A device id may be a number in its record, while supervision keys, Redis fields and rule lookups
// need text. Going through one conversion keeps them all in agreement.
std::string DeviceText(const SupervisionInput& input) { return convert::InterfaceTypeToString(input.device->ID); }

// The warning of a firing of `rule` for tag `tag_id` of the records read
// afresh; `suffix` names the kind (":timeout", ":sameValue").
WarningMessage FiredWarning(const entity::GeneralTagTimeoutWarn& rule, const entity::TableFunctionSchemaStruct& model,
                            const entity::TableFunctionDataSchemaStruct& device, std::string_view model_id,
                            std::string_view device_id, std::string_view tag_id, std::string_view suffix,
                            std::pair<bool, bool> flags, int64_t now_seconds) {
  json::Object variables{{"tableId", model.ID}, {"tableDataName", device.Name}, {"tableDataId", device.ID}};
  WarningMessage warning;
  warning.Desc = convert::TemplateVariableMapping(rule.Description, variables);
  if (warning.Desc.empty()) log::Warnf("资产(%s)的报警规则的报警描述字段不存在或类型错误", device_id);
  warning.Type = rule.WarnType;
  warning.Level = rule.Level;
  warning.Table = json::Object{{"id", model.ID}, {"title", model.Title}};
  warning.TableID = std::string(model_id);
  warning.TableDataID = device.ID;
  warning.TableData = json::Object{{"id", device.ID}, {"name", device.Name}};
  // A rule without an id gets one made from what it watches: model m1, device 7 and tag temp give
  // "m1:7:temp:timeout", while a rule with id r9 gives "r9:timeout". The suffix keeps the two
  // kinds of warning apart when they share a rule id or a tag.
  warning.RuleID =
      (rule.RuleID.empty() ? util::Format("%s:%s:%s", model_id, device_id, tag_id) : rule.RuleID) + std::string(suffix);
  warning.Time = now_seconds;
  // The order matters, as both flags are plain booleans: DeliveryFlagsOf returns handle first and
  // alert second.
  std::tie(warning.Handle, warning.Alert) = flags;
  return warning;
}

}  // namespace

// The key holds no kind, so the no-data and same-value supervisions of one tag share it, for
// example "p:m1:7:temp". Wherever the two must stay apart, as in the supervisor's Find or the
// claim key, the kind is given besides.
std::string SupervisionKey(std::string_view project, const SupervisionInput& input) {
  return util::Format("%s:%s:%s:%s", project, input.model->ID, DeviceText(input), input.tag->ID);
}

// The text becomes part of the claim's key in Redis. Members that used different words for one
// kind would not see each other's claims and would both warn.
std::string_view KindName(Kind kind) { return kind == Kind::kNoData ? "noData" : "sameValue"; }

Task::Task(TaskDeps deps) : deps_(std::move(deps)) {
  // The defaults must be in place before the timers and the log throttle below take their copies
  // of the clock.
  if (!deps_.clock) deps_.clock = std::make_shared<store::cron::SteadyClock>();
  if (!deps_.wall_clock) deps_.wall_clock = std::make_shared<store::cron::SystemClock>();
  // Each pool has at least one thread even if configured with zero. The per-project share is
  // rounded down but never below one: 8 workers give 2, and 3 workers give 1 rather than 0, which
  // would let no firing run.
  const size_t workers = std::max<size_t>(deps_.workers, 1);
  pool_ = std::make_shared<util::WorkerPool>(workers);
  sweep_pool_ = std::make_shared<util::WorkerPool>(std::max<size_t>(deps_.sweep_workers, 1));
  // A project whose backends hang holds a quarter of the threads at most.
  timers_ = std::make_shared<TimerService>(deps_.clock, pool_, std::max<size_t>(workers / 4, 1));
  bad_periods_logged_ = std::make_unique<log::LogThrottle>(
      kBadPeriodLogEvery, [clock = deps_.clock] { return clock->Now().time_since_epoch(); });
  supervisor_ = std::make_unique<Supervisor>(timers_, *this, deps_.ownership, deps_.share_receipts);
}

// An explicit Stop is followed by this one, so each step of Stop has to bear being repeated.
Task::~Task() { Stop(); }

// The lifetime is cancelled first: the contexts of firings, sweeps and publications derive from
// it, so calls that wait on a backend can give up before the pools are stopped. The supervisor
// goes before the pools, as its firings run on them.
void Task::Stop() {
  lifetime_.second();
  supervisor_->Stop();
  sweep_pool_->Stop();
  pool_->Stop();
}

// The sweep part counts projects from before they are submitted until their task is destroyed, so
// those still waiting in the queue are included.
size_t Task::Unfinished() { return timers_->Running() + sweeping_.load(); }

// Bounds a whole firing, not each call in it, by the shorter of the call timeout and half the
// period, so that a firing gives up before the next one is due. A 10 s period allows at most 5000
// ms; a period of zero or less is taken as 1 s and allows 500 ms.
std::pair<util::Context, std::function<void()>> Task::FiringContext(int64_t period_seconds) const {
  const auto half_period = std::chrono::milliseconds(std::max<int64_t>(period_seconds, 1) * 500);
  return lifetime_.first.WithTimeout(std::min(deps_.call_timeout, half_period));
}

// Each backend call of a sweep gets a timeout of its own under the context passed in, so one slow
// call does not use up the time of those after it. The caller runs the returned function once the
// call is over.
std::pair<util::Context, std::function<void()>> Task::SweepCallContext(const util::Context& project_ctx) const {
  return project_ctx.WithTimeout(deps_.call_timeout);
}

// The result has three cases that callers must tell apart: an error means the rules could not be
// read, an empty value means no rule governs the tag and its own setting is tried next, and a
// value is the rule that takes precedence over that setting.
GoverningRuleResult Task::getRuleTimeoutWarn(std::string_view project, std::string_view model_id,
                                             const json::Value& device_id, std::string_view tag_id) {
  return GoverningRule(*deps_.rules, kTimeoutRuleType, project, model_id, device_id, tag_id);
}

GoverningRuleResult Task::getRuleSameValueWarn(std::string_view project, std::string_view model_id,
                                               const json::Value& device_id, std::string_view tag_id) {
  return GoverningRule(*deps_.rules, kSameValueRuleType, project, model_id, device_id, tag_id);
}

RuleListResult Task::RuleList(std::string_view project, std::string_view rule_type) {
  return deps_.rules->List(project, rule_type, "资产");
}

// Guards every start and every firing against periods that a timer cannot hold. The limit is
// 3,162,240,000 s, which is about 3.2e18 ns and still fits in 64 bits when added to the present
// time. Multiplying an accepted period by 1000 cannot overflow either.
bool Task::UsablePeriod(const std::string& key, int64_t period_seconds, const json::Value& interval) {
  if (period_seconds > 0 && period_seconds <= kMaxPeriodSeconds) return true;
  // An unusable rule is met again with new data and at each sweep, so the message is throttled by
  // supervision key instead of being logged every time.
  if (bad_periods_logged_->Admit(key, {}, log::Level::kWarning)) {
    if (period_seconds > 0) {
      log::Warnf("supervision %s not started: warnInterval %v is longer than %d seconds", key, interval,
                 kMaxPeriodSeconds);
    } else {
      log::Warnf("supervision %s not started: warnInterval %v has no whole second", key, interval);
    }
  }
  return false;
}

// False means that nothing new was started, either because the period is unusable or because the
// supervisor declined. Callers that need the supervision itself have to look it up afterwards.
bool Task::StartNoData(const std::string& key, std::string_view project, int64_t period_seconds,
                       const json::Value& interval, const SupervisionInput& input, uint32_t partition) {
  if (!UsablePeriod(key, period_seconds, interval)) return false;
  return supervisor_->Start(Kind::kNoData, key, project, period_seconds, input,
                            PartitionFor(project, input, partition));
}

// Passing kNoPartition asks for the partition to be worked out from the device, and a known one is
// returned as it is. Without ownership the answer is kNoPartition whatever was passed in.
uint32_t Task::PartitionFor(std::string_view project, const SupervisionInput& input, uint32_t partition) const {
  if (!deps_.ownership) return cluster::kNoPartition;
  if (partition != cluster::kNoPartition) return partition;
  return deps_.ownership->PartitionOfDevice(project, input.model->ID, DeviceText(input));
}

// Firings ask this after their slow reads, just before they claim the warning, because ownership
// can move or the supervision can end while they wait. Without ownership, only the end of the
// supervision counts.
bool Task::MayWarn(const Supervision& supervision) const {
  if (supervision.Ended()) return false;
  return !deps_.ownership || deps_.ownership->Owns(supervision.partition());
}

// Takes the arrival of data as proof that the tag sends. A running supervision is refreshed, and
// one is started only if none runs. A rule whose period cannot be converted returns before either,
// so the running timer is left as it is.
void Task::timeoutWarnHandle(std::string_view project, const json::Object& /*fields*/,
                             const entity::GeneralTagTimeoutWarn& rule, const SupervisionInput& input,
                             uint32_t partition) {
  auto period_seconds = PeriodSeconds(rule);
  if (!period_seconds) return;
  const std::string key = SupervisionKey(project, input);
  partition = PartitionFor(project, input, partition);
  // The value a refresh carries is not looked at: the refresh is the news.
  if (auto running = supervisor_->Refresh(key, partition)) {
    ShareReceipt(project, input, *running, *period_seconds);
    if (deps_.recovery) {
      // Taking the note removes it, so later data do not publish a second recovery for the same
      // warning.
      if (auto raised = running->TakeRaised()) PublishRecovery(*running, std::move(*raised));
    }
    return;
  }
  StartNoData(key, project, *period_seconds, rule.WarnInterval, input, partition);
  // Looked up again because StartNoData may have refused the period. Without a supervision there
  // is nothing to keep the turns of sharing, and no receipt is written.
  if (auto started = supervisor_->Find(Kind::kNoData, key)) ShareReceipt(project, input, *started, *period_seconds);
}

void Task::ShareReceipt(std::string_view project, const SupervisionInput& input, Supervision& supervision,
                        int64_t period_seconds) {
  if (!deps_.ownership || !deps_.share_receipts || !deps_.redis) return;
  // Often enough that a member reading it within a period sees data that
  // came within it.
  const int64_t now = NowMillis();
  // Data may come many times a second, yet for a 60 s period this lets at most one note through
  // every 6 s.
  if (!supervision.TakeShareTurn(now, ShareEveryMillis(period_seconds))) return;
  auto [ctx, cancel] = lifetime_.first.WithTimeout(deps_.call_timeout);
  const util::CancelOnExit release(cancel);
  const std::string key = cache::ReceiptsKey(deps_.server_name, project, input.model->ID);
  auto written = deps_.redis->Pipeline();
  // StoredMillis parses this text, so the form must change in both places. One hash holds the
  // notes of all devices of a model, and its expiry is for the whole hash: each note written for
  // the model renews the lifetime of all the others.
  written.HSet(ctx, key,
               {{cache::ModelValuesField(DeviceText(input), input.tag->ID), util::Format("%d|%s", now, deps_.instance_id)}});
  // Devices that are gone leave nothing behind for long.
  written.Do(ctx, {"PEXPIRE", key, std::to_string(std::chrono::milliseconds(kReceiptsLifetime).count())});
  if (auto done = written.Exec(ctx); !done) {
    log::Warnf("receipt of %s not shared with the other members: %s", supervision.key, done.error());
  }
}

// Unlike the no-data handler, this one looks at the value: a running supervision is told whether
// it changed, and only a change publishes a recovery. The period is checked against the timer's
// limits only when a supervision is to be started.
void Task::sameValueWarnHandle(std::string_view project, const json::Object& fields,
                               const entity::GeneralTagTimeoutWarn& rule, const SupervisionInput& input,
                               uint32_t partition) {
  auto period_seconds = PeriodSeconds(rule);
  if (!period_seconds) {
    log::Debugf("同数据报警协程间隔转数字失败:%s,%+v", period_seconds.error(), rule.WarnInterval);
    return;
  }
  const std::string key = SupervisionKey(project, input);
  if (auto running = supervisor_->Find(Kind::kSameValue, key)) {
    const std::string value_key = cache::ValueKey(input.model->ID, DeviceText(input), input.tag->ID);
    // The comparison needs the cache to hold the value from before this arrival. If the new value
    // were stored there first, it would be compared with itself and no change would be seen.
    auto previous = deps_.caches.tag_values->Load(project, value_key);
    int64_t change = 0;
    if (previous) {
      auto value = fields.find(input.tag->ID);
      // Data without this tag, or with null for it, say nothing of its value, so nothing is
      // reported. When no earlier value is cached, the check is skipped and the arrival is
      // reported as unchanged.
      if (value == fields.end() || value->second.is_null()) return;
      // With 20 cached, an incoming 20 reports 0 and an incoming 21 reports 1.
      change = cache::SameLatestValue(*previous, value->second) ? 0 : 1;
    }
    // MayWarn judges ownership by the partition kept in the supervision, so it is brought up to
    // date with each arrival.
    running->SetPartition(PartitionFor(project, input, partition));
    running->Report(change);
    if (change != 0 && deps_.recovery) {
      if (auto raised = running->TakeRaised()) PublishRecovery(*running, std::move(*raised));
    }
    if (log::Default().Enabled(log::Level::kDebug)) {
      log::Debugf("同数据报警refreshChannel:%s,%s,%+v,%d", DeviceText(input), input.tag->ID, change, running->Changes());
    }
    return;
  }
  if (!UsablePeriod(key, *period_seconds, rule.WarnInterval)) return;
  if (supervisor_->Start(Kind::kSameValue, key, project, *period_seconds, input,
                         PartitionFor(project, input, partition))) {
    DebugStart("该数据点初次启动同数据报警协程:", input);
  }
}

// Missing settings and a rule without a type both give false for both flags, and the warning is
// still raised. Only settings that cannot be converted give no value, with the reason in
// conversion_error, and both firings then end the supervision. The conversion comes first, so it
// can fail even for a rule without a type.
std::optional<std::pair<bool, bool>> Task::DeliveryFlagsOf(const util::Context& ctx, std::string_view project,
                                                           const json::Value& warn_type,
                                                           util::Status* conversion_error) {
  auto settings = deps_.caches.settings->Get(ctx, project);
  if (!settings) return std::make_pair(false, false);
  WarningSetting warning;
  if (auto copied = convert::CopyByJson(&warning, &(*settings)->Warning); !copied) {
    *conversion_error = copied;
    return std::nullopt;
  }
  if (warn_type.is_null()) return std::make_pair(false, false);
  DeliveryFlags flags = MergeWarnTypeAndSetting(warn_type, warning.WarningKind);
  return std::make_pair(flags.handle, flags.alert);
}

FireOutcome Task::Fire(Supervision& supervision) {
  return supervision.kind == Kind::kNoData ? FireNoData(supervision) : FireSameValue(supervision);
}

// Nothing from the start of the supervision is trusted to be current, so the tag, its rule, the
// device and the model are read again. What is gone, suppressed or no longer governed by a rule
// ends the supervision; what may only be slow is retried.
FireOutcome Task::FireNoData(Supervision& supervision) {
  auto [ctx, cancel] = FiringContext(supervision.period_seconds);
  const util::CancelOnExit release(cancel);
  const SupervisionInput& input = supervision.input;
  const std::string project(supervision.project());
  const std::string& model_id = input.model->ID;
  const std::string device_id = DeviceText(input);
  const std::string& tag_id = input.tag->ID;
  const FireOutcome end{.end = true};
  // A backend too slow for the firing's deadline ends nothing: the warning
  // is owed and the firing tries again soon.
  const FireOutcome retry{.retry = true};

  auto tag = deps_.caches.tag_definitions->FindLocalCache(ctx, project, model_id, std::string_view(device_id), tag_id);
  if (!tag) {
    log::Warnf("获取资产(%s)的数据点(%s)缓存失败:%s", device_id, tag_id, tag.error());
    // A failed lookup alone does not tell a deleted tag from a slow backend. If the context is
    // done, the failure may be due to the deadline and the firing is retried; otherwise the tag is
    // taken as gone.
    if (ctx.Done()) return retry;
    log::Debugf("资产(%s)数据点(%s)的超时定时报警的数据点可能已不存在", device_id, tag_id);
    return end;
  }
  auto found = getRuleTimeoutWarn(project, model_id, json::Value(device_id), tag_id);
  if (!found) {
    log::Errorf("获取资产(%s)的数据点(%s)长时间不上数报警规则缓存失败:%s", device_id, tag_id, found.error());
    return retry;
  }
  entity::GeneralTagTimeoutWarn rule;
  if (*found) {
    rule = **found;
  } else if (OwnSettingGoverns((*tag)->TimeoutWarn)) {
    rule = (*tag)->TimeoutWarn;
  } else {
    log::Debugf("资产(%s)数据点(%s)的超时定时报警终止", device_id, tag_id);
    return end;
  }
  // A period that cannot be converted leaves the field empty, and the firing goes on with the
  // period the supervision already has. One that converts but is out of range ends the supervision
  // instead.
  FireOutcome outcome;
  if (auto period_seconds = PeriodSeconds(rule); !period_seconds) {
    log::Errorf("项目(%s)资产(%s)的数据点(%s)报警间隔转数字失败:%s", project, device_id, tag_id, period_seconds.error());
  } else {
    outcome.period_seconds = *period_seconds;
    if (!UsablePeriod(supervision.key, *outcome.period_seconds, rule.WarnInterval)) return end;
  }
  auto device = deps_.caches.devices->Get(ctx, project, model_id, std::string_view(device_id));
  if (!device) {
    log::Errorf("资产(%s)缓存从Redis获取失败:%s", device_id, device.error());
    return ctx.Done() ? retry : end;
  }
  // Suppression ends the supervision rather than skipping one warning. Once it is lifted, a sweep
  // or new data can start another.
  if ((*device)->Settings.Warning.RestrainWarning) {
    log::Debugf("资产(%s)数据点(%s)的超时定时报警被抑制", device_id, tag_id);
    return end;
  }
  auto model = deps_.caches.models->Get(ctx, project, model_id);
  if (!model) {
    log::Errorf("资产(%s)所属模型(%s)缓存从Redis获取失败:%s", device_id, model_id, model.error());
    return ctx.Done() ? retry : end;
  }
  util::Status conversion;
  auto flags = DeliveryFlagsOf(ctx, project, rule.WarnType, &conversion);
  if (!flags) {
    log::Errorf("资产(%s)系统配置从实体转结构体失败:%s", device_id, conversion.error());
    return end;
  }
  std::vector<std::string> departments;
  // The departments are an addition: if they cannot be read, the list stays empty and the warning
  // still goes out.
  auto related = expr::tmpl::GetDeptRelateFieldList(ctx, deps_.caches.records.get(), project, model_id, device_id);
  if (!related) {
    log::Warnf("资产(%s)的部门字段不存在或类型错误", device_id);
  } else if (*related) {
    departments = std::move(**related);
  }
  // Handed over or lost meanwhile: the next owner warns, if anyone. A
  // supervision handed over goes on there from the state it left.
  if (!MayWarn(supervision)) return supervision.Ended() ? outcome : end;
  const int64_t period_seconds = outcome.period_seconds.value_or(supervision.period_seconds);
  if (deps_.ownership) {
    // Another member may have received the tag's data since this one last
    // did (a broker moved the device, or the partition changed hands).
    auto stored = StoredMillis(ctx, project, model_id, device_id, tag_id, period_seconds);
    if (!stored) {
      log::Warnf("项目(%s)资产(%s)的数据点(%s)的最新数据时间读取失败,仍然报警:%s", project, device_id, tag_id,
                 stored.error());
    } else if (*stored) {
      // With a 60 s period and data that count until 20 s ago, 40,000 ms remain and the next
      // firing is due then. Data stamped an hour ahead would leave 3,660,000 ms, which is cut to
      // one period, so a wrong clock cannot silence the tag for long.
      const int64_t now_millis = NowMillis();
      // Wide arithmetic: the stored time may be anything.
      const __int128 ahead =
          static_cast<__int128>((*stored)->counts_until) + __int128{period_seconds} * 1000 - now_millis;
      if (ahead > 0) {
        // A stored time in the future counts as now.
        const int64_t wait = static_cast<int64_t>(std::min<__int128>(ahead, __int128{period_seconds} * 1000));
        log::Debugf("资产(%s)数据点(%s)在别的实例有新数据,%dms后再判断", device_id, tag_id, wait);
        outcome.next_due = deps_.clock->Now() + std::chrono::milliseconds(wait);
        return outcome;
      }
    }
  }
  return RaiseClaimed(
      ctx, supervision, outcome, period_seconds, project, (*device)->Name, tag_id,
      FiredWarning(rule, **model, **device, model_id, device_id, tag_id, ":timeout", *flags, NowMillis() / 1000),
      departments);
}

// Goes through the same steps as FireNoData, but with the same-value rule and setting, the last
// value attached, and the departments taken from the device's settings. It does not ask Redis for
// data received by other members.
FireOutcome Task::FireSameValue(Supervision& supervision) {
  auto [ctx, cancel] = FiringContext(supervision.period_seconds);
  const util::CancelOnExit release(cancel);
  const SupervisionInput& input = supervision.input;
  const std::string project(supervision.project());
  const std::string& model_id = input.model->ID;
  const std::string device_id = DeviceText(input);
  const std::string& tag_id = input.tag->ID;
  const FireOutcome end{.end = true};
  const FireOutcome retry{.retry = true};

  auto tag = deps_.caches.tag_definitions->FindLocalCache(ctx, project, model_id, std::string_view(device_id), tag_id);
  if (!tag) {
    log::Warnf("获取资产(%s)的数据点(%s)缓存失败:%s", device_id, tag_id, tag.error());
    if (ctx.Done()) return retry;
    log::Debugf("模型(%s)下资产(%s)数据点(%s)的同数据定时报警数据点可能已不存在", model_id, device_id, tag_id);
    return end;
  }
  auto found = getRuleSameValueWarn(project, model_id, json::Value(device_id), tag_id);
  if (!found) {
    log::Errorf("获取资产(%s)的数据点(%s)同数据报警规则缓存失败:%s", device_id, tag_id, found.error());
    return retry;
  }
  entity::GeneralTagTimeoutWarn rule;
  if (*found) {
    rule = **found;
  } else if (OwnSettingGoverns((*tag)->SameValueWarn)) {
    rule = (*tag)->SameValueWarn;
  } else {
    log::Debugf("模型(%s)下资产(%s)数据点(%s)的同数据定时报警终止:%+v", model_id, device_id, tag_id, json::Value());
    return end;
  }
  FireOutcome outcome;
  if (auto period_seconds = PeriodSeconds(rule); !period_seconds) {
    log::Errorf("项目(%s)资产(%s)的数据点(%s)报警间隔转数字失败:%s", project, input.device->Name, tag_id,
                period_seconds.error());
  } else {
    outcome.period_seconds = *period_seconds;
    if (!UsablePeriod(supervision.key, *outcome.period_seconds, rule.WarnInterval)) return end;
  }
  auto device = deps_.caches.devices->Get(ctx, project, model_id, std::string_view(device_id));
  if (!device) {
    log::Errorf("资产缓存从Redis获取失败:%s", device.error());
    return ctx.Done() ? retry : end;
  }
  if ((*device)->Settings.Warning.RestrainWarning) {
    log::Debugf("资产(%s)数据点(%s)的同数据定时报警被抑制", device_id, tag_id);
    return end;
  }
  auto model = deps_.caches.models->Get(ctx, project, model_id);
  if (!model) {
    log::Errorf("模型缓存从Redis获取失败:%s", model.error());
    return ctx.Done() ? retry : end;
  }
  json::Array fields;
  const std::string value_key =
      cache::ValueKey((*model)->ID, convert::InterfaceTypeToString((*device)->ID), (*tag)->ID);
  if (auto last = deps_.caches.tag_values->Load(project, value_key)) {
    // The value goes into a copy, so the cached definition keeps its own. If no value is cached or
    // the conversion fails, the warning is sent with no fields.
    entity::Tag with_value = **tag;
    with_value.Value = *last;
    json::Value as_json;
    if (convert::CopyByJson(&as_json, &with_value)) fields.push_back(std::move(as_json));
  }
  util::Status conversion;
  auto flags = DeliveryFlagsOf(ctx, project, rule.WarnType, &conversion);
  if (!flags) {
    log::Errorf("系统配置从实体转结构体失败:%s", conversion.error());
    return end;
  }
  WarningMessage warning =
      FiredWarning(rule, **model, **device, model_id, device_id, tag_id, ":sameValue", *flags, NowMillis() / 1000);
  warning.Fields = std::move(fields);
  if (!MayWarn(supervision)) return supervision.Ended() ? outcome : end;
  return RaiseClaimed(ctx, supervision, outcome, outcome.period_seconds.value_or(supervision.period_seconds),
                      project, (*device)->Name, tag_id, std::move(warning),
                      (*device)->Settings.DepartmentIds);
}

// The steps depend on their order: claim, note the warning as raised, send, then either renew the
// claim or undo both. The outcome passed in is returned when the firing is settled, and a retry
// replaces it only when the send certainly reached nobody.
FireOutcome Task::RaiseClaimed(const util::Context& ctx, Supervision& supervision, FireOutcome outcome,
                               int64_t period_seconds, const std::string& project, const std::string& device_name,
                               const std::string& tag_id, WarningMessage warning,
                               const std::vector<std::string>& departments) {
  const WarningClaim claim = ClaimWarning(ctx, supervision, period_seconds);
  if (!claim.granted) {
    // Raised by another member: the next is due a period after it.
    if (claim.raised_at) {
      // A warning raised 10 s ago under a 60 s period puts this member's next firing 50 s from
      // now. The clamp covers clocks that disagree: a claim from the future waits one period at
      // most, and one already past is due at once.
      const __int128 wait = static_cast<__int128>(*claim.raised_at) + __int128{period_seconds} * 1000 - NowMillis();
      outcome.next_due = deps_.clock->Now() + std::chrono::milliseconds(static_cast<int64_t>(
                                                  std::clamp<__int128>(wait, 0, __int128{period_seconds} * 1000)));
    }
    return outcome;
  }
  // Noted as raised before it goes out: data that come the moment it is
  // out find it, and publish its recovery.
  warning.ID = mq::mqtt::NewObjectId();
  // The earlier note is kept aside because a failed send has to restore it. After a successful
  // send it is dropped, so data that come later recover the newest warning only.
  std::optional<RaisedWarning> earlier = supervision.TakeRaised();
  supervision.Raised({warning.ID, warning.RuleID});
  auto id = SendLogged(ctx, project, device_name, tag_id, warning, departments);
  // XX renews the claim only if it still exists, and KEEPTTL leaves the lifetime set by the claim
  // script. The key is empty when the warning went out without a claim, and then there is nothing
  // to renew.
  if (id) {
    // The claim counts from when the warning went out: a broker slow to take
    // it (a backlog) must not bring the next one closer.
    if (!claim.key.empty() && deps_.redis) {
      (void)deps_.redis->Do(ctx, {"SET", claim.key, std::to_string(NowMillis()), "XX", "KEEPTTL"});
    }
    return outcome;
  }
  // Never raised: the one before, if any, still waits for its recovery.
  (void)supervision.TakeRaised();
  if (earlier) supervision.Raised(std::move(*earlier));
  // A retry needs both conditions: nothing was published and the broker was not connected. After
  // any other failure a part may already be out, so the claim stays and the next attempt waits for
  // the normal schedule.
  if (id.error().As<NothingPublished>() == nullptr || id.error().As<mq::NotConnected>() == nullptr) return outcome;
  // Without this, the claim just taken would refuse the retry for nearly a whole period.
  if (!claim.key.empty() && deps_.redis) {
    if (auto given_back = deps_.redis->Do(ctx, {"DEL", claim.key}); !given_back) {
      log::Warnf("warning %s not given back: %s", claim.key, given_back.error());
    }
  }
  return FireOutcome{.retry = true};
}

util::Result<std::string> Task::SendLogged(const util::Context& ctx, const std::string& project,
                                           const std::string& device_name, const std::string& tag_id,
                                           const WarningMessage& warning,
                                           const std::vector<std::string>& departments) {
  auto sent = sendBaseWarning(ctx, project, warning.TableID, warning, departments);
  if (!sent) {
    log::Errorf("项目(%s)资产(%s)的数据点(%s)报警基础推送方式执行失败:%s", project, device_name, tag_id, sent.error());
    // The error is passed on as it came, since RaiseClaimed looks at its type to decide on a
    // retry.
    return sent.error();
  }
  log::Debugf("项目(%s)资产(%s)的数据点(%s)报警基础推送方式执行成功", project, device_name, tag_id);
  return convert::InterfaceTypeToString(sent->Id);
}

// The topic and body are built before the task is queued, so the task does not touch the
// supervision, which may have ended by then. The time is in milliseconds, unlike the time of the
// warning, which is in seconds.
void Task::PublishRecovery(const Supervision& supervision, RaisedWarning warning) {
  const SupervisionInput& input = supervision.input;
  std::vector<std::string> topic{"warningRecovery", std::string(supervision.project()), input.model->ID,
                                 DeviceText(input)};
  auto body = json::Marshal(json::Value(json::Object{{"id", std::move(warning.id)},
                                                     {"ruleid", std::move(warning.rule_id)},
                                                     {"tag", input.tag->ID},
                                                     {"time", static_cast<double>(NowMillis())}}));
  if (!body) return;
  // Off the data handler's thread: a publication may wait for the broker.
  pool_->Submit([this, topic = std::move(topic), body = std::move(*body)] {
    // This uses the lifetime context with no timeout added here, so the publication may wait for
    // the broker until Stop cancels it.
    if (auto sent = deps_.mq->Publish(lifetime_.first, topic, body); !sent) {
      log::Errorf("warning recovery of %s/%s/%s/%s not published: %s", topic[1], topic[2], topic[3], body,
                  sent.error());
    }
  });
}

// Takes the newer of two sources: the note a member shared and the time stored with the tag's
// latest value. An empty result means neither is known, while an error means Redis could not be
// asked; FireNoData warns in both cases. On equal times the note wins, as it is taken first.
util::Result<std::optional<LatestData>> Task::StoredMillis(const util::Context& ctx, std::string_view project,
                                                           std::string_view model_id, std::string_view device_id,
                                                           std::string_view tag_id, int64_t period_seconds) {
  if (!deps_.redis) return util::Error("no Redis to read the latest values from");
  const std::string field = cache::ModelValuesField(device_id, tag_id);
  std::optional<LatestData> latest;
  auto take = [&latest](LatestData data) {
    if (!latest || data.at > latest->at) latest = data;
  };
  if (deps_.share_receipts) {
    // What a member received, as it noted it: "<Unix ms>|<instance>".
    auto noted = deps_.redis->HGet(ctx, cache::ReceiptsKey(deps_.server_name, project, model_id), field);
    // A missing note is normal and leaves the stored value to decide. Other read errors end the
    // lookup, because a newer note might be there unseen.
    if (!noted && !store::redis::IsNil(noted.error())) return noted.error();
    int64_t millis = 0;
    if (noted) {
      const auto [end, ec] = std::from_chars(noted->data(), noted->data() + noted->size(), millis);
      if (ec == std::errc()) {
        // What follows the digits must be exactly this member's suffix. Any other ending counts as
        // another member's note and gets the extra allowance; a note that does not begin with a
        // number is ignored.
        const bool own = std::string_view(end, noted->data() + noted->size()) == "|" + deps_.instance_id;
        // Another member's data may have come until its next note was due:
        // counted from there, its warning comes a little late, never early.
        // This member's own refreshes are known exactly.
        take({.at = millis, .counts_until = own ? millis : millis + ShareEveryMillis(period_seconds)});
      }
    }
  }
  auto stored = deps_.redis->HGet(ctx, cache::ModelValuesKey(project, model_id), field);
  // From here on, a value that is missing, unreadable or without a numeric time falls back on the
  // note, if there was one.
  if (!stored && store::redis::IsNil(stored.error())) return latest;
  if (!stored) return stored.error();
  auto last = json::Parse(*stored);
  if (!last) return latest;
  const json::Value* time = last->Find("time");
  if (!time || !time->is_number()) return latest;
  const int64_t stored_millis = convert::TruncateToInt64(time->as_double());
  take({.at = stored_millis, .counts_until = stored_millis});
  return latest;
}

namespace {

// KEYS[1]: the claim; ARGV: now, how long a claim holds, its lifetime in
// Redis (ms). Takes the claim unless one younger than ARGV[2] holds; returns
// -1 when taken, else the time of the claim that holds.
constexpr const char* kClaimScript = R"(
local raised = tonumber(redis.call('GET', KEYS[1]) or '')
if raised and tonumber(ARGV[1]) - raised < tonumber(ARGV[2]) then return raised end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[3])
return -1
)";

}  // namespace

// The check and the write run as one script, so two members that fire together cannot both take
// the claim. Without ownership there is nobody to compete with, and the default result grants the
// warning with no key.
WarningClaim Task::ClaimWarning(const util::Context& ctx, const Supervision& supervision, int64_t period_seconds) {
  if (!deps_.ownership) return {};
  const int64_t now_millis = NowMillis();
  // Several members may supervise one tag, each on a phase of its own (the
  // one its data reached, the one whose sweep found it, a new owner). The
  // first to fire raises the warning; its claim holds a little less than a
  // period (by the members' clocks, not Redis's), and the others take its
  // phase on (RaiseClaimed), so that warnings stay a period apart whoever
  // raises them.
  const int64_t period_millis = period_seconds * 1000;
  // Short of a full period by what a firing may be late, so that the
  // claimant's own next firing is never refused.
  const int64_t holds = period_millis - std::min<int64_t>(500, period_millis / 20);
  // For a 60 s period the claim holds 59,500 ms, and for a 4 s period 3800 ms. The key itself
  // lives for two periods, so a new owner can still read when the last warning went out.
  const std::string key = cache::WarnedKey(deps_.server_name, KindName(supervision.kind), supervision.key);
  util::Result<store::redis::Reply> claimed = util::Error("no Redis to claim warnings in");
  if (deps_.redis) {
    claimed = deps_.redis->Do(ctx, {"EVAL", kClaimScript, "1", key, std::to_string(now_millis), std::to_string(holds),
                                    std::to_string(2 * period_millis)});
  }
  // An error that Redis answers with is folded into the failed call, so the branch below handles
  // both. The result it returns has no key, which keeps RaiseClaimed from renewing or deleting a
  // claim it does not hold.
  if (claimed && claimed->IsError()) claimed = util::Error(claimed->text);
  if (!claimed || claimed->type != store::redis::Reply::Type::kInteger) {
    // A warning raised twice beats one lost.
    log::Warnf("warning %s not claimed, raised anyway: %s", key,
               claimed ? util::Error("an answer that is no number") : claimed.error());
    return {};
  }
  // Claims are wall-clock milliseconds and thus positive, so a negative answer can only mean that
  // the claim was taken.
  if (claimed->integer < 0) return {.key = key};
  metrics::Service().cluster_warnings_claimed_elsewhere.Inc();
  log::Debugf("warning %s was raised by another member", key);
  return {.granted = false, .raised_at = claimed->integer};
}

// Reads the no-data claim without taking it, so that an adopted supervision can keep its distance
// from the last warning. Text that is not a number to its end is treated like a missing claim.
std::optional<int64_t> Task::LastWarningMillis(const util::Context& ctx, const std::string& key) {
  if (!deps_.redis) return std::nullopt;
  auto raised = deps_.redis->Get(ctx, cache::WarnedKey(deps_.server_name, KindName(Kind::kNoData), key));
  if (!raised) return std::nullopt;  // none (or not readable)
  int64_t millis = 0;
  const auto [end, failed] = std::from_chars(raised->data(), raised->data() + raised->size(), millis);
  if (failed != std::errc() || end != raised->data() + raised->size()) return std::nullopt;
  return millis;
}

// These times are stored in Redis and compared by other members, so they come from the wall clock.
// The timer clock counts from a point of its own and serves only for due times within this
// process.
int64_t Task::NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deps_.wall_clock->Now().time_since_epoch()).count();
}

}  // namespace computed::supervise
