#include "supervise/warning_hooks.h"

#include "log/logger.h"
#include "supervise/debug_line.h"

namespace computed::supervise {

void TaskWarningHooks::OnResolvedTags(const util::Context& ctx, const pipeline::ResolvedTags& tags) {
  const json::Value device_id(tags.device_id);
  const auto& model_id = tags.model->ID;
  auto entry = log::WithContext(ctx);
  for (const auto& [tag_id, tag] : tags.tags) {
    SupervisionInput input{tags.model, tags.device, tag};
    if (auto rule = task_->getRuleTimeoutWarn(tags.project_id, model_id, device_id, tag_id); !rule) {
      entry.Errorf("获取资产(%s)的数据点(%s)长时间不上数报警规则缓存失败:%s", tags.device_id, tag_id, rule.error());
    } else if (*rule) {
      task_->timeoutWarnHandle(tags.project_id, tags.fields, **rule, input);
    } else if (OwnSettingGoverns(tag->TimeoutWarn)) {
      task_->timeoutWarnHandle(tags.project_id, tags.fields, tag->TimeoutWarn, input);
    }

    const json::Value& record_id = tags.device->ID;
    if (auto rule = task_->getRuleSameValueWarn(tags.project_id, model_id, device_id, tag_id); !rule) {
      entry.Errorf("获取资产(%s)的数据点(%s)同数报警规则缓存失败:%s", tags.device_id, tag_id, rule.error());
    } else if (*rule) {
      DebugJoined("全局同数规则:", tags.project_id, model_id, record_id, tag_id);
      task_->sameValueWarnHandle(tags.project_id, tags.fields, **rule, input);
    } else if (OwnSettingGoverns(tag->SameValueWarn)) {
      DebugJoined("本地同数规则:", tags.project_id, model_id, record_id, tag_id);
      task_->sameValueWarnHandle(tags.project_id, tags.fields, tag->SameValueWarn, input);
    }
  }
}

}  // namespace computed::supervise
