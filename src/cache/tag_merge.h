#pragma once

#include "entity/tag.h"

namespace computed::cache {

// A device's override of a model tag: every field the device sets replaces
// the model's (texts when not empty, dynamic values when not null, objects
// with at least one key, flags when true, the limit rules as a whole when
// one limit is given). The warning and display settings, the time-outs and
// the value format always come from the model tag.
entity::Tag MergeTag(const entity::Tag& model_tag, const entity::Tag& device_tag);

}  // namespace computed::cache
