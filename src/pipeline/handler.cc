/*
 * Turns one incoming data message into at most one output message that holds the results of the
 * computed tags it triggers. Handle times the work and Run drives it: Prepare loads the records
 * and stores the latest values, EvaluateTag runs for the model's computed tags and then the
 * device's, and Publish sends what they gave. CallState carries the message and its records, while
 * Computation carries what the tags share, including decimal places that pass from one tag to the
 * next, so the order of evaluation shows in the results. A result is no input to the other tags of
 * the same call: it reaches them when the output comes back as a message. The loop guard keeps the
 * paths of such outputs, so that TakePath can stop a tag that feeds on itself.
 */
#include "pipeline/handler.h"

#include <algorithm>
#include <chrono>

#include "cache/value_key.h"
#include "convert/copy.h"
#include "convert/numberx.h"
#include "json/fields.h"
#include "metrics/service_metrics.h"
#include "pipeline/call_state.h"
#include "pipeline/evaluate.h"
#include "pipeline/inputs.h"
#include "pipeline/output.h"
#include "pipeline/resolution.h"
#include "pipeline/selection.h"
#include "util/format.h"

namespace computed::pipeline {
namespace {

// Shared by Run, for input tags, and EvaluateTag, for computed ones; being one format, both fall
// under the same throttled line of a project.
constexpr char kMissingID[] = "动态属性对象中id字段不存在或类型错误(输入值计算)";

metrics::LogicKind MetricKind(LogicKind kind) {
  switch (kind) {
    case LogicKind::kJsonLogic: return metrics::LogicKind::kJsonLogic;
    case LogicKind::kFormula: return metrics::LogicKind::kFormula;
    case LogicKind::kScript: return metrics::LogicKind::kScript;
  }
  // Reached only by a value outside the enumerators; the switch has no default, so each kind has
  // to be mapped by name.
  return metrics::LogicKind::kJsonLogic;
}

// Called from the failing exits of EvaluateTag, except for a tag without ID or logic. A tag that
// is not triggered, or is stopped as a loop, does not count as failed.
void CountFailed(LogicKind kind) { metrics::Service().tags_failed[metrics::Index(MetricKind(kind))].Inc(); }

// Whether the model or the device defines the tag of `field`.
bool IsDefined(const CallState& call, const std::string& field) {
  const auto& unplaced = call.defined_without_places;
  return call.tags.contains(field) || std::find(unplaced.begin(), unplaced.end(), field) != unplaced.end();
}

// The latest-value key of a tag, built in a buffer of the thread's: valid
// until the thread's next call.
std::string_view ValueKey(std::string_view model, std::string_view device, std::string_view tag) {
  // The buffer is shared by all calls on the thread, so two keys must not be held at once: the
  // second would overwrite the first.
  thread_local std::string key;
  return cache::ValueKeyInto(key, model, device, tag);
}

const CompiledTags& NoTags() {
  static const CompiledTags kNone;
  return kNone;
}

}  // namespace

// What the evaluation of a call's computed tags shares: the prepared tags of
// the model and the device, the inputs common to all, and the results.
struct Computation {
  std::shared_ptr<const CompiledTags> model_tags;
  std::shared_ptr<const CompiledTags> device_tags;  // null when the device has none
  std::unordered_map<std::string, double> merged_constants;  // when both have input tags
  // Points into model_tags, device_tags or merged_constants of this same object, so a Computation
  // must not be copied or moved once Run has set it.
  const std::unordered_map<std::string, double>* constants = nullptr;
  int64_t offline_timeout = 0;
  // Run sets this to a lambda that refers to its own locals, so it must not outlive that call.
  std::function<std::optional<double>(const std::string&)> latest;  // a tag's latest number
  std::optional<json::Object> node_record;  // the device record as an object, made on first use
  // For example, f = {{a}} / 3 and g = {{z}} / 3 with a message {"a":1,"z":1}, where a has one
  // place and z is undefined: f gives 0.3, and g gives 0.3 as well with the place left by f.
  int tag_fix = 2;                          // carried from one computed tag to the next

