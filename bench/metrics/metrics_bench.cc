// What counting costs on the hot path: the measures one data message moves
// (a delivery, three cache hits, five evaluations, the handler's duration,
// an output), on one thread and on two threads sharing the counters, against
// reading the same message's JSON in the same run. Also the cost of one
// scrape of the whole exposition, and of the intake's progress counters
// that the watchdog heartbeat reads (one delivery in and out).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "entity/data_message.h"
#include "metrics/service_exposition.h"
#include "metrics/service_metrics.h"
#include "pipeline/intake_progress.h"

namespace {

using namespace computed::metrics;

constexpr std::string_view kMessage =
    R"({"tableId":"64f1c2a9e4b0a1d2c3e4f501","tableDataId":"64f1c2a9e4b0a1d2c3e4f6a7",)"
    R"("fields":{"alarm":false,"count":12873,"current":5.125,"humidity":61.2,"pressure":1013.25,)"
    R"("status":"running","temperature":23.56,"voltage":220.4},)"
    R"("time":1700000000123,"source":"driver","onlineType":""})";

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// The counting of one message as the intake, caches and handler do it.
void CountOneMessage(ServiceMetrics& m) {
  m.data_received.Inc();
  m.cache_answered[Index(CacheName::kDevice)][Index(CacheTier::kMemory)].Inc();
  m.cache_answered[Index(CacheName::kModel)][Index(CacheTier::kMemory)].Inc();
  m.cache_answered[Index(CacheName::kTag)][Index(CacheTier::kMemory)].Inc();
  for (int i = 0; i < 5; ++i) m.tags_evaluated[Index(LogicKind::kFormula)].Inc();
  m.outputs_published.Inc();
  m.handler_seconds.Observe(0.00042);
  m.data_handled.Inc();
}

void BM_CountOneMessage(benchmark::State& state) {
  for (auto _ : state) CountOneMessage(Service());
}
BENCHMARK(BM_CountOneMessage)->ComputeStatistics("min", Min);
// Two threads on the same counters: the cache line moves between cores.
BENCHMARK(BM_CountOneMessage)->Threads(2)->UseRealTime()->ComputeStatistics("min", Min);

// What the delivery path adds for the watchdog: one guard per delivery.
computed::pipeline::IntakeCounters intake;

void BM_IntakeProgress(benchmark::State& state) {
  for (auto _ : state) {
    computed::pipeline::IntakeCounters::Inside inside(intake);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_IntakeProgress)->ComputeStatistics("min", Min);

void BM_ReadMessage(benchmark::State& state) {
  for (auto _ : state) {
    computed::entity::DataMessage message;
    auto status = computed::json::Unmarshal(kMessage, message);
    if (!status) state.SkipWithError(status.error().Text().c_str());
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_ReadMessage)->ComputeStatistics("min", Min);

void BM_Scrape(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = WriteServiceMetrics(Service(), "v0");
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Scrape)->ComputeStatistics("min", Min);

// Keeps each benchmark's CPU time per iteration (real time for the threaded
// one, per thread); the fastest repetition when repeated.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      bool min = run.run_type == Run::RT_Aggregate && run.aggregate_name == "min";
      if (run.run_type != Run::RT_Iteration && !min) continue;
      std::string name = run.run_name.function_name + (run.threads > 1 ? "/threads" : "");
      double ns = run.threads > 1 ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
      ns_[name] = ns;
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

  double one = reporter.Ns("BM_CountOneMessage"), two = reporter.Ns("BM_CountOneMessage/threads");
  double read = reporter.Ns("BM_ReadMessage"), scrape = reporter.Ns("BM_Scrape");
  if (one > 0 && read > 0) {
    std::printf("ns per message: counting %.1f (two threads sharing the counters %.1f), JSON read %.0f; "
                "one scrape %.0f ns\n",
                one, two, read, scrape);
    std::printf("ratio counting / JSON read = %.3f (one thread), %.3f (two threads)\n", one / read, two / read);
  }
  if (double progress = reporter.Ns("BM_IntakeProgress"); progress > 0 && read > 0) {
    std::printf("intake progress per delivery %.1f ns, ratio to JSON read = %.4f\n", progress, progress / read);
  }
  return 0;
}
