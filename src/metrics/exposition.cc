/*
 * Builds Prometheus exposition text by appending to one string, `out_`. Family writes the two
 * header lines, and the Sample overloads write the lines below them: a line starts in Head, with
 * name and label block, and ends with the value and a line feed. Counters and gauges are read once
 * and forwarded to the integer or double overload, while a histogram expands into several series.
 * Nothing ties a sample to its family, so the caller must call Family first and repeat the same
 * name.
 */
#include "metrics/exposition.h"

#include <algorithm>

#include "util/format.h"

namespace computed::metrics {
namespace {

// HELP text escapes backslash and line feed only.
void AppendHelp(std::string& out, std::string_view help) {
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

std::string_view TypeName(ExpositionWriter::Type type) {
  switch (type) {
    case ExpositionWriter::Type::kCounter:
      return "counter";
    case ExpositionWriter::Type::kGauge:
      return "gauge";
    case ExpositionWriter::Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void ExpositionWriter::Family(std::string_view name, Type type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  AppendHelp(out_, help);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += TypeName(type);
  out_ += '\n';
}

// An empty `le` means no such label. It is written without escaping, as the callers here pass a
// formatted bound or "+Inf".
void ExpositionWriter::Head(std::string_view name, Labels labels, std::string_view le) {
  out_ += name;
  if (labels.size() != 0 || !le.empty()) {
    out_ += '{';
    bool first = true;
    for (const auto& [label, value] : labels) {
      if (!first) out_ += ',';
      first = false;
      out_ += label;
      out_ += "=\"";
      out_ += EscapeLabelValue(value);
      out_ += '"';
    }
    if (!le.empty()) {
      // With no labels before it, `le` takes no comma: {le="0.1"}, but {op="x",le="0.1"}.
      if (!first) out_ += ',';
      out_ += "le=\"";
      out_ += le;
      out_ += '"';
    }
    out_ += '}';
  }
  out_ += ' ';
}

void ExpositionWriter::Sample(std::string_view name, Labels labels, double value) {
  Head(name, labels);
  util::AppendFloat(out_, value);
  out_ += '\n';
}

void ExpositionWriter::Sample(std::string_view name, Labels labels, uint64_t value) {
  Head(name, labels);
  out_ += std::to_string(value);
  out_ += '\n';
}

void ExpositionWriter::Sample(std::string_view name, const Counter& counter, Labels labels) {
  Sample(name, labels, counter.Value());
}

void ExpositionWriter::Sample(std::string_view name, const Gauge& gauge, Labels labels) {
  Sample(name, labels, gauge.Value());
}

void ExpositionWriter::Sample(std::string_view name, const Histogram& histogram, Labels labels) {
  const std::string base(name);
  uint64_t cumulative = 0;
  std::string le;
  for (size_t i = 0; i < histogram.BucketCount(); ++i) {
    // Buckets hold separate counts, so bucket counts 2, 1, 1 are written as 2, 3, 4.
    cumulative += histogram.BucketValue(i);
    le.clear();
    util::AppendFloat(le, histogram.UpperBound(i));
    Head(base + "_bucket", labels, le);
    out_ += std::to_string(cumulative);
    out_ += '\n';
  }
  // Read while observations go on, the count may lag the buckets; the +Inf
  // bucket never falls below the last finite one.
  const uint64_t count = std::max(histogram.Count(), cumulative);
  Head(base + "_bucket", labels, "+Inf");
  out_ += std::to_string(count);
  out_ += '\n';
  Sample(base + "_sum", labels, histogram.Sum());
  // The same `count` as in the +Inf bucket, not a second read, so that the two agree while
  // observations go on.
  Sample(base + "_count", labels, count);
}

}  // namespace computed::metrics
