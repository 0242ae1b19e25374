// The sweep: every project, model and device, so that tags that never send
// get a no-data supervision once their last value is older than the period.

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>

#include "cache/redis_keys.h"
#include "convert/formatx.h"
#include "convert/numberx.h"
#include "json/reader.h"
#include "log/logger.h"
#include "metrics/service_metrics.h"
#include "store/query/query_option.h"
#include "store/redis/reply.h"
#include "supervise/debug_line.h"
#include "supervise/task.h"

namespace computed::supervise {
namespace {

struct ProjectRecord {
  std::string ID;
};

const json::FieldTable<ProjectRecord>& JsonFields(const ProjectRecord*) {
  static const json::FieldTable<ProjectRecord> table("ProjectRecord", {json::Field<&ProjectRecord::ID>("id")});
  return table;
}

// Counts finished tasks until all have.
class Latch {
 public:
  explicit Latch(size_t count) : count_(count) {}
  void CountDown() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) done_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  size_t count_;
};

}  // namespace

util::Result<store::cron::EntryID> Task::UpdateOnlineStatus(store::cron::Cron& cron, std::string_view schedule) {
  return cron.AddFunc(schedule, [this] {
    if (auto swept = updateOnlineStatus(); !swept) log::Errorf("定时判断资产在线状态失败:%s", swept.error());
  });
}

std::optional<std::vector<std::string>> Task::ProjectIds() {
  std::vector<ProjectRecord> projects;
  auto [ctx, cancel] = SweepCallContext(lifetime_.first);
  auto listed = deps_.api->QueryProject(ctx, store::QueryOption{}, &projects);
  cancel();
  if (!listed) {
    // Logged and tried again at the next sweep, rather than ending the
    // service over one failed platform call.
    log::Errorf("查询项目错误,%s", listed.error());
    return std::nullopt;
  }
  std::vector<std::string> ids;
  ids.reserve(projects.size());
  for (ProjectRecord& project : projects) ids.push_back(std::move(project.ID));
  return ids;
}

util::Status Task::updateOnlineStatus() {
  const auto started = std::chrono::steady_clock::now();
  const std::optional<std::vector<std::string>> listed = ProjectIds();
  if (!listed || lifetime_.first.Done()) return util::Ok();
  const std::vector<std::string>& projects = *listed;
  // The stores keep nothing of a project that is gone.
  deps_.caches.RetainProjects(projects);
  Latch latch(projects.size());
  // Counts down when the task is done with, run or dropped by a stopping
  // pool, so that the wait always ends.
  struct Done {
    Latch& latch;
    std::atomic<size_t>& sweeping;
    ~Done() {
      --sweeping;
      latch.CountDown();
    }
  };
  // On threads of its own: a sweep of many projects, or of one whose
  // backends hang, never holds up the firings.
  sweeping_ += projects.size();
  for (const std::string& project : projects) {
    sweep_pool_->Submit([this, done = std::make_shared<Done>(latch, sweeping_), id = project] { SweepProject(id); });
  }
  latch.Wait();
  // The sweep reads every device of every project on the pool's threads, and
  // their malloc arenas keep the freed pages: without this, resident memory
  // climbs a step at each sweep while the bytes in use stay flat.
  ::malloc_trim(0);
  auto& service = metrics::Service();
  service.sweep_seconds.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  service.sweep_last_success.Set(static_cast<double>(NowMillis() / 1000));
  return util::Ok();
}

