#pragma once

#include <string>
#include <string_view>

#include "metrics/service_metrics.h"

namespace computed::metrics {

// The label values of the families' enums, as the exposition writes them.
std::string_view LabelValue(DropReason reason);
std::string_view LabelValue(LogicKind kind);
std::string_view LabelValue(CacheName cache);
std::string_view LabelValue(CacheTier tier);
std::string_view LabelValue(WarnKind kind);
std::string_view LabelValue(WarnTopic topic);

// Every measure of `metrics` in the text exposition format, names prefixed
// "computed_", followed by computed_build_info{version="<version>"} 1.
std::string WriteServiceMetrics(const ServiceMetrics& metrics, std::string_view version);

}  // namespace computed::metrics
