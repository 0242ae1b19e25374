/*
 * Sets the JSON keys of the published warning message and of the project settings that control
 * delivery. Both tables are static, built on the first call and picked by the type of the unread
 * pointer argument.
 */
#include "entity/warning.h"

namespace computed::entity {

const json::FieldTable<WarningSendMessage>& JsonFields(const WarningSendMessage*) {
  using W = WarningSendMessage;
  // No entry has the omit flag, so a message left at its defaults still carries all 23 keys.
  // Receivers can rely on each key being there, but not on its value being non-null.
  static const json::FieldTable<W> table("WarningSendMessage", {
      json::Field<&W::Id>("id"),
      json::Field<&W::MainType>("mainType"),
      json::Field<&W::Type>("type"),
      json::Field<&W::Status>("status"),
      json::Field<&W::Processed>("processed"),
      json::Field<&W::Parent>("parent"),
      json::Field<&W::Desc>("desc"),
      json::Field<&W::Level>("level"),
      json::Field<&W::Department>("department"),
      json::Field<&W::Fields>("fields"),
      json::Field<&W::Table>("table"),
      json::Field<&W::TableData>("tableData"),
      json::Field<&W::RuleID>("ruleid"),
      json::Field<&W::Time>("time"),
      json::Field<&W::Interval>("interval"),
      json::Field<&W::Uid>("uid"),
      json::Field<&W::Handle>("handle"),
      json::Field<&W::Alert>("alert"),
      json::Field<&W::Other>("other"),
      json::Field<&W::Driver>("driver"),
      json::Field<&W::WarnTag>("warnTag"),
      json::Field<&W::Audio>("audio"),
      json::Field<&W::TimesOfPlay>("timesOfPlay"),
  });
  return table;
}

const json::FieldTable<SettingSchema>& JsonFields(const SettingSchema*) {
  // With "warning" as the sole entry, writing this record back would produce only that key, not
  // the full settings it was read from.
  static const json::FieldTable<SettingSchema> table("SettingSchema", {
      json::Field<&SettingSchema::Warning>("warning"),
  });
  return table;
}

}  // namespace computed::entity
