#pragma once

#include <cstdint>

#include "entity/tag.h"
#include "json/fields.h"

namespace computed::entity {

// A resolved tag definition with the time after which the handler resolves
// it again. Every key is always written.
struct TagEx {
  Tag Data;
  int64_t ExpireAt = 0;  // Unix time in seconds
};

const json::FieldTable<TagEx>& JsonFields(const TagEx*);

}  // namespace computed::entity
