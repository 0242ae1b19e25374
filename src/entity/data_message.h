#pragma once

// The real-time data message that drivers publish for every device and that
// this service publishes with its computed values.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "json/fields.h"

namespace computed::entity {

// The name of a field value's type.
using FieldValueType = std::string;

// The source of one mapped field.
struct MappingSetting {
  std::string TableID;  // model ID of the source device
  json::Value DataID;   // ID of the source device, any JSON value
  std::string TagID;    // ID of the source tag
};

// Every key is always written, so a written message carries all ten.
struct DataMessage {
  std::string TableID;                      // model ID
  json::Value DataID;                       // device ID; drivers may send any JSON value
  std::optional<json::Object> Fields;       // tag ID -> value
  int64_t Time = 0;                         // milliseconds since the Unix epoch
  std::optional<json::Object> InputMap;
  std::optional<json::Object> Custom;
  std::optional<std::map<std::string, MappingSetting>> Mapping;  // field key -> mapping source
  std::string Source;                       // "mapping" marks a mapping message
  std::string OnlineType;                   // set on online-status messages
  std::optional<std::map<std::string, FieldValueType>> FieldTypes;
  // Not part of the message's text: the cluster partition it came through
  // (the largest value when the service runs alone).
  uint32_t Partition = UINT32_MAX;
};

// The source of a mapping message's values.
inline constexpr std::string_view kMappingSource = "mapping";

// A mapping message names its producer "mapping" and maps at least one field.
bool IsMappingMessage(const DataMessage& message);

const json::FieldTable<MappingSetting>& JsonFields(const MappingSetting*);
const json::FieldTable<DataMessage>& JsonFields(const DataMessage*);

}  // namespace computed::entity
