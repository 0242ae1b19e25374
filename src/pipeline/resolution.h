#pragma once

// Tag resolution: the definition and decimal places of every field of a
// message, with the decimal places of a mapped field's source tag.

#include <memory>

#include "cache/project_stores.h"
#include "cache/tag_definition_cache.h"
#include "entity/tag.h"
#include "pipeline/call_state.h"

namespace computed::pipeline {

// Definitions of a message's fields are reused for this long per project.
inline constexpr int64_t kTagReuseSeconds = 100;

// Decimal places of a tag: its "fixed" truncated, 3 when it has none.
util::Result<int> DecimalPlaces(const entity::Tag& tag);

// Fills `call.tags` and `call.tag_fix` from the message's fields, logging
// and passing over the fields whose tag cannot be resolved.
void ResolveTags(CallState& call, cache::TagCache::Project& reuse, cache::TagDefinitionCache& definitions);

}  // namespace computed::pipeline