  std::string device_key;                               // project/model/device: the loop guard's key, once needed
  // The outer optional tells whether the guard was asked, the inner one whether it had paths for
  // this message. Merging them would ask again for each trigger after a miss.
  std::optional<std::optional<ResultPaths>> returning;  // taken at the first computed-tag trigger
  // Has the same keys as results; the path is empty for a tag triggered by a field that is not
  // computed.
  ResultPaths result_paths;
  std::vector<const VariableNames*> read;  // the names of the computed tags looked at
  json::Object results;

  const CompiledTags& device() const { return device_tags ? *device_tags : NoTags(); }
  // Made when a computed tag's field comes back or a result is read: most
  // calls need neither.
  const std::string& DeviceKey(const CallState& call) {
    // An empty string means not built yet; the slashes keep a built key from being empty. Needs
    // call.model, so Prepare must have succeeded.
    if (device_key.empty()) device_key = call.project_id + "/" + call.model->ID + "/" + call.device_id;
    return device_key;
  }
  bool IsComputed(std::string_view id) const { return model_tags->IsComputed(id) || device().IsComputed(id); }
  // Whether a computed tag reads one of the results: only then can the
  // output trigger anything when it comes back.
  bool ResultsAreRead() const {
    // With results {"load":6} and a tag share that reads load, this is true. It must run before
    // the results are moved into the output.
    for (const VariableNames* names : read) {
      for (const std::string& name : names->tags) {
        if (results.contains(name)) return true;
      }
    }
    return false;
  }
};

Handler::Handler(HandlerDeps deps) : deps_(std::move(deps)), compiled_(deps_.formula) {
  // The defaults come before the members built from them: the loop guard takes the clock just
  // below.
  if (!deps_.clock) deps_.clock = std::make_shared<store::cron::SystemClock>();
  if (!deps_.repeats) deps_.repeats = std::make_shared<log::LogThrottle>(log::kRepeatPeriod);
  loop_guard_ = std::make_unique<LoopGuard>(deps_.loop_guard, deps_.clock);
  if (deps_.not_found_log_period > std::chrono::nanoseconds::zero()) {
    if (!deps_.steady_clock) deps_.steady_clock = std::make_shared<store::cron::SteadyClock>();
    // The lambda holds its own reference to the clock, which therefore lives as long as the
    // throttle. With a period of zero or less the pointer stays null.
    not_found_logged_ = std::make_unique<log::LogThrottle>(
        deps_.not_found_log_period, [clock = deps_.steady_clock] { return clock->Now().time_since_epoch(); });
  }
}

Handler::~Handler() = default;

void Handler::Handle(const std::string& project_id, const std::string& device_id, entity::DataMessage message) {
  // Read from the steady clock, so setting the system time cannot distort the duration. Messages
  // that Run ends early are counted and timed too.
  const auto start = std::chrono::steady_clock::now();
  Run(project_id, device_id, message);
  metrics::ServiceMetrics& measures = metrics::Service();
  measures.data_handled.Inc();
  measures.handler_seconds.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

void Handler::Run(const std::string& project_id, const std::string& device_id, entity::DataMessage& message) {
  // One deadline covers the whole message, from the device lookup to the publishing, rather than
  // each backend call separately. The guard below cancels the context on every way out of Run.
  auto [ctx, cancel] = util::Context::Background().WithTimeout(deps_.call_timeout);
  struct Cancel {
    std::function<void()>& cancel;
    ~Cancel() { cancel(); }
  } cancel_on_return{cancel};

  if (!message.OnlineType.empty()) return;
  message.DataID = json::Value(device_id);
  // A message without fields is handled as one with an empty object; being static, it outlives the
  // call state that takes it.
  static const json::Object kNoFields;
  CallState call{.project_id = project_id,
                 .device_id = device_id,
                 .message = message,
                 .fields = message.Fields ? *message.Fields : kNoFields,
                 .ctx = ctx,
                 .repeats = deps_.repeats.get(),
                 .not_found_logged = not_found_logged_.get()};
  if (!Prepare(call)) return;

  Computation computation;
  computation.model_tags = compiled_.Of(call.model, call.model->Computed.Tags);
  const auto& device_list = call.device->Settings.Computed.Tags;
  if (!device_list.empty()) computation.device_tags = compiled_.Of(call.device, device_list);
  const CompiledTags& model_tags = *computation.model_tags;
  const CompiledTags& device_tags = computation.device();

  // Stands before the early return, so these tags are reported even by a message that no computed
  // tag reads.
  for (int i = model_tags.inputs_without_id + device_tags.inputs_without_id; i > 0; --i) {
    call.Repeated().Errorf(kMissingID);
  }
  // A message that no computed tag reads, such as most outputs of ours that
  // come back, ends here.
  if (!model_tags.any_broken && !device_tags.any_broken &&
      std::none_of(call.fields.begin(), call.fields.end(), [&](const auto& field) {
        return model_tags.read_names.contains(field.first) || device_tags.read_names.contains(field.first);
      })) {
    // Latest values are stored by now, so nothing is lost. With tags that read a, load and again,
    // the message {"share":1.5} ends here. Broken tags keep it going because EvaluateTag is what
    // reports them.
    return;
  }

  // When only one side has constants, its map is used without a copy; when both are empty, the
  // model's empty map is, so the pointer is not null.
  if (device_tags.constants.empty() || model_tags.constants.empty()) {
    computation.constants = device_tags.constants.empty() ? &model_tags.constants : &device_tags.constants;
  } else {
    computation.merged_constants = model_tags.constants;
    // The device's constant wins: k = 10 in the model and k = 12 in the device give 12.
    for (const auto& [id, value] : device_tags.constants) computation.merged_constants.insert_or_assign(id, value);
    computation.constants = &computation.merged_constants;
  }
  computation.offline_timeout = OfflineTimeout(*call.device, *call.model);
  // Computed tags read only numbers: a text kept for the supervision is no
  // input.
  computation.latest = [&](const std::string& name) {
    return call.latest_values->LoadNumber(ValueKey(call.model->ID, device_id, name));
  };

  for (const CompiledTag& tag : model_tags.computed) EvaluateTag(call, computation, tag);
  // Coming second, a device tag with the ID of a model tag replaces its result if it succeeds; if
  // it fails, the model's result stays.
  for (const CompiledTag& tag : device_tags.computed) EvaluateTag(call, computation, tag);
  if (!computation.results.empty()) Publish(call, computation);
}

bool Handler::Prepare(CallState& call) {
  const std::string& project_id = call.project_id;
  const std::string& device_id = call.device_id;
  const entity::DataMessage& message = call.message;
  auto device = deps_.caches.devices->Get(call.ctx, project_id, message.TableID, std::string_view(device_id));
  if (!device) {
    // The key separates throttled lines by device, and its prefix keeps "device|p1|m1|d1" apart
    // from the "model|p1|m1|d1" used below. A line held back still ends the call.
    const std::string key = util::Format("device|%s|%s|%s", project_id, message.TableID, device_id);
    if (auto log = call.LogFailure(device.error(), key)) {
      log->Errorf("资产缓存从Redis获取失败:%s", device.error());
    }
    return false;
  }
  call.device = std::move(*device);
  auto model = deps_.caches.models->Get(call.ctx, project_id, message.TableID);
  if (!model) {
    const std::string key = util::Format("model|%s|%s|%s", project_id, message.TableID, device_id);
    if (auto log = call.LogFailure(model.error(), key)) {
      log->Errorf("查询内存中项目[%s]、资产编号[%s]的模型[%s]信息错误: %s", project_id, device_id, message.TableID,
                  model.error());
    }
    return false;
  }
  call.model = std::move(*model);
  // Must be filled before Prepare succeeds: the storing loop below and Run's lookup of latest
  // numbers use it unchecked.
  call.latest_values.emplace(deps_.caches.tag_values->Hold(project_id));
  call.now_unix = std::chrono::duration_cast<std::chrono::seconds>(deps_.clock->Now().time_since_epoch()).count();
  // Taken from the steady clock directly, so replacing deps_.clock moves now_unix but not this.
  call.now_monotonic =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();

  cache::TagCache::Project reuse = deps_.caches.tags->Hold(project_id);
  ResolveTags(call, reuse, *deps_.caches.tag_definitions);

  // The hooks run before the loop below stores this message's fields, and also for messages that
  // no computed tag reads.
  if (deps_.hooks) {
    deps_.hooks->OnResolvedTags(call.ctx, ResolvedTags{.project_id = project_id,
                                                       .device_id = device_id,
                                                       .model = call.model,
                                                       .device = call.device,
                                                       .tags = call.tags,
                                                       .fields = call.fields,
                                                       .partition = message.Partition});
  }

  // Latest values of every kind, for the fields whose tag the model or the
  // device defines: names a driver makes up would grow the store for ever.
  for (const auto& [key, value] : call.fields) {
    if (!IsDefined(call, key)) continue;
    // Store must stay the left operand: behind DebugEnabled() it would be skipped whenever debug
    // logging is off.
    if (!call.latest_values->Store(ValueKey(call.model->ID, device_id, key), value) && DebugEnabled()) {
      call.Repeated().Debugf("当前数据点(%s)数值转float失败:%s", key, convert::GetFloatNumber(value).error());
    }
  }
  return true;
}

// Each early return leaves the results as they were, so a tag that fails does not hold back the
// others of the message.
void Handler::EvaluateTag(CallState& call, Computation& computation, const CompiledTag& compiled) {
  switch (compiled.broken) {
    case CompiledTag::Broken::kNone: break;
    case CompiledTag::Broken::kMissingID: call.Repeated().Errorf(kMissingID); return;
    case CompiledTag::Broken::kNoLogic:
      call.Repeated().Warnf("资产[%s]的计算逻辑的逻辑字段不存在或类型错误", call.device_id);
      return;
    case CompiledTag::Broken::kNoNames:
      call.Repeated().Warnf("提取js脚本变量失败:%s", *compiled.names_error);
      CountFailed(compiled.logic.kind);
      return;
  }
  const entity::Tag& tag = *compiled.tag;
  const VariableNames& names = compiled.names;
  const LogicKind kind = compiled.logic.kind;
  json::Object logic_map;
  auto trigger = WalkTrigger(names.tags, call.fields, call.tag_fix, computation.tag_fix, computation.latest, logic_map);
  // Noted before the trigger is checked: a tag this message does not trigger may still read one of
  // its results, and ResultsAreRead has to know.
  computation.read.push_back(&names);
  if (!trigger) return;

  TriggerPath path;
  if (computation.IsComputed(*trigger)) {
    auto taken = TakePath(call, computation, *trigger, tag.ID);
    if (!taken) return;
    path = std::move(*taken);
  }

  // Checked only after the trigger, so a formula such as {{a}} + {{123}} is reported and counted
  // only by messages that would have evaluated it.
  if (compiled.plain_number != nullptr) {
    if (kind == LogicKind::kJsonLogic) {
      call.Repeated().Errorf("项目[%s]、资产编号[%s]的报警规则中存在纯数字的数据点ID:%s", call.project_id, call.device_id,
                             *compiled.plain_number);
    } else {
      call.Repeated().Errorf("资产[%s]的报警规则中存在纯数字的数据点ID:%s", call.device_id, *compiled.plain_number);
    }
    CountFailed(kind);
    return;
  }
  const InputSources sources{.call = call,
                             .model_id = call.model->ID,
                             .constants = *computation.constants,
                             .offline_timeout = computation.offline_timeout};
  if (!GatherInputs(*deps_.redis, sources, kind, names.tags, logic_map)) {
    CountFailed(kind);
    return;
  }
  json::Object node_props;
  static const json::Object kNoRecord;
  const json::Object* record = &kNoRecord;
  if (!names.node_props.empty()) {
    if (!computation.node_record) {
      computation.node_record.emplace();
      if (auto copied = convert::CopyByJson(&*computation.node_record, call.device.get()); !copied) {
        call.Repeated().Errorf("项目[%s]、资产编号[%s]转对象错误: %s", call.project_id, call.device_id, copied.error());
        // Clearing drops whatever was copied but leaves the optional set, so later tags of this
        // message find an empty record and neither convert nor log again.
        computation.node_record->clear();
      }
    }
    record = &*computation.node_record;
  }
  for (const std::string& name : names.node_props) {
    // A property the record lacks is left out, not set to null.
    if (auto it = record->find(name); it != record->end()) node_props.insert_or_assign(name, it->second);
  }

  const Evaluation evaluation{.call = call,
                              .model_id = call.model->ID,
                              .tag_id = tag.ID,
                              .compiled = compiled,
                              .logic_map = logic_map,
                              .node_props = node_props,
                              .node_record = *record,
                              .records = deps_.caches.records.get()};
  std::optional<json::Value> result = EvaluateLogic(evaluation);
  // The tag's own places win over the carried ones: {{a}} / 3 with a = 1 gives 0.3333 when the tag
  // has "fixed":4, though a has one place.
  if (result) result = RoundResult(evaluation, std::move(*result), ResultPlaces(tag, computation.tag_fix));
  if (!result) {
    CountFailed(kind);
    return;
  }
  metrics::Service().tags_evaluated[metrics::Index(MetricKind(kind))].Inc();
  computation.results.insert_or_assign(tag.ID, std::move(*result));
  computation.result_paths.insert_or_assign(tag.ID, std::move(path));
}

std::optional<TriggerPath> Handler::TakePath(CallState& call, Computation& computation, const std::string& trigger,
                                             const std::string& tag_id) {
  // Asked once per message; later triggers look in the same answer. The identity is made from time
  // and fields, as Publish makes it when recording, so an output is recognised by its content.
  if (!computation.returning) {
    computation.returning.emplace(
        loop_guard_->Take(computation.DeviceKey(call), OutputIdentity(call.message.Time, call.fields)));
  }
  const TriggerPath* field_path = nullptr;
  if (*computation.returning) {
    // A miss leaves field_path null, and the path then starts at the trigger itself.
    auto it = (*computation.returning)->find(trigger);
    if (it != (*computation.returning)->end()) field_path = &it->second;
  }
  TriggerPath path = ExtendPath(field_path, trigger);
  // A tag again that reads {{again}} and is triggered by that field gets no path, and EvaluateTag
  // drops it.
  if (!FeedsOnItself(path, tag_id)) return path;
  metrics::Service().loops_stopped.Inc();
  // Every stop is counted, but the guard decides per device whether it is logged as well.
  if (loop_guard_->ShouldLog(computation.DeviceKey(call))) {
    call.Log().Warnf("项目[%s]、资产编号[%s]的计算点循环引用,已停止计算:%s", call.project_id, call.device_id,
                     DescribeLoop(path, tag_id));
  }
  return std::nullopt;
}

void Handler::Publish(CallState& call, Computation& computation) {
  const std::string& model_id = call.model->ID;
  // Has to be worked out here, since BuildOutput below takes the results away.
  const bool read = computation.ResultsAreRead();
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(deps_.clock->Now().time_since_epoch()).count();
  entity::DataMessage output =
      BuildOutput(model_id, call.device_id, std::move(computation.results), call.message.Time, now_ms);
  auto payload = json::Marshal(output);
  if (!payload) {
    call.Repeated().Errorf("计算后的数据消息序列化失败:%s", payload.error());
    metrics::Service().outputs_failed.Inc();
    return;
  }
  if (DebugEnabled()) call.Log().Debugf("发送的数据消息为:%s", *payload);
  if (read) {
    // Recorded before sending, because the output may come back and be handled before Publish
    // returns; TakePath would then find no path and a loop could go on.
    loop_guard_->Record(computation.DeviceKey(call), OutputIdentity(output.Time, *output.Fields),
                        std::move(computation.result_paths));
  }
  // The parts form the topic, such as data/p1/m1/d1. A failure is logged and counted, with no
  // second attempt here.
  if (auto sent = deps_.mq->Publish(call.ctx, {"data", call.project_id, model_id, call.device_id}, *payload); !sent) {
    call.Repeated().Errorf("发送数据消息失败:%s", sent.error());
    metrics::Service().outputs_failed.Inc();
    return;
  }
  metrics::Service().outputs_published.Inc();
}

}  // namespace computed::pipeline
