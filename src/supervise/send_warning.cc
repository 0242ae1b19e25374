// Warning emission: identity, departments, the published message and its
// two topics.

#include "convert/formatx.h"
#include "json/writer.h"
#include "metrics/service_metrics.h"
#include "mq/mqtt/object_id.h"
#include "supervise/task.h"

namespace computed::supervise {
namespace {

// The suffix of the rule id picks the kind: "r1:sameValue" counts as same-value, and an id without
// that ending counts as no-data.
metrics::Counter& Published(const WarningMessage& warning, metrics::WarnTopic topic) {
  const auto kind = warning.RuleID.ends_with(":sameValue") ? metrics::WarnKind::kSameValue : metrics::WarnKind::kNoData;
  return metrics::Service().warnings_published[metrics::Index(kind)][metrics::Index(topic)];
}

}  // namespace

// Everything that can fail without sending comes first: the device id check, the departments and
// the encoding. Storage is then published before the alert, and the result is built only when each
// needed publish succeeded.
util::Result<entity::WarningSendMessage> Task::sendBaseWarning(const util::Context& ctx, std::string_view project,
                                                               std::string_view model_id,
                                                               const WarningMessage& warning,
                                                               const std::vector<std::string>& department_ids) {
  // Each error return below goes through here, so a failed warning is counted once.
  auto failed = [](util::Error error) {
    metrics::Service().warnings_failed.Inc();
    return error;
  };
  // Refuses only an empty text; an id of another type passes and is turned into text for the
  // topic.
  if (warning.TableDataID.is_string() && warning.TableDataID.as_string().empty()) {
    return failed(util::Error("报警信息中id字段不存在或类型错误"));
  }
  // One id serves both the message and the returned record, so they can be matched.
  const std::string id = warning.ID.empty() ? mq::mqtt::NewObjectId() : warning.ID;
  auto departments = deps_.caches.departments->GetByList(ctx, project, department_ids);
  if (!departments) return failed(util::Wrapf(departments.error(), "部门缓存数组查询失败:%s", departments.error()));
  json::Array department_list;
  department_list.reserve(departments->size());
  for (const auto& department : *departments) {
    department_list.push_back(
        json::Object{{"id", department->ID}, {"name", department->Name}, {"uid", department->ID}});
  }
  // The department list is copied in, as the result still needs it afterwards. A missing WarnTag
  // is sent as null.
  json::Object message{
      {"id", id},
      {"type", warning.Type},
      {"status", "未确认"},
      {"processed", "未处理"},
      {"parent", json::Array()},
      {"desc", warning.Desc},
      {"level", warning.Level},
      {"department", department_list},
      {"fields", warning.Fields},
      {"table", warning.Table},
      {"tableData", warning.TableData},
      {"ruleid", warning.RuleID},
      {"interval", warning.Interval},
      {"uid", warning.Uid},
      {"time", ""},
      {"handle", warning.Handle},
      {"alert", warning.Alert},
      {"warnTag", warning.WarnTag ? json::Value(*warning.WarnTag) : json::Value()},
      {"audio", warning.Audio},
      {"timesOfPlay", warning.TimesOfPlay},
  };
  // Encoded once, so both topics carry the same body.
  auto body = json::Marshal(json::Value(std::move(message)));
  if (!body) return failed(body.error());
  const std::string device_id = convert::InterfaceTypeToString(warning.TableDataID);
  const std::vector<std::string> storage{"warningStorage", std::string(project), std::string(model_id), device_id};
  if (auto sent = deps_.mq->Publish(ctx, storage, *body); !sent) {
    // The detail marks that the first publish failed and neither topic has the message. The alert
    // failure below carries none, since storage has accepted the message by then.
    return failed(util::Wrapf(sent.error(), "发送报警信息到报警存储服务失败:%s", sent.error()).WithDetail(NothingPublished{}));
  }
  Published(warning, metrics::WarnTopic::kStorage).Inc();
  // If this publish fails, the warning counts both as published to storage and as failed, and the
  // caller gets the error.
  if (warning.Alert) {
    const std::vector<std::string> alert{"warning", std::string(project), std::string(model_id), device_id};
    if (auto sent = deps_.mq->Publish(ctx, alert, *body); !sent) {
      return failed(util::Wrapf(sent.error(), "以报警的方式发送报警信息给多个用户失败:%s", sent.error()));
    }
    Published(warning, metrics::WarnTopic::kAlert).Inc();
  }

  entity::WarningSendMessage result;
  result.Id = id;
  result.Type = warning.Type;
  result.Status = "未确认";
  result.Processed = "未处理";
  result.Desc = warning.Desc;
  result.Level = warning.Level;
  // The last use of the list, so it can be moved; the message had its own copy.
  result.Department = std::move(department_list);
  result.Fields = warning.Fields;
  result.Table = warning.Table;
  result.TableData = warning.TableData;
  result.RuleID = warning.RuleID;
  result.Time = warning.Time;
  result.Interval = warning.Interval;
  result.Uid = warning.Uid;
  result.Handle = warning.Handle;
  result.Alert = warning.Alert;
  result.WarnTag = warning.WarnTag;
  return result;
}

}  // namespace computed::supervise
