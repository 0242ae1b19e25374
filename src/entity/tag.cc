/*
 * Ties a tag definition and its nested warning, rule and display records to their JSON keys, and
 * decides when a warning setting or a set of limits counts as given. Each JsonFields overload is
 * chosen by the type of its unnamed pointer argument, which it never reads, so a null pointer of
 * the right type is enough. The tables are function-local statics: built on the first call, then
 * shared by reference for the rest of the run.
 */
#include "entity/tag.h"

namespace computed::entity {

// The period alone decides: a setting with a rule ID and a level but a null period is absent,
// while a period of 0 is a number, not null, and so counts.
bool IsPresent(const GeneralTagTimeoutWarn& warn) { return !warn.WarnInterval.is_null(); }

// The settings beside the limits do not count, so rules that hold only GlobalSetting are not set.
// A limit of 0 is not null and does count.
bool IsSet(const Rules& rules) {
  return !rules.Llow.is_null() || !rules.Low.is_null() || !rules.Hhigh.is_null() || !rules.High.is_null();
}

const json::FieldTable<GeneralTagTimeoutWarn>& JsonFields(const GeneralTagTimeoutWarn*) {
  using W = GeneralTagTimeoutWarn;
  static const json::FieldTable<W> table("GeneralTagTimeoutWarn", {
      json::Field<&W::RuleID>("ruleid"),
      json::Field<&W::Level>("level"),
      json::Field<&W::WarnType>("warnType"),
      json::Field<&W::Description>("description"),
      json::Field<&W::WarnInterval>("warnInterval"),
      json::Field<&W::IsGlobal>("isGlobal"),
  });
  return table;
}

const json::FieldTable<Rules>& JsonFields(const Rules*) {
  static const json::FieldTable<Rules> table("Rules", {
      json::Field<&Rules::Llow>("llow"),
      json::Field<&Rules::Low>("low"),
      json::Field<&Rules::Hhigh>("hhigh"),
      json::Field<&Rules::High>("high"),
      json::Field<&Rules::LlowSetting>("llowSetting"),
      json::Field<&Rules::LowSetting>("lowSetting"),
      json::Field<&Rules::HhighSetting>("hhighSetting"),
      json::Field<&Rules::HighSetting>("highSetting"),
      json::Field<&Rules::GlobalSetting>("globalSetting"),
  });
  return table;
}

const json::FieldTable<ShowSetting>& JsonFields(const ShowSetting*) {
  static const json::FieldTable<ShowSetting> table("ShowSetting", {
      json::Field<&ShowSetting::Unit>("unit"),
      json::Field<&ShowSetting::Fixed>("fixed"),
      json::Field<&ShowSetting::Policy>("policy"),
  });
  return table;
}

const json::FieldTable<ShowInTableSetting>& JsonFields(const ShowInTableSetting*) {
  using S = ShowInTableSetting;
  // The Tag member goes under "fieldSchema", the one key here that does not follow its member's
  // name.
  static const json::FieldTable<S> table("ShowInTableSetting", {
      json::Field<&S::ShowInTable>("showInTable"),
      json::Field<&S::FreshInterval>("freshInterval"),
      json::Field<&S::Tag>("fieldSchema"),
  });
  return table;
}

const json::FieldTable<Tag>& JsonFields(const Tag*) {
  constexpr auto kOmit = json::kOmitEmpty;
  // The omit flag is given key by key: the first 26 entries carry it and the last 10 do not, so a
  // new member's entry has to choose. "Timeout" starts with a capital, unlike its neighbours; keep
  // it, because "timeout" would be a different JSON key.
  static const json::FieldTable<Tag> table("Tag", {
      json::Field<&Tag::ID>("id", kOmit),
      json::Field<&Tag::DataType>("dataType", kOmit),
      json::Field<&Tag::Type>("type", kOmit),
      json::Field<&Tag::Value>("value", kOmit),
      json::Field<&Tag::Name>("name", kOmit),
      json::Field<&Tag::Policy>("policy", kOmit),
      json::Field<&Tag::GroupName>("groupname", kOmit),
      json::Field<&Tag::Unit>("unit", kOmit),
      json::Field<&Tag::Logic>("logic", kOmit),
      json::Field<&Tag::FormulaLogic>("formulaLogic", kOmit),
      json::Field<&Tag::StatsMethod>("statsMethod", kOmit),
      json::Field<&Tag::StatsTag>("statsTag", kOmit),
      json::Field<&Tag::StatsInterval>("statsInterval", kOmit),
      json::Field<&Tag::Mapping>("mapping", kOmit),
      json::Field<&Tag::Rules>("rules", kOmit),
      json::Field<&Tag::IntervalType>("intervalType", kOmit),
      json::Field<&Tag::Interval>("interval", kOmit),
      json::Field<&Tag::StartTime>("startTime", kOmit),
      json::Field<&Tag::StatsVal>("statsVal", kOmit),
      json::Field<&Tag::EndTime>("endTime", kOmit),
      json::Field<&Tag::NotExtend>("notExtend", kOmit),
      json::Field<&Tag::Filterfl>("filterfl", kOmit),
      json::Field<&Tag::Total>("total", kOmit),
      json::Field<&Tag::TimeBase>("timeBase", kOmit),
      json::Field<&Tag::Filter>("filter", kOmit),
      json::Field<&Tag::Fixed>("fixed", kOmit),
      json::Field<&Tag::TimeoutWarn>("timeoutWarn"),
      json::Field<&Tag::SameValueWarn>("sameValueWarn"),
      json::Field<&Tag::ShowSetting>("showSetting"),
      json::Field<&Tag::Timeout>("Timeout"),
      json::Field<&Tag::Time>("time"),
      json::Field<&Tag::JSLogic>("jsLogic"),
      json::Field<&Tag::Remark>("remark"),
      json::Field<&Tag::Itemid>("itemid"),
      json::Field<&Tag::ShowInTableSetting>("showInTableSetting"),
      json::Field<&Tag::ValFormat>("valFormat"),
  });
  return table;
}

}  // namespace computed::entity
