/*
 * Lays a device's override over a copy of the model's tag. The overload of Override chosen by a
 * field's type decides what counts as set. A field named nowhere in MergeTag keeps the model's
 * value, so a new field of Tag needs a line here before devices can override it.
 */
#include "cache/tag_merge.h"

#include <optional>
#include <string>

namespace computed::cache {
namespace {

void Override(std::string& field, const std::string& device) {
  if (!device.empty()) field = device;
}
// Only null means unset: a device's 0, false or "" replaces the model's value.
void Override(json::Value& field, const json::Value& device) {
  if (!device.is_null()) field = device;
}
// Replaces the object whole, without merging keys: {"b": 2} over {"a": 1} leaves only b.
void Override(std::optional<json::Object>& field, const std::optional<json::Object>& device) {
  if (device && !device->empty()) field = device;
}
// A device can turn a flag on but not off, as its false looks the same as a flag left out.
void Override(bool& field, bool device) {
  if (device) field = true;
}

}  // namespace

entity::Tag MergeTag(const entity::Tag& model_tag, const entity::Tag& device_tag) {
  entity::Tag tag = model_tag;
  const entity::Tag& d = device_tag;
  // One list per field type, since the pointers in a braced list must share a type.
  for (auto member : {&entity::Tag::ID, &entity::Tag::DataType, &entity::Tag::Type, &entity::Tag::Name,
                      &entity::Tag::Policy, &entity::Tag::GroupName, &entity::Tag::Unit, &entity::Tag::FormulaLogic,
                      &entity::Tag::StatsMethod, &entity::Tag::StatsTag, &entity::Tag::StatsInterval,
                      &entity::Tag::IntervalType, &entity::Tag::JSLogic, &entity::Tag::Remark}) {
    Override(tag.*member, d.*member);
  }
  for (auto member : {&entity::Tag::Value, &entity::Tag::Interval, &entity::Tag::StatsVal, &entity::Tag::Total,
                      &entity::Tag::TimeBase, &entity::Tag::Filter, &entity::Tag::Fixed, &entity::Tag::Itemid}) {
    Override(tag.*member, d.*member);
  }
  for (auto member : {&entity::Tag::Logic, &entity::Tag::Mapping, &entity::Tag::StartTime, &entity::Tag::EndTime}) {
    Override(tag.*member, d.*member);
  }
  Override(tag.NotExtend, d.NotExtend);
  Override(tag.Filterfl, d.Filterfl);
  if (entity::IsSet(d.Rules)) tag.Rules = d.Rules;
  return tag;
}

}  // namespace computed::cache