void Task::SweepProject(const std::string& project, const std::shared_ptr<const std::vector<uint32_t>>& only) {
  auto [ctx, cancel] = lifetime_.first.WithTimeout(kSweepDeadline);
  const util::CancelOnExit release(cancel);
  store::QueryOption model_query;
  model_query.Project = json::MakeObject({{"device", 1}, {"computed", 1}});
  std::vector<entity::TableFunctionSchemaStruct> models;
  auto [models_ctx, models_done] = SweepCallContext(ctx);
  auto models_queried = deps_.api->QueryTableSchema(models_ctx, project, model_query, &models);
  models_done();
  if (!models_queried) {
    log::Errorf("项目[%s]模型查询错误,%s", project, models_queried.error());
    return;
  }
  store::QueryOption device_query;
  device_query.Project = json::MakeObject({{"_settings.device", 1}, {"_settings.computed", 1}});
  for (auto& model_record : models) {
    auto model = std::make_shared<const entity::TableFunctionSchemaStruct>(std::move(model_record));
    std::vector<entity::TableFunctionDataSchemaStruct> devices;
    auto [devices_ctx, devices_done] = SweepCallContext(ctx);
    auto devices_queried = deps_.api->QueryTableData(devices_ctx, project, model->ID, device_query, &devices);
    devices_done();
    if (!devices_queried) {
      log::Errorf("项目[%s]资产查询错误,%s", project, devices_queried.error());
      break;
    }
    for (auto& device_record : devices) {
      if (deps_.ownership) {
        // Another member sweeps the devices of its own partitions.
        const uint32_t partition = deps_.ownership->PartitionOfDevice(
            project, model->ID, convert::InterfaceTypeToString(device_record.ID));
        if (!deps_.ownership->Owns(partition)) continue;
        if (only && std::find(only->begin(), only->end(), partition) == only->end()) continue;
      }
      auto device = std::make_shared<const entity::TableFunctionDataSchemaStruct>(std::move(device_record));
      const auto& own_tags = device->Settings.Device.Tags;
      for (const entity::Tag& tag : model->Device.Tags) {
        const bool redefined =
            std::any_of(own_tags.begin(), own_tags.end(), [&](const entity::Tag& own) { return own.ID == tag.ID; });
        if (!redefined) HandleSweptTag(ctx, project, model, device, tag, true, only != nullptr);
      }
      for (const entity::Tag& tag : own_tags) HandleSweptTag(ctx, project, model, device, tag, false, only != nullptr);
    }
  }
}

void Task::HandleSweptTag(const util::Context& ctx, const std::string& project,
                          const std::shared_ptr<const entity::TableFunctionSchemaStruct>& model,
                          const std::shared_ptr<const entity::TableFunctionDataSchemaStruct>& device,
                          const entity::Tag& tag, bool model_tag, bool adopted) {
  const std::string device_id = convert::InterfaceTypeToString(device->ID);
  // The device id as text, as the handler looks rules up: a numeric id
  // matches the device-level rules that name it.
  auto found = getRuleTimeoutWarn(project, model->ID, json::Value(device_id), tag.ID);
  if (!found) {
    log::Errorf("获取资产(%s)的数据点(%s)长时间不上数报警规则缓存失败:%s", device_id, tag.ID, found.error());
    return;
  }
  const entity::GeneralTagTimeoutWarn* rule = nullptr;
  if (*found) {
    rule = &**found;
    if (model_tag) DebugJoined("model全局不上数规则:", project, model->ID, device_id, tag.ID);
  } else if (OwnSettingGoverns(tag.TimeoutWarn)) {
    rule = &tag.TimeoutWarn;
    if (model_tag) DebugJoined("model本地不上数规则:", project, model->ID, device_id, tag.ID);
  } else {
    return;
  }
  // The tag is shared with the record that holds it, not copied.
  const auto& holder = model_tag ? std::shared_ptr<const void>(model) : std::shared_ptr<const void>(device);
  SupervisionInput input{model, device, std::shared_ptr<const entity::Tag>(holder, &tag)};
  if (auto started = timeoutWarnHandleMongo(ctx, project, *rule, input, adopted); !started) {
    log::Errorf("获取资产(%s)的数据点(%s)长时间不上数报警处理失败:%s", device_id, tag.ID, started.error());
  }
}

