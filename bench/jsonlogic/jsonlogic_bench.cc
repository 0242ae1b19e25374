// A computed tag's rule evaluated the way the pipeline calls it: rule and data
// texts in, the decoded value out, through the recovering wrapper; and the
// rule compiled once and evaluated on ready data, the pipeline's own shape.
// The Node.js baseline (bench/node/jsonlogic.js) runs in the same script,
// bench/jsonlogic/run.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "expr/jsonlogic/compiled_rule.h"
#include "expr/jsonlogic/jsonlogic.h"
#include "expr/jsonlogic/recover.h"
#include "json/reader.h"

namespace {

namespace jsonlogic = computed::expr::jsonlogic;

constexpr std::string_view kRule = R"({"+":[{"var":"var.t1"},{"*":[{"var":"var.t2"},2]}]})";
constexpr std::string_view kData = R"({"var":{"t1":1.5,"t2":3},"node":{}})";

void BM_Wrapper(benchmark::State& state) {
  for (auto _ : state) {
    auto result = jsonlogic::jsonlogicApplyWithRecoverInterface(kRule, kData);
    if (!result.completed || result.error) state.SkipWithError("the rule failed");
    benchmark::DoNotOptimize(result);
  }
}

void BM_Apply(benchmark::State& state) {
  std::string sink;
  for (auto _ : state) {
    sink.clear();
    if (!jsonlogic::Apply(kRule, kData, sink)) state.SkipWithError("the rule failed");
    benchmark::DoNotOptimize(sink);
  }
}

void BM_EvaluateOnly(benchmark::State& state) {
  auto rule = computed::json::Parse(kRule);
  auto data = computed::json::Parse(kData);
  for (auto _ : state) {
    auto result = jsonlogic::Evaluate(*rule, *data);
    benchmark::DoNotOptimize(result);
  }
}

// The rule compiled once, the data a ready value: what a cached tag
// definition and a decoded message give the pipeline.
void BM_Compiled(benchmark::State& state) {
  auto compiled = jsonlogic::CompiledRule::Compile(*computed::json::Parse(kRule));
  auto data = computed::json::Parse(kData);
  for (auto _ : state) {
    auto result = compiled.Evaluate(*data);
    benchmark::DoNotOptimize(result);
  }
}

// The share of reading the data text, which the wrapper reads every time.
void BM_ReadData(benchmark::State& state) {
  for (auto _ : state) {
    auto data = computed::json::Parse(kData);
    benchmark::DoNotOptimize(data);
  }
}

// The share of reading the two texts.
void BM_ReadTexts(benchmark::State& state) {
  for (auto _ : state) {
    auto rule = computed::json::Parse(kRule);
    auto data = computed::json::Parse(kData);
    benchmark::DoNotOptimize(rule);
    benchmark::DoNotOptimize(data);
  }
}

BENCHMARK(BM_Wrapper);
BENCHMARK(BM_ReadTexts);
BENCHMARK(BM_Apply);
BENCHMARK(BM_EvaluateOnly);
BENCHMARK(BM_Compiled);
BENCHMARK(BM_ReadData);

// Prints as usual and keeps each benchmark's CPU and wall time per iteration.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        cpu_ns_[run.benchmark_name()] = run.GetAdjustedCPUTime();
        wall_ns_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
  }
  double CpuNs(const std::string& name) const { return Find(cpu_ns_, name); }
  double WallNs(const std::string& name) const { return Find(wall_ns_, name); }

 private:
  static double Find(const std::map<std::string, double>& ns, const std::string& name) {
    auto it = ns.find(name);
    return it == ns.end() ? 0 : it->second;
  }
  std::map<std::string, double> cpu_ns_;
  std::map<std::string, double> wall_ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The last line is read by bench/jsonlogic/run. CPU time, as for the
  // Node.js baseline: a busy shared machine disturbs it less than wall time.
  std::printf(
      "computed wrapper %.1f ns/op cpu (%.1f wall, apply %.1f cpu, reading the texts %.1f cpu, "
      "reading the data %.1f cpu, evaluate only %.1f cpu, compiled %.1f cpu)\n",
      reporter.CpuNs("BM_Wrapper"), reporter.WallNs("BM_Wrapper"), reporter.CpuNs("BM_Apply"),
      reporter.CpuNs("BM_ReadTexts"), reporter.CpuNs("BM_ReadData"), reporter.CpuNs("BM_EvaluateOnly"),
      reporter.CpuNs("BM_Compiled"));
  return 0;
}
