#pragma once

// What the fault cases expect of the load's answers.

#include <string>

#include "faults/service_under_load.h"

namespace computed::faults {

// The load's counts since a point, for a failure message.
std::string Describe(const LoadStats& stats);

// Every input sent at or after `since` comes back twice, right, and nothing
// comes back wrong or unknown.
void ExpectAllAnsweredSince(ServiceUnderLoad& world, Clock::time_point since);

}  // namespace computed::faults
