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

namespace computed::pipeline {
namespace {

constexpr char kMissingID[] = "动态属性对象中id字段不存在或类型错误(输入值计算)";

metrics::LogicKind MetricKind(LogicKind kind) {
  switch (kind) {
    case LogicKind::kJsonLogic: return metrics::LogicKind::kJsonLogic;
    case LogicKind::kFormula: return metrics::LogicKind::kFormula;
    case LogicKind::kScript: return metrics::LogicKind::kScript;
  }
  return metrics::LogicKind::kJsonLogic;
}

void CountFailed(LogicKind kind) { metrics::Service().tags_failed[metrics::Index(MetricKind(kind))].Inc(); }

using cache::ValueKey;

// Whether the model or the device defines the tag of `field`.
bool IsDefined(const CallState& call, const std::string& field) {
  const auto& unplaced = call.defined_without_places;
  return call.tags.contains(field) || std::find(unplaced.begin(), unplaced.end(), field) != unplaced.end();
}

bool IsComputedTag(const std::vector<const entity::Tag*>& tags, std::string_view id) {
  for (const entity::Tag* tag : tags) {
    if (tag->Type == "compute" && tag->ID == id) return true;
  }
  return false;
}

// Whether a computed tag reads one of `results`: only then can the output
// trigger anything when it comes back.
bool FeedsComputedTags(const json::Object& results, const std::vector<std::shared_ptr<const VariableNames>>& read) {
  for (const auto& names : read) {
    for (const std::string& name : names->tags) {
      if (results.contains(name)) return true;
    }
  }
  return false;
}

}  // namespace

Handler::Handler(HandlerDeps deps) : deps_(std::move(deps)) {
  if (!deps_.clock) deps_.clock = std::make_shared<store::cron::SystemClock>();
  loop_guard_ = std::make_unique<LoopGuard>(deps_.loop_guard, deps_.clock);
}

Handler::~Handler() = default;

void Handler::Handle(const std::string& project_id, const std::string& device_id, entity::DataMessage message) {
  const auto start = std::chrono::steady_clock::now();
  Run(project_id, device_id, message);
  metrics::ServiceMetrics& measures = metrics::Service();
  measures.data_handled.Inc();
  measures.handler_seconds.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

void Handler::Run(const std::string& project_id, const std::string& device_id, entity::DataMessage& message) {
  auto [ctx, cancel] = util::Context::Background().WithTimeout(deps_.call_timeout);
  struct Cancel {
    std::function<void()>& cancel;
    ~Cancel() { cancel(); }
  } cancel_on_return{cancel};

  if (!message.OnlineType.empty()) return;
  message.DataID = json::Value(device_id);
  static const json::Object kNoFields;
  CallState call{.project_id = project_id,
                 .device_id = device_id,
                 .message = message,
                 .fields = message.Fields ? *message.Fields : kNoFields,
                 .ctx = ctx};

  auto device = deps_.caches.devices->Get(ctx, project_id, message.TableID, std::string_view(device_id));
  if (!device) {
    call.Log().Errorf("资产缓存从Redis获取失败:%s", device.error());
    return;
  }
  call.device = std::move(*device);
  auto model = deps_.caches.models->Get(ctx, project_id, message.TableID);
  if (!model) {
    call.Log().Errorf("查询内存中项目[%s]、资产编号[%s]的模型[%s]信息错误: %s", project_id, device_id, message.TableID,
                      model.error());
    return;
  }
  call.model = std::move(*model);
  const std::string& model_id = call.model->ID;
  call.now_unix = std::chrono::duration_cast<std::chrono::seconds>(deps_.clock->Now().time_since_epoch()).count();
  call.now_monotonic =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();

  ResolveTags(call, *deps_.caches.tags, *deps_.caches.tag_definitions);

  if (deps_.hooks) {
    deps_.hooks->OnResolvedTags(ctx, ResolvedTags{.project_id = project_id,
                                                  .device_id = device_id,
                                                  .model = call.model,
                                                  .device = call.device,
                                                  .tags = call.tags,
                                                  .fields = call.fields});
  }

  // Latest values of every kind, for the fields whose tag the model or the
  // device defines: names a driver makes up would grow the store for ever.
  cache::TagValCache& latest_values = *deps_.caches.tag_values;
  for (const auto& [key, value] : call.fields) {
    if (!IsDefined(call, key)) continue;
    if (!cache::StoreWithProjectInterface(project_id, ValueKey(model_id, device_id, key), value, latest_values) &&
        DebugEnabled()) {
      call.Log().Debugf("当前数据点(%s)数值转float失败:%s", key, convert::GetFloatNumber(value).error());
    }
  }

  // The device record as an object, made when a logic first reads a node
  // property.
  std::optional<json::Object> node_record;
  auto node_record_once = [&]() -> const json::Object& {
    if (!node_record) {
      node_record.emplace();
      if (auto copied = convert::CopyByJson(&*node_record, call.device.get()); !copied) {
        call.Log().Errorf("项目[%s]、资产编号[%s]转对象错误: %s", project_id, device_id, copied.error());
        node_record->clear();
      }
    }
    return *node_record;
  };

  std::vector<const entity::Tag*> property_list;
  property_list.reserve(call.model->Computed.Tags.size() + call.device->Settings.Computed.Tags.size());
  for (const entity::Tag& tag : call.model->Computed.Tags) property_list.push_back(&tag);
  for (const entity::Tag& tag : call.device->Settings.Computed.Tags) property_list.push_back(&tag);

  const auto constants = InputConstants(property_list, [&] { call.Log().Errorf(kMissingID); });
  json::Object send_fields;
  int tag_fix = 2;
  const int64_t offline_timeout = OfflineTimeout(*call.device, *call.model);
  const InputSources sources{
      .call = call, .model_id = model_id, .constants = constants, .offline_timeout = offline_timeout};
  // Computed tags read only numbers: a text kept for the supervision is no
  // input.
  auto latest = [&](const std::string& name) {
    return latest_values.LoadNumber(project_id, ValueKey(model_id, device_id, name));
  };

  // The guard against loops: the paths of this message's fields when it is
  // an output of ours come back, and those of this call's results.
  const std::string device_key = project_id + "/" + model_id + "/" + device_id;
  std::optional<std::optional<ResultPaths>> returning;  // taken at the first computed-tag trigger
  ResultPaths result_paths;
  std::vector<std::shared_ptr<const VariableNames>> read_names;

  for (const entity::Tag* tag : property_list) {
    if (tag->Type != "compute") continue;
    if (tag->ID.empty()) {
      call.Log().Errorf(kMissingID);
      continue;
    }
    auto logic = SelectLogic(*tag);
    if (!logic) {
      call.Log().Warnf("资产[%s]的计算逻辑的逻辑字段不存在或类型错误", device_id);
      continue;
    }
    auto extracted = variables_.Names(*logic);
    if (!extracted) {
      call.Log().Warnf("提取js脚本变量失败:%s", extracted.error());
      CountFailed(logic->kind);
      continue;
    }
    std::shared_ptr<const VariableNames> names = std::move(*extracted);
    json::Object logic_map;
    auto trigger = WalkTrigger(names->tags, call.fields, call.tag_fix, tag_fix, latest, logic_map);
    if (!trigger) {
      read_names.push_back(names);
      continue;
    }

    TriggerPath path;
    if (IsComputedTag(property_list, *trigger)) {
      if (!returning) returning.emplace(loop_guard_->Take(device_key, OutputIdentity(message.Time, call.fields)));
      const TriggerPath* field_path = nullptr;
      if (*returning) {
        auto it = (*returning)->find(*trigger);
        if (it != (*returning)->end()) field_path = &it->second;
      }
      path = ExtendPath(field_path, *trigger);
      if (FeedsOnItself(path, tag->ID)) {
        metrics::Service().loops_stopped.Inc();
        if (loop_guard_->ShouldLog(device_key)) {
          call.Log().Warnf("项目[%s]、资产编号[%s]的计算点循环引用,已停止计算:%s", project_id, device_id,
                           DescribeLoop(path, tag->ID));
        }
        continue;
      }
    }

    if (const std::string* number = FirstPlainNumber(names->tags)) {
      if (logic->kind == LogicKind::kJsonLogic) {
        call.Log().Errorf("项目[%s]、资产编号[%s]的报警规则中存在纯数字的数据点ID:%s", project_id, device_id, *number);
      } else {
        call.Log().Errorf("资产[%s]的报警规则中存在纯数字的数据点ID:%s", device_id, *number);
      }
      CountFailed(logic->kind);
      continue;
    }
    if (!GatherInputs(*deps_.redis, sources, logic->kind, names->tags, logic_map)) {
      CountFailed(logic->kind);
      continue;
    }
    json::Object node_props;
    static const json::Object kNoRecord;
    const json::Object& record = names->node_props.empty() ? kNoRecord : node_record_once();
    for (const std::string& name : names->node_props) {
      if (auto it = record.find(name); it != record.end()) node_props.insert_or_assign(name, it->second);
    }

    const Evaluation evaluation{.call = call,
                                .model_id = model_id,
                                .tag_id = tag->ID,
                                .names = *names,
                                .logic_map = logic_map,
                                .node_props = node_props,
                                .node_record = record,
                                .records = deps_.caches.records.get()};
    std::optional<json::Value> result = EvaluateLogic(*logic, evaluation);
    if (result) result = RoundResult(evaluation, std::move(*result), ResultPlaces(*tag, tag_fix));
    read_names.push_back(names);
    if (!result) {
      CountFailed(logic->kind);
      continue;
    }
    metrics::Service().tags_evaluated[metrics::Index(MetricKind(logic->kind))].Inc();
    send_fields.insert_or_assign(tag->ID, std::move(*result));
    result_paths.insert_or_assign(tag->ID, std::move(path));
  }

  if (send_fields.empty()) return;
  const bool feeds = FeedsComputedTags(send_fields, read_names);
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(deps_.clock->Now().time_since_epoch()).count();
  entity::DataMessage output = BuildOutput(model_id, device_id, std::move(send_fields), message.Time, now_ms);
  auto payload = json::Marshal(output);
  if (!payload) {
    call.Log().Errorf("计算后的数据消息序列化失败:%s", payload.error());
    metrics::Service().outputs_failed.Inc();
    return;
  }
  if (DebugEnabled()) call.Log().Debugf("发送的数据消息为:%s", *payload);
  if (feeds) {
    loop_guard_->Record(device_key, OutputIdentity(output.Time, *output.Fields), std::move(result_paths));
  }
  if (auto sent = deps_.mq->Publish(ctx, {"data", project_id, model_id, device_id}, *payload); !sent) {
    call.Log().Errorf("发送数据消息失败:%s", sent.error());
    metrics::Service().outputs_failed.Inc();
    return;
  }
  metrics::Service().outputs_published.Inc();
}

}  // namespace computed::pipeline
