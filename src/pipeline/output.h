#pragma once

// The one data message that carries a call's results.

#include <cstdint>
#include <string>

#include "entity/data_message.h"
#include "json/value.h"

namespace computed::pipeline {

// The output for the results `fields` of device `device_id` of model
// `model_id`: its "time" is the received message's when that is 1 or more,
// else `now_ms`; every other key is empty.
entity::DataMessage BuildOutput(const std::string& model_id, const std::string& device_id, json::Object fields,
                                int64_t received_time, int64_t now_ms);

}  // namespace computed::pipeline
