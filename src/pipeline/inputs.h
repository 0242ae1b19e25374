#pragma once

// The inputs of one computed tag: received values, input constants and the
// device's latest values from Redis, read in one batch.

#include <string>
#include <unordered_map>
#include <vector>

#include "json/value.h"
#include "pipeline/call_state.h"
#include "pipeline/selection.h"
#include "store/redis/client.h"

namespace computed::pipeline {

struct InputSources {
  const CallState& call;
  const std::string& model_id;                             // the model record's ID
  const std::unordered_map<std::string, double>& constants;  // of the "input" tags
  int64_t offline_timeout = 0;                             // seconds, for online variables
};

// Redis keys of the latest-value hashes: the whole device (JSON logic), and
// the model with one field per device and tag (formulas and scripts).
std::string DeviceValuesKey(std::string_view project, std::string_view model, std::string_view device);
std::string ModelValuesKey(std::string_view project, std::string_view model);
std::string ModelValuesField(std::string_view device, std::string_view tag);

// Fills `logic_map` with the values of `names` for a logic of `kind`. False
// when the computed tag is to be passed over; the reason is logged.
bool GatherInputs(store::redis::Client& redis, const InputSources& sources, LogicKind kind,
                  const std::vector<std::string>& names, json::Object& logic_map);

}  // namespace computed::pipeline
