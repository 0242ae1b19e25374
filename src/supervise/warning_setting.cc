/*
 * Ties the fields of the warning settings to their JSON keys, and turns a warning type into
 * delivery flags by looking up its ids among the configured kinds.
 */
#include "supervise/warning_setting.h"

#include "convert/formatx.h"

namespace computed::supervise {
namespace {

// Searches in order, so the first of several kinds with one id wins. The result points into
// `kinds` and must not outlive it.
const WarningKind* FindKind(const std::vector<WarningKind>& kinds, std::string_view id) {
  for (const WarningKind& kind : kinds) {
    if (kind.ID == id) return &kind;
  }
  return nullptr;
}

}  // namespace

const json::FieldTable<WarningKind>& JsonFields(const WarningKind*) {
  // Built on the first call and shared by later ones; the unnamed pointer parameter only selects
  // the overload.
  static const json::FieldTable<WarningKind> table("WarningKind", {
      json::Field<&WarningKind::ID>("id"),
      json::Field<&WarningKind::Name>("name"),
      json::Field<&WarningKind::Alert>("alert"),
      json::Field<&WarningKind::Handle>("handle"),
  });
  return table;
}

const json::FieldTable<WarningSetting>& JsonFields(const WarningSetting*) {
  using W = WarningSetting;
  static const json::FieldTable<W> table("WarningSetting", {
      json::Field<&W::WarnTag>("warnTag"),
      json::Field<&W::Audio>("audio"),
      json::Field<&W::WarningKind>("warningkind"),
      json::Field<&W::ShowRecovery>("show_recovery"),
      json::Field<&W::ShowAll>("show_all"),
      json::Field<&W::AlarmSound>("alarm_sound"),
      json::Field<&W::AlarmCard>("alarm_card"),
      json::Field<&W::WarningFilter>("warningfilter"),
  });
  return table;
}

DeliveryFlags MergeWarnTypeAndSetting(const json::Value& warn_type, const std::vector<WarningKind>& kinds) {
  DeliveryFlags flags;
  if (warn_type.is_string()) {
    if (const WarningKind* kind = FindKind(kinds, warn_type.as_string())) flags = {kind->Handle, kind->Alert};
    return flags;
  }
  if (!warn_type.is_array()) return flags;
  auto ids = convert::InterfaceListToStringList(warn_type.as_array());
  if (!ids) return flags;
  for (const std::string& id : *ids) {
    // A known id replaces both flags instead of adding to them: if a only alerts and b only
    // handles, [a, b] gives handle alone. An unknown id changes nothing.
    if (const WarningKind* kind = FindKind(kinds, id)) flags = {kind->Handle, kind->Alert};
  }
  return flags;
}

}  // namespace computed::supervise
