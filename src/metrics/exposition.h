#pragma once

// Writes measures in the Prometheus text exposition format (version 0.0.4):
// per family one HELP and one TYPE line, then its samples.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "metrics/metrics.h"

namespace computed::metrics {

// The content type of the text exposition format.
inline constexpr char kExpositionContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// One label as name and value; values are escaped on writing.
using Label = std::pair<std::string_view, std::string_view>;
using Labels = std::initializer_list<Label>;

class ExpositionWriter {
 public:
  enum class Type { kCounter, kGauge, kHistogram };

  // Starts a family. Counter names end in "_total"; a histogram's samples
  // add "_bucket", "_sum" and "_count" to its name.
  void Family(std::string_view name, Type type, std::string_view help);

  void Sample(std::string_view name, Labels labels, double value);
  void Sample(std::string_view name, Labels labels, uint64_t value);
  void Sample(std::string_view name, const Counter& counter, Labels labels = {});
  void Sample(std::string_view name, const Gauge& gauge, Labels labels = {});
  // The cumulative "_bucket" samples (the last with le="+Inf"), "_sum" and
  // "_count" of `histogram` under the family `name`.
  void Sample(std::string_view name, const Histogram& histogram, Labels labels = {});

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  // Writes `name{labels[,le="<le>"]} ` up to the value.
  void Head(std::string_view name, Labels labels, std::string_view le = {});

  std::string out_;
};

// A label value with backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);

}  // namespace computed::metrics
