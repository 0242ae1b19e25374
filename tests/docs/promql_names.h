#pragma once

#include <set>
#include <string>
#include <string_view>

namespace computed::testing {

// The metric names a PromQL expression selects: every identifier outside
// label matchers, ranges and strings that is not a function, an aggregation,
// a keyword or a label list of by/without/on/ignoring/group_left/
// group_right. Grafana's variables ($x, ${x}) are skipped.
std::set<std::string> PromqlMetricNames(std::string_view expr);

}  // namespace computed::testing
