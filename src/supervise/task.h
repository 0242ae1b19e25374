#pragma once

// `Task`, the supervision service: the rule lookups, the no-data and
// same-value supervisions of every governed tag, the warnings they publish
// and the sweep that finds silent devices.
//
// When several instances share the work (an Ownership is given), each acts
// on the partitions it owns only: a firing of another member's partition
// ends silently, a no-data warning first reads the tag's stored time again
// (another member may have received its data), every warning is claimed in
// Redis per period slot so that two members never raise the same one, and
// partitions that change hands take their supervisions along (Release,
// Adopt, Lost).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/members.h"
#include "cache/caches.h"
#include "cluster/ownership.h"
#include "entity/tag.h"
#include "entity/warning.h"
#include "json/value.h"
#include "log/log_throttle.h"
#include "mq/mq.h"
#include "store/cron/cron.h"
#include "store/redis/client.h"
#include "supervise/rule_cache.h"
#include "supervise/supervisor.h"
#include "supervise/timer_service.h"
#include "util/context.h"
#include "util/result.h"
#include "util/worker_pool.h"

namespace computed::supervise {

// The outcome of Task::ClaimWarning.
struct WarningClaim {
  bool granted = true;
  std::string key;                   // of the claim made; "" when none was needed or could be made
  std::optional<int64_t> raised_at;  // refused: when the other member raised it, if known
};

// The detail of a sendBaseWarning error when nothing of the warning went out.
struct NothingPublished {};

// The record a firing fills and hands to sendBaseWarning.
struct WarningMessage {
  std::string ID;  // the warning's id; sendBaseWarning makes one when empty
  json::Value Type;
  std::string Desc;
  std::string Level;
  json::Array Fields;
  json::Value Table;
  std::string TableID;
  json::Value TableDataID;
  json::Value TableData;
  std::string RuleID;
  int64_t Time = 0;
  int64_t Interval = 0;
  std::string Uid;
  bool Handle = false;
  bool Alert = false;
  std::optional<json::Object> WarnTag;
  std::string Audio;
  json::Value TimesOfPlay;
};

struct TaskDeps {
  cache::Caches caches;
  std::shared_ptr<RuleCache> rules;
  std::shared_ptr<mq::MQ> mq;
  std::shared_ptr<api::Members> api;             // the project, model and device queries of the sweep
  std::shared_ptr<store::redis::Client> redis;   // the latest value records
  // Periods and due times: the monotonic clock when none, so that setting
  // the system time neither silences nor invents warnings.
  std::shared_ptr<Clock> clock;
  // The stored "time" of the latest values and the warnings' times: the
  // system clock when none.
  std::shared_ptr<Clock> wall_clock;
  size_t workers = 16;        // threads of the firings; a project takes a quarter at most
  size_t sweep_workers = 4;   // threads of the sweep's projects
  // The longest a firing, or one platform call of the sweep, may wait for
  // the backends; a firing's deadline is also at most half its period.
  std::chrono::milliseconds call_timeout{std::chrono::seconds(10)};
  // Publish a record on "warningRecovery" when a warned tag recovers.
  bool recovery = false;
  // The partitions this instance owns when several share the work; null:
  // not clustered, this instance supervises everything.
  std::shared_ptr<const cluster::Ownership> ownership;
  // App.ServerName: the beginning of the Redis keys the members share.
  std::string server_name;
  // The broker, not the device's hash, decides which member receives a
  // device's data (partition queues): the member that receives them may not
  // be the one whose sweep supervises the device. Members then note in Redis
  // when a supervised tag had data (at most every few seconds per tag), and
  // a no-data warning reads that time as it reads the stored one.
  bool share_receipts = false;
  // This instance's App.Cluster.InstanceID, which its notes carry.
  std::string instance_id;
};

// When a tag last had data, in Unix ms, as the members know it: `at` names
// the period slots; data may have come until `counts_until` (later when
// another member noted them, since notes come every few seconds at most).
struct LatestData {
  int64_t at = 0;
  int64_t counts_until = 0;
};

class Task final : public FiringWork, public cluster::PartitionListener {
 public:
  static constexpr std::chrono::seconds kSweepDeadline{59};
  // How long a hand-over's state waits for the next owner in Redis.
  static constexpr std::chrono::minutes kHandoverLifetime{10};
  // With share_receipts: how often a tag's data are noted for the other
  // members at most (a tenth of its period when that is shorter), and how
  // long the notes of a model last once nothing more comes.
  static constexpr std::chrono::milliseconds kShareEvery{5000};
  static constexpr std::chrono::hours kReceiptsLifetime{24};

