/*
 * Maps a resolved tag and its expiry time to their JSON keys through one table built on first use.
 */
#include "entity/tag_ex.h"

namespace computed::entity {

const json::FieldTable<TagEx>& JsonFields(const TagEx*) {
  static const json::FieldTable<TagEx> table("TagEx", {
      json::Field<&TagEx::Data>("data"),
      json::Field<&TagEx::ExpireAt>("expireAt"),
  });
  return table;
}

}  // namespace computed::entity
