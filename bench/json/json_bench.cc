// Reading and writing a driver's data message through its field table,
// against parsing the same text with nlohmann::json in the same run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "entity/data_message.h"

namespace {

using computed::entity::DataMessage;

// A message as a driver publishes it: eight values of one device (~280
// bytes). Drivers, like this service, write map keys in sorted order.
constexpr std::string_view kMessage =
    R"({"tableId":"64f1c2a9e4b0a1d2c3e4f501","tableDataId":"64f1c2a9e4b0a1d2c3e4f6a7",)"
    R"("fields":{"alarm":false,"count":12873,"current":5.125,"humidity":61.2,"pressure":1013.25,)"
    R"("status":"running","temperature":23.56,"voltage":220.4},)"
    R"("time":1700000000123,"source":"driver","onlineType":""})";

// The same message with its fields in no particular order.
constexpr std::string_view kUnsortedMessage =
    R"({"tableId":"64f1c2a9e4b0a1d2c3e4f501","tableDataId":"64f1c2a9e4b0a1d2c3e4f6a7",)"
    R"("fields":{"temperature":23.56,"humidity":61.2,"pressure":1013.25,"voltage":220.4,)"
    R"("current":5.125,"status":"running","alarm":false,"count":12873},)"
    R"("time":1700000000123,"source":"driver","onlineType":""})";

void Read(benchmark::State& state, std::string_view text) {
  for (auto _ : state) {
    DataMessage message;
    auto status = computed::json::Unmarshal(text, message);
    if (!status) state.SkipWithError(status.error().Text().c_str());
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}

void BM_Read(benchmark::State& state) { Read(state, kMessage); }
void BM_ReadUnsortedFields(benchmark::State& state) { Read(state, kUnsortedMessage); }

void BM_Write(benchmark::State& state) {
  DataMessage message;
  if (!computed::json::Unmarshal(kMessage, message)) state.SkipWithError("cannot read the message");
  for (auto _ : state) {
    auto text = computed::json::Marshal(message);
    benchmark::DoNotOptimize(text);
  }
}

void BM_ReadWrite(benchmark::State& state) {
  for (auto _ : state) {
    DataMessage message;
    if (!computed::json::Unmarshal(kMessage, message)) state.SkipWithError("cannot read the message");
    auto text = computed::json::Marshal(message);
    benchmark::DoNotOptimize(text);
  }
}

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    auto value = nlohmann::json::parse(kMessage);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * kMessage.size());
}

// The fastest repetition is the one least disturbed by other work on the
// machine.
double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_Read)->ComputeStatistics("min", Min);
BENCHMARK(BM_ReadUnsortedFields)->ComputeStatistics("min", Min);
BENCHMARK(BM_Write)->ComputeStatistics("min", Min);
BENCHMARK(BM_ReadWrite)->ComputeStatistics("min", Min);
BENCHMARK(BM_NlohmannParse)->ComputeStatistics("min", Min);

// Prints as usual and keeps each benchmark's CPU time per iteration (CPU
// time, as the machine may be shared): the fastest repetition when repeated.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      bool min = run.run_type == Run::RT_Aggregate && run.aggregate_name == "min";
      if (run.run_type == Run::RT_Iteration || min) ns_[run.run_name.function_name] = run.GetAdjustedCPUTime();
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

  double read = reporter.Ns("BM_Read"), unsorted = reporter.Ns("BM_ReadUnsortedFields");
  double write = reporter.Ns("BM_Write"), read_write = reporter.Ns("BM_ReadWrite");
  double nlohmann = reporter.Ns("BM_NlohmannParse");
  if (read_write > 0 && nlohmann > 0) {
    std::printf("message of %zu bytes, ns per message: read %.0f (fields unsorted %.0f), write %.0f, "
                "read+write %.0f, nlohmann parse %.0f\n",
                kMessage.size(), read, unsorted, write, read_write, nlohmann);
    std::printf("ratio nlohmann parse / (read+write) = %.2f (target >= 5)\n", nlohmann / read_write);
  }
  return 0;
}
