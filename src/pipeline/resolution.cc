/*
 * Looks up the tag definition behind each field of a message and works out how many decimal places
 * its values have. Definitions come from a per-project store while fresh, else from the definition
 * cache, which then refills the store. The results go into the call's maps under the tag's ID; for
 * a mapping message the places of the source tag may then replace the field's own. A field that
 * fails is logged and passed over, and the loop goes on with the next.
 */
#include "pipeline/resolution.h"

#include <algorithm>
#include <limits>

#include "convert/numberx.h"
#include "util/format.h"

namespace computed::pipeline {
namespace {

// The reuse key of a tag, built in a buffer of the thread's: valid until the
// thread's next call.
std::string_view JoinKey(std::string_view model, std::string_view device, std::string_view tag) {
  thread_local std::string key;
  key.clear();
  key.append(model).append(1, '/').append(device).append(1, '/').append(tag);
  return key;
}

// The tag of `key`: the per-project entry while it is fresh, else the tag
// cache's definition, stored (shared, not copied) for the next
// kTagReuseSeconds.
util::Result<std::shared_ptr<const entity::Tag>> FindTag(CallState& call, cache::TagCache::Project& reuse,
                                                         cache::TagDefinitionCache& definitions,
                                                         std::string_view model, std::string_view device,
                                                         std::string_view tag) {
  // This view is used again for the store below, so no other JoinKey call may run on this thread
  // in between.
  const std::string_view key = JoinKey(model, device, tag);
  // An entry stored at 1000 expires at 1100 and is still used at exactly 1100.
  std::optional<cache::SharedTagEx> entry = reuse.LoadShared(key);
  // On the monotonic clock: setting the system time back must not keep a
  // definition for hours.
  if (!entry || entry->ExpireAt < call.now_monotonic) {
    auto found = definitions.FindLocalCache(call.ctx, call.project_id, model, device, tag);
    // A failed lookup stores nothing, so the next message asks the cache again.
    if (!found) return found.error();
    entry = cache::SharedTagEx{std::move(*found), call.now_monotonic + kTagReuseSeconds};
    // Must come before the return, which moves the pointer out of `entry`; the other way round an
    // empty pointer would be stored.
    reuse.StoreShared(key, *entry);
  }
  return std::move(entry->Data);
}

// Whether a mapped field takes its source's places: a "mapping" tag decides by its own NotExtend,
// the others by that of the model.
bool FollowsSource(const entity::Tag& tag, const entity::TableFunctionSchemaStruct& model) {
  return tag.Type == "mapping" ? !tag.NotExtend : !model.Computed.NotExtend;
}

}  // namespace

util::Result<int> DecimalPlaces(const entity::Tag& tag) {
  if (tag.Fixed.is_null()) return 3;
  auto fixed = convert::GetFloatNumber(tag.Fixed);
  if (!fixed) return fixed.error();
  // Clamped before the cast, which would otherwise cut off the high bits: 1e10 gives the largest
  // int.
  return static_cast<int>(std::clamp<int64_t>(convert::TruncateToInt64(*fixed), std::numeric_limits<int>::min(),
                                              std::numeric_limits<int>::max()));
}

void ResolveTags(CallState& call, cache::TagCache::Project& reuse, cache::TagDefinitionCache& definitions) {
  const entity::DataMessage& message = call.message;
  const bool mapping_message = entity::IsMappingMessage(message);
  call.tag_fix.reserve(call.fields.size());
  call.tags.reserve(call.fields.size());
  for (const auto& [key, value] : call.fields) {
    auto tag = FindTag(call, reuse, definitions, message.TableID, call.device_id, key);
    if (!tag) {
      call.Repeated().Warnf("获取资产(%s)的数据点(%s)缓存失败:%s", call.device_id, key, tag.error());
      continue;
    }
    const entity::Tag& definition = **tag;
    auto places = DecimalPlaces(definition);
    if (!places) {
      call.Repeated().Warnf("设备(%s)的数据点(%s)保留小数位转数字失败:%s", call.device_id, key, places.error());
      // Such a field gets no entry in `tags` or `tag_fix`; this list records that its definition
      // was found all the same.
      call.defined_without_places.push_back(key);
      continue;
    }
    // Stored before the mapping is looked at, so every skip below leaves the field with its own
    // places.
    call.tag_fix[definition.ID] = *places;
    call.tags[definition.ID] = *tag;

    if (!mapping_message || !FollowsSource(definition, *call.model)) continue;
    auto mapped = message.Mapping->find(key);
    if (mapped == message.Mapping->end()) continue;
    const entity::MappingSetting& source = mapped->second;
    auto source_tag = FindTag(call, reuse, definitions, source.TableID, util::Format("%v", source.DataID), source.TagID);
    if (!source_tag) {
      call.Repeated().Warnf("获取资产(%+v)的映射源数据点(%s)缓存失败:%s", source.DataID, source.TagID, source_tag.error());
      continue;
    }
    auto source_places = DecimalPlaces(**source_tag);
    if (!source_places) {
      call.Repeated().Warnf("设备(%s)的数据点(%s)保留小数位转数字失败:%s", call.device_id, key, source_places.error());
      continue;
    }
    // Only the places change: with 3 of its own and 1 at the source the field ends with 1, while
    // `tags` keeps its own definition.
    call.tag_fix[definition.ID] = *source_places;
  }
}

}  // namespace computed::pipeline
