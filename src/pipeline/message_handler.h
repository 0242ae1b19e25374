#pragma once

#include <string>

#include "entity/data_message.h"

namespace computed::pipeline {

// Handles one accepted data message, on a task of its own: the project and
// device IDs from its topic, and the message with the topic's model ID set.
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  virtual void Handle(const std::string& project_id, const std::string& device_id, entity::DataMessage message) = 0;
};

}  // namespace computed::pipeline
