/*
 * Looks up a tag by ID and builds the key tables for the sections that models and devices share.
 * The tables nest as the types do: a device section reaches Settings, which reaches Network and
 * OnlineSetting. A table's first argument is the record name shown in read errors, as in
 * "Network.timeout", so renaming it changes those messages.
 */
#include "entity/sections.h"

namespace computed::entity {
namespace {
constexpr auto kOmit = json::kOmitEmpty;
}  // namespace

const Tag* FindTag(const Device& device, const Computed& computed, std::string_view id) {
  // The device's tags are searched first, so they win when both lists hold the same ID. Looping
  // over pointers avoids copying either vector.
  for (const std::vector<Tag>* tags : {&device.Tags, &computed.Tags}) {
    for (const Tag& tag : *tags) {
      // The result points into the caller's own vector, so it dangles once that vector is
      // destroyed or reallocated.
      if (tag.ID == id) return &tag;
    }
  }
  // Neither list has the ID; callers must test for null.
  return nullptr;
}

const json::FieldTable<ExtraTag>& JsonFields(const ExtraTag*) {
  static const json::FieldTable<ExtraTag> table("ExtraTag", {
      json::Field<&ExtraTag::Key>("key", kOmit),
      json::Field<&ExtraTag::Value>("value", kOmit),
  });
  return table;
}

const json::FieldTable<Computed>& JsonFields(const Computed*) {
  // {"auto":false,"tags":[]} is written back as {}, so an explicit false or empty list cannot be
  // told from a missing key afterwards.
  static const json::FieldTable<Computed> table("Computed", {
      json::Field<&Computed::Auto>("auto", kOmit),
      json::Field<&Computed::Tags>("tags", kOmit),
      json::Field<&Computed::ExtraTags>("extraTags", kOmit),
      json::Field<&Computed::NotExtend>("notExtend", kOmit),
      json::Field<&Computed::NotOnlineCheck>("notOnlineCheck", kOmit),
  });
  return table;
}

const json::FieldTable<Command>& JsonFields(const Command*) {
  static const json::FieldTable<Command> table("Command", {
      json::Field<&Command::ID>("id", kOmit),
      json::Field<&Command::Name>("name", kOmit),
  });
  return table;
}

const json::FieldTable<Network>& JsonFields(const Network*) {
  static const json::FieldTable<Network> table("Network", {
      json::Field<&Network::Timeout>("timeout", kOmit),
      json::Field<&Network::Interval>("interval", kOmit),
  });
  return table;
}

const json::FieldTable<OnlineSetting>& JsonFields(const OnlineSetting*) {
  static const json::FieldTable<OnlineSetting> table("OnlineSetting", {
      json::Field<&OnlineSetting::OnlineType>("onlineType", kOmit),
      json::Field<&OnlineSetting::Settings>("settings", kOmit),
  });
  return table;
}

const json::FieldTable<Settings>& JsonFields(const Settings*) {
  // An interval of 0 is left out, but "network" and "onlineSetting" are records and come out as {}
  // when unset.
  static const json::FieldTable<Settings> table("Settings", {
      json::Field<&Settings::Interval>("interval", kOmit),
      json::Field<&Settings::Network>("network", kOmit),
      json::Field<&Settings::OnlineSetting>("onlineSetting", kOmit),
  });
  return table;
}

const json::FieldTable<Device>& JsonFields(const Device*) {
  static const json::FieldTable<Device> table("Device", {
      json::Field<&Device::Driver>("driver", kOmit),
      json::Field<&Device::Tags>("tags", kOmit),
      json::Field<&Device::Commands>("commands", kOmit),
      json::Field<&Device::Settings>("settings", kOmit),
  });
  return table;
}

const json::FieldTable<WarningRule>& JsonFields(const WarningRule*) {
  // With nothing set the record is still written, as the "warning":{} of an empty device.
  static const json::FieldTable<WarningRule> table("WarningRule", {
      json::Field<&WarningRule::RestrainWarning>("restrainWarning", kOmit),
      json::Field<&WarningRule::Rules>("rules", kOmit),
  });
  return table;
}

}  // namespace computed::entity
