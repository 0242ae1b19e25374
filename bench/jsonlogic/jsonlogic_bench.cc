// A computed tag's rule evaluated the way the pipeline calls it: rule and data
// texts in, the decoded value out, through the recovering wrapper. The Node.js
// baseline (bench/node/jsonlogic.js) runs in the same script, bench/jsonlogic/run.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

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

// Prints as usual and keeps each benchmark's time per iteration.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) ns_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }
  double Ns(const std::string& name) const {
    auto it = ns_.find(name);
    return it == ns_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The last line is read by bench/jsonlogic/run.
  std::printf("computed wrapper %.1f ns/op (apply %.1f, evaluate only %.1f)\n", reporter.Ns("BM_Wrapper"),
              reporter.Ns("BM_Apply"), reporter.Ns("BM_EvaluateOnly"));
  return 0;
}