  explicit Task(TaskDeps deps);
  ~Task() override;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // The rule-service rule that governs the tag, or none.
  GoverningRuleResult getRuleTimeoutWarn(std::string_view project, std::string_view model_id,
                                         const json::Value& device_id, std::string_view tag_id);
  GoverningRuleResult getRuleSameValueWarn(std::string_view project, std::string_view model_id,
                                           const json::Value& device_id, std::string_view tag_id);
  // The project's rules of `rule_type`, for the tags of one message.
  RuleListResult RuleList(std::string_view project, std::string_view rule_type);

  // Starts the no-data supervision of the tag or restarts its countdown.
  // `partition`: the one the message came through, when clustered; none
  // means the device's own.
  void timeoutWarnHandle(std::string_view project, const json::Object& fields,
                         const entity::GeneralTagTimeoutWarn& rule, const SupervisionInput& input,
                         uint32_t partition = cluster::kNoPartition);
  // Starts the same-value supervision of the tag or reports to it whether
  // the message's value equals the latest value stored before it.
  void sameValueWarnHandle(std::string_view project, const json::Object& fields,
                           const entity::GeneralTagTimeoutWarn& rule, const SupervisionInput& input,
                           uint32_t partition = cluster::kNoPartition);
  // Starts the no-data supervision of a tag whose last stored value is older
  // than the rule's period, unless one runs.
  // `adopted`: the sweep of partitions just taken over, whose owner may have
  // crashed: the supervision is due one period after the tag's last data
  // (at once when past) rather than one period from now.
  util::Status timeoutWarnHandleMongo(const util::Context& ctx, std::string_view project,
                                      const entity::GeneralTagTimeoutWarn& rule, const SupervisionInput& input,
                                      bool adopted = false);

  // Publishes one warning on the storage topic, and on the alert topic when
  // its kind asks for an alert.
  util::Result<entity::WarningSendMessage> sendBaseWarning(const util::Context& ctx, std::string_view project,
                                                           std::string_view model_id, const WarningMessage& warning,
                                                           const std::vector<std::string>& department_ids);

  // Registers the sweep on `cron` on `schedule` (six fields, with seconds).
  util::Result<store::cron::EntryID> UpdateOnlineStatus(store::cron::Cron& cron, std::string_view schedule);
  // One sweep over all projects.
  util::Status updateOnlineStatus();

  FireOutcome Fire(Supervision& supervision) override;

  // The partitions go to another member: their supervisions' state goes to
  // the hand-over hashes in Redis and they end here.
  void Release(const std::vector<uint32_t>& partitions) override;
  // The partitions are ours: the supervisions handed over resume with their
  // phase, and the partitions' devices are swept at once.
  void Adopt(const std::vector<uint32_t>& partitions) override;
  // The partitions were lost: their supervisions end, nothing is written.
  void Lost(const std::vector<uint32_t>& partitions) override;

  // Ends every supervision and cancels the backend calls of the firings and
  // the sweep; no firing starts once it returns.
  void Stop();
  // Firings due or running and sweep projects not finished.
  size_t Unfinished();

  Supervisor& supervisor() { return *supervisor_; }
  TimerService& timers() { return *timers_; }
  const cache::Caches& caches() const { return deps_.caches; }