util::Status Task::timeoutWarnHandleMongo(const util::Context& ctx, std::string_view project,
                                          const entity::GeneralTagTimeoutWarn& rule, const SupervisionInput& input,
                                          bool adopted) {
  auto period = PeriodSeconds(rule);
  if (!period) return period.error();
  const int64_t period_seconds = *period;
  const std::string key = SupervisionKey(project, input);
  const std::string device_id = convert::InterfaceTypeToString(input.device->ID);
  auto start = [&](std::string_view head) {
    if (supervisor_->Find(Kind::kNoData, key)) return;
    // The sweep of adopted partitions supervises everything: the member that
    // received the data may be the one that crashed.
    if (!adopted && ReceivedElsewhere(ctx, project, period_seconds, input)) return;
    if (adopted && StartAdopted(ctx, key, project, period_seconds, rule.WarnInterval, input)) return;
    if (StartNoData(key, project, period_seconds, rule.WarnInterval, input)) DebugStart(head, input);
  };
  auto [read_ctx, read_done] = SweepCallContext(ctx);
  auto stored = deps_.redis->HGet(read_ctx, cache::ModelValuesKey(project, input.model->ID),
                                  cache::ModelValuesField(device_id, input.tag->ID));
  read_done();
  if (!stored && store::redis::IsNil(stored.error())) {
    start("该数据点初次启动长时间不上数报警协程且redis错误:");
    return util::Ok();
  }
  // A failed read tells nothing of the tag's last value: the next sweep
  // looks again, rather than starting a supervision that may warn of a tag
  // that sends.
  if (!stored) return stored.error();
  json::Value last;
  if (!json::Unmarshal(*stored, last) || !last.is_object()) {
    start("该数据点初次启动长时间不上数报警协程且redismap错误:");
    return util::Ok();
  }
  const json::Value* time = last.Find("time");
  if (time && time->is_number()) {
    const int64_t last_millis = convert::TruncateToInt64(time->as_double());
    // Wide arithmetic: the stored time and the rule's period may be anything.
    const __int128 due_millis = static_cast<__int128>(last_millis) + static_cast<__int128>(period_seconds) * 1000;
    if (due_millis < NowMillis()) start("该数据点初次启动长时间不上数报警协程:");
  }
  return util::Ok();
}

bool Task::ReceivedElsewhere(const util::Context& ctx, std::string_view project, int64_t period_seconds,
                             const SupervisionInput& input) {
  if (!deps_.ownership || !deps_.share_receipts) return false;
  auto [read_ctx, read_done] = SweepCallContext(ctx);
  auto latest = StoredMillis(read_ctx, project, input.model->ID, convert::InterfaceTypeToString(input.device->ID),
                             input.tag->ID, period_seconds);
  read_done();
  if (!latest || !*latest) return false;
  return static_cast<__int128>((*latest)->counts_until) + __int128{period_seconds} * 1000 > NowMillis();
}

bool Task::StartAdopted(const util::Context& ctx, const std::string& key, std::string_view project,
                        int64_t period_seconds, const json::Value& interval, const SupervisionInput& input) {
  if (!deps_.ownership || !UsablePeriod(key, period_seconds, interval)) return false;
  auto [read_ctx, read_done] = SweepCallContext(ctx);
  auto latest = StoredMillis(read_ctx, project, input.model->ID, convert::InterfaceTypeToString(input.device->ID),
                             input.tag->ID, period_seconds);
  read_done();
  if (!latest || !*latest) return false;
  // Due one period after the tag's last data: at once when that has passed
  // while nobody owned the partition.
  const int64_t now_millis = NowMillis();
  const __int128 period_millis = __int128{period_seconds} * 1000;
  __int128 wait = static_cast<__int128>((*latest)->counts_until) + period_millis - now_millis;
  if (wait <= 0) {
    // Unless the member that owned the partition before raised a warning
    // less than a period ago: then the next comes a period after that one.
    auto [claim_ctx, claim_done] = SweepCallContext(ctx);
    const std::optional<int64_t> raised = LastWarningMillis(claim_ctx, key);
    claim_done();
    if (raised) {
      wait = std::max<__int128>(wait, static_cast<__int128>(*raised) + period_millis - now_millis);
    }
    // On partition queues the data of an unowned partition waited in its
    // queue, and arrives now: a moment for it first.
    if (deps_.share_receipts) wait = std::max<__int128>(wait, std::min<__int128>(period_millis / 10, 5000));
  }
  const auto due = deps_.clock->Now() +
                   std::chrono::milliseconds(static_cast<int64_t>(std::clamp<__int128>(wait, 0, period_millis)));
  return supervisor_->Resume(Kind::kNoData, key, project, period_seconds, input,
                             PartitionFor(project, input, cluster::kNoPartition), due, 0, 0);
}

}  // namespace computed::supervise
