#pragma once

// The handler's door to the warning supervision: after the tags of a
// message's fields are resolved and before their values are stored as the
// latest values, every resolved tag is handed over here.

#include <memory>
#include <string>
#include <unordered_map>

#include "cluster/partition.h"
#include "entity/device.h"
#include "entity/model.h"
#include "entity/tag.h"
#include "json/value.h"
#include "util/context.h"

namespace computed::pipeline {

// The resolved tags of one message, with what the supervision needs of it.
// Records are the caches' shared immutable ones.
struct ResolvedTags {
  const std::string& project_id;
  const std::string& device_id;
  std::shared_ptr<const entity::TableFunctionSchemaStruct> model;
  std::shared_ptr<const entity::TableFunctionDataSchemaStruct> device;
  const std::unordered_map<std::string, std::shared_ptr<const entity::Tag>>& tags;  // tag ID -> definition
  const json::Object& fields;                                                        // the message's fields
  // The partition the message came through when several instances share the
  // work; kNoPartition when not known (the device's own partition counts).
  uint32_t partition = cluster::kNoPartition;
};

class WarningHooks {
 public:
  virtual ~WarningHooks() = default;
  // Starts, refreshes or feeds the supervision of every tag of `tags`. Never
  // blocks on I/O for long and never fails; errors are logged.
  virtual void OnResolvedTags(const util::Context& ctx, const ResolvedTags& tags) = 0;
};

}  // namespace computed::pipeline