 private:
  FireOutcome FireNoData(Supervision& supervision);
  FireOutcome FireSameValue(Supervision& supervision);
  // The context of a firing of a supervision of `period_seconds`: cancelled
  // at Stop, with a deadline within the call time-out and half the period.
  std::pair<util::Context, std::function<void()>> FiringContext(int64_t period_seconds) const;
  // The context of one platform call of the sweep within `project_ctx`.
  std::pair<util::Context, std::function<void()>> SweepCallContext(const util::Context& project_ctx) const;
  // Publishes that the tag of `supervision` recovered from `warning`.
  void PublishRecovery(const Supervision& supervision, RaisedWarning warning);
  // False, logged at most once an hour per key, when `period_seconds` cannot
  // drive a timer.
  bool UsablePeriod(const std::string& key, int64_t period_seconds, const json::Value& interval);
  bool StartNoData(const std::string& key, std::string_view project, int64_t period_seconds,
                   const json::Value& interval, const SupervisionInput& input,
                   uint32_t partition = cluster::kNoPartition);
  // The handle and alert flags of warning type `warn_type` from the
  // project's settings; none when the settings cannot be converted.
  std::optional<std::pair<bool, bool>> DeliveryFlagsOf(const util::Context& ctx, std::string_view project,
                                                       const json::Value& warn_type, util::Status* conversion_error);
  // Sends a firing's warning and logs the outcome; the warning's id when it
  // was sent.
  util::Result<std::string> SendLogged(const util::Context& ctx, const std::string& project,
                                       const std::string& device_name, const std::string& tag_id,
                                       const WarningMessage& warning, const std::vector<std::string>& departments);
  // Claims the warning of the period (see ClaimWarning), sends it and notes
  // it raised; returns `outcome`. A warning the broker could not take while
  // it is away is still owed: the claim is given back and the firing tries
  // again soon, so that a broker restart costs no warning.
  FireOutcome RaiseClaimed(const util::Context& ctx, Supervision& supervision, FireOutcome outcome,
                           int64_t period_seconds, const std::string& project, const std::string& device_name,
                           const std::string& tag_id, WarningMessage warning,
                           const std::vector<std::string>& departments);
  // `only`: the partitions to sweep when not all that are owned.
  // The ids of all projects; none (logged) when the platform cannot say.
  std::optional<std::vector<std::string>> ProjectIds();
  void SweepProject(const std::string& project, const std::shared_ptr<const std::vector<uint32_t>>& only = nullptr);
  // Sweeps the devices of `partitions` on the sweep's threads, not waiting.
  void SweepPartitions(std::vector<uint32_t> partitions);
  // Resumes the supervisions handed over with `partition`.
  void AdoptHandedOver(uint32_t partition);
  // The partition a supervision of `input` takes: `partition` when known,
  // else the device's; kNoPartition when not clustered.
  uint32_t PartitionFor(std::string_view project, const SupervisionInput& input, uint32_t partition) const;
  // False when a firing of `supervision` must warn of nothing: it ended or
  // its partition is not ours (any more).
  bool MayWarn(const Supervision& supervision) const;
  // With share_receipts: notes that the tag of `supervision` had data now,
  // when its turn has come.
  void ShareReceipt(std::string_view project, const SupervisionInput& input, Supervision& supervision,
                    int64_t period_seconds);
  // The tag's latest data, none when nothing usable is known: its stored
  // value's time and, with share_receipts, the time a member noted its data
  // (for a supervision of `period_seconds`).
  util::Result<std::optional<LatestData>> StoredMillis(const util::Context& ctx, std::string_view project,
                                                       std::string_view model_id, std::string_view device_id,
                                                       std::string_view tag_id, int64_t period_seconds);
  // Claims the warning due now for this instance, unless a member raised
  // one less than a period ago.
  WarningClaim ClaimWarning(const util::Context& ctx, const Supervision& supervision, int64_t period_seconds);
  // When any member last raised the no-data warning of the supervision
  // under `key`, if within the last two periods.
  std::optional<int64_t> LastWarningMillis(const util::Context& ctx, const std::string& key);
  void HandleSweptTag(const util::Context& ctx, const std::string& project,
                      const std::shared_ptr<const entity::TableFunctionSchemaStruct>& model,
                      const std::shared_ptr<const entity::TableFunctionDataSchemaStruct>& device,
                      const entity::Tag& tag, bool model_tag, bool adopted);
  // With share_receipts: true when a member noted data of the tag within its
  // period, which then supervises it: the sweep starts nothing beside it.
  bool ReceivedElsewhere(const util::Context& ctx, std::string_view project, int64_t period_seconds,
                         const SupervisionInput& input);
  // The start of a no-data supervision found by the sweep of adopted
  // partitions, due one period after the tag's last data; false when that
  // time is not known (the usual start then).
  bool StartAdopted(const util::Context& ctx, const std::string& key, std::string_view project, int64_t period_seconds,
                    const json::Value& interval, const SupervisionInput& input);
  // Wall-clock Unix time in milliseconds.
  int64_t NowMillis();

  TaskDeps deps_;
  // The parent of every backend call of the firings and the sweep, and its
  // cancellation, called at Stop.
  const std::pair<util::Context, std::function<void()>> lifetime_ = util::Context::Background().WithCancel();
  std::shared_ptr<util::WorkerPool> pool_;
  std::shared_ptr<util::WorkerPool> sweep_pool_;
  std::atomic<size_t> sweeping_{0};  // sweep projects not finished
  std::shared_ptr<TimerService> timers_;
  std::unique_ptr<Supervisor> supervisor_;
  // Supervision keys whose unusable period was logged, once an hour each.
  std::unique_ptr<log::LogThrottle> bad_periods_logged_;
};

// The supervision key: project, model id, device id as text and tag id
// joined with ":".
std::string SupervisionKey(std::string_view project, const SupervisionInput& input);
// The kind's name in the keys the members share: "noData", "sameValue".
std::string_view KindName(Kind kind);

}  // namespace computed::supervise
