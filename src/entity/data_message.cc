/*
 * Recognises mapping messages and ties message keys to members for JSON. The unnamed pointer
 * argument of JsonFields only selects the overload by its type.
 */
#include "entity/data_message.h"

namespace computed::entity {

bool IsMappingMessage(const DataMessage& message) {
  // has_value is tested before the dereference, so a null or missing mapping gives false. The
  // source must match in exact case.
  return message.Source == kMappingSource && message.Mapping.has_value() && !message.Mapping->empty();
}

const json::FieldTable<MappingSetting>& JsonFields(const MappingSetting*) {
  static const json::FieldTable<MappingSetting> table("MappingSetting", {
      json::Field<&MappingSetting::TableID>("tableId"),
      json::Field<&MappingSetting::DataID>("tableDataId"),
      json::Field<&MappingSetting::TagID>("tagID"),
  });
  return table;
}

const json::FieldTable<DataMessage>& JsonFields(const DataMessage*) {
  // No field has the omit option, so unset members are still written. Partition has no entry and
  // stays out of the JSON.
  static const json::FieldTable<DataMessage> table("DataMessage", {
      json::Field<&DataMessage::TableID>("tableId"),
      json::Field<&DataMessage::DataID>("tableDataId"),
      json::Field<&DataMessage::Fields>("fields"),
      json::Field<&DataMessage::Time>("time"),
      json::Field<&DataMessage::InputMap>("inputMap"),
      json::Field<&DataMessage::Custom>("custom"),
      json::Field<&DataMessage::Mapping>("mapping"),
      json::Field<&DataMessage::Source>("source"),
      json::Field<&DataMessage::OnlineType>("onlineType"),
      json::Field<&DataMessage::FieldTypes>("fieldTypes"),
  });
  return table;
}

}  // namespace computed::entity
