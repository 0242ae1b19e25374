#pragma once

// The sections that models and devices share: computed tags, the driver
// section with its acquisition settings, and the warning section.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entity/tag.h"
#include "json/fields.h"

namespace computed::entity {

struct ExtraTag {
  std::string Key;
  std::string Value;
};

// The computed tags of a model or a device. Every key is left out when empty.
struct Computed {
  bool Auto = false;
  std::vector<Tag> Tags;
  std::vector<ExtraTag> ExtraTags;
  bool NotExtend = false;  // on a model: non-"mapping" tags do not take over mapped sources
  bool NotOnlineCheck = false;
};

// A command a driver offers.
struct Command {
  std::string ID;
  std::string Name;
};

struct Network {
  double Timeout = 0;  // seconds without data after which a device is offline
  double Interval = 0;
};

struct OnlineSetting {
  std::string OnlineType;
  std::optional<json::Object> Settings;
};

// Acquisition settings. Every key is left out when empty; nested records are
// always written.
struct Settings {
  double Interval = 0;  // acquisition interval in seconds
  entity::Network Network;
  entity::OnlineSetting OnlineSetting;
};

// The driver section of a model or a device. Every key is left out when
// empty; the settings are always written.
struct Device {
  std::string Driver;
  std::vector<Tag> Tags;  // the driver-fed tags
  std::vector<Command> Commands;
  entity::Settings Settings;
};

// The warning section; its rules are kept as they come.
struct WarningRule {
  bool RestrainWarning = false;
  std::vector<json::Value> Rules;
};

// The first tag `id` among the driver-fed tags of `device`, then the
// computed ones; null when neither section has it.
const Tag* FindTag(const Device& device, const Computed& computed, std::string_view id);

const json::FieldTable<ExtraTag>& JsonFields(const ExtraTag*);
const json::FieldTable<Computed>& JsonFields(const Computed*);
const json::FieldTable<Command>& JsonFields(const Command*);
const json::FieldTable<Network>& JsonFields(const Network*);
const json::FieldTable<OnlineSetting>& JsonFields(const OnlineSetting*);
const json::FieldTable<Settings>& JsonFields(const Settings*);
const json::FieldTable<Device>& JsonFields(const Device*);
const json::FieldTable<WarningRule>& JsonFields(const WarningRule*);

}  // namespace computed::entity
