// The script evaluator: preparing one interpreter with and without the seven
// libraries, a call of a cached handler with argument and result conversion,
// and resident memory per cached instance. Each runs on a script thread
// while the caller waits: the figures are wall-clock time (the caller's own
// CPU time is the hand-off only). The Node.js baseline (bench/node/script.js)
// runs in the same script, bench/script/run.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "expr/script/host/host_pool.h"
#include "expr/script/script.h"

namespace {

namespace script = computed::expr::script;
namespace json = computed::json;

constexpr std::string_view kHandler = "function handler(param){with(param){return a*2}}";

// Preparing an interpreter for a script that uses no library.
void BM_PrepareInterpreter(benchmark::State& state) {
  if (auto first = script::GetVm(); !first.ok()) {  // reads the libraries once
    state.SkipWithError(first.error().Text().c_str());
  }
  for (auto _ : state) {
    auto vm = script::GetVm();
    if (!vm.ok()) state.SkipWithError(vm.error().Text().c_str());
    benchmark::DoNotOptimize(vm);
  }
}

// Preparing one for a script that uses a library: all seven run first.
void BM_PrepareWithLibraries(benchmark::State& state) {
  for (auto _ : state) {
    auto vm = script::GetVm(/*libraries_first=*/true);
    if (!vm.ok()) state.SkipWithError("preparing failed");
    benchmark::DoNotOptimize(vm);
  }
}

void BM_CachedCall(benchmark::State& state) {
  script::Evaluator evaluator;
  const std::vector<json::Value> args = {json::Value(json::Object{{"a", json::Value(int64_t{2})}})};
  if (!evaluator.Run(kHandler, args).ok()) state.SkipWithError("the handler failed");
  for (auto _ : state) {
    auto result = evaluator.Run(kHandler, args);
    if (!result.ok()) state.SkipWithError("the handler failed");
    benchmark::DoNotOptimize(result);
  }
}

// The same call as a computed tag makes it: in its project's interpreter.
void BM_CachedCallInProject(benchmark::State& state) {
  script::Evaluator evaluator;
  const std::vector<json::Value> args = {json::Value(json::Object{{"a", json::Value(int64_t{2})}})};
  if (!evaluator.RunInProject("project", kHandler, args).ok()) state.SkipWithError("the handler failed");
  for (auto _ : state) {
    auto result = evaluator.RunInProject("project", kHandler, args);
    if (!result.ok()) state.SkipWithError("the handler failed");
    benchmark::DoNotOptimize(result);
  }
}

// The same call through a script host (bench/script's build names it): the
// wall time, since the host's CPU is not this thread's.
void BM_CachedCallInHost(benchmark::State& state) {
  script::host::HostPool pool({.program = COMPUTED_SCRIPT_HOST, .hosts = 1, .threads = 4});
  if (!pool.Start().ok()) state.SkipWithError("the host did not start");
  const std::vector<json::Value> args = {json::Value(json::Object{{"a", json::Value(int64_t{2})}})};
  if (!pool.RunInProject("project", kHandler, args).ok()) state.SkipWithError("the handler failed");
  for (auto _ : state) {
    auto result = pool.RunInProject("project", kHandler, args);
    if (!result.ok()) state.SkipWithError("the handler failed");
    benchmark::DoNotOptimize(result);
  }
}

double ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Resident memory added by each of `instances` cached instances (distinct
// scripts, each called once), whose scripts use no library (argument 1: 0)
// or one (1), and the resident total of the process once they are kept.
void BM_MemoryPerInstance(benchmark::State& state) {
  const int instances = static_cast<int>(state.range(0));
  const bool uses_library = state.range(1) != 0;
  for (auto _ : state) {
    script::Evaluator evaluator;
    if (!evaluator.Run("function handler(){return 0}", {}).ok()) state.SkipWithError("the handler failed");
    // What the benchmarks before freed is collected once its threads idle.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double before = ResidentBytes();
    for (int i = 0; i < instances; ++i) {
      std::string text = "function handler(){return " + std::string(uses_library ? "_.identity(" : "(") +
                         std::to_string(i + 1) + ")}";
      if (!evaluator.Run(text, {}).ok()) state.SkipWithError("the handler failed");
    }
    state.counters["KiB_per_instance"] = (ResidentBytes() - before) / instances / 1024.0;
    state.counters["MiB_resident"] = ResidentBytes() / (1024.0 * 1024.0);
  }
}

BENCHMARK(BM_PrepareInterpreter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PrepareWithLibraries)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CachedCall)->UseRealTime();
BENCHMARK(BM_CachedCallInProject)->UseRealTime();
BENCHMARK(BM_CachedCallInHost)->UseRealTime();
BENCHMARK(BM_MemoryPerInstance)
    ->Args({20, 1})
    ->Args({200, 0})
    ->Args({5000, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
