// The evaluator on hostile scripts, with its time limit of 10 s and the GC
// heap bound of its script threads (64 MiB each): how each call ends, how
// long it took, and the resident memory it left (once the call ended, and
// once its interpreter is freed). Then 32 hostile calls at once beside an
// innocent script, and what a sleeping script costs the interpreters placed
// on its thread and on another. Run by bench/script/engines/run.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "expr/script/script.h"
#include "expr/script/script_threads.h"
#include "util/format.h"

namespace {

namespace script = computed::expr::script;
namespace json = computed::json;
using Clock = std::chrono::steady_clock;

double ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string Shown(const computed::util::Result<json::Value>& result) {
  std::string text = result.ok() ? computed::util::Format("result %v", *result) : result.error().Text();
  return text.substr(0, 100);
}

constexpr const char* kInnocent = "function handler(x) { return [1, 2, 3].map(v => v * x).join() }";

}  // namespace

int main() {
  // Four threads, so that the placement of the sleeping rows below is known:
  // the least loaded thread, the first of them on a tie.
  script::SetScriptThreads(4);
  struct Row {
    const char* name;
    const char* body;  // of handler()
    int calls;         // at most, until one fails
  };
  const Row rows[] = {
      {"string doubled", "let s = 'x'; while (true) s = s + s;", 1},
      {"string repeat 2^30", "return '\\u1234'.repeat(2 ** 30).length", 1},
      {"array grown", "const a = []; while (true) a.push({i: a.length});", 1},
      {"objects kept in _state across calls",
       "for (let i = 0; i < 100000; i++) _state['k' + (_state.n = (_state.n || 0) + 1)] = [i, i, i]; return _state.n", 1000},
      {"typed array 2 GiB", "return new Uint8Array(2 ** 31).fill(1).length", 1},
      {"endless loop", "while (true) {}", 1},
      {"innocent", "return [1, 2, 3].map(x => x * 2).join(',')", 1},
  };
  {
    script::Evaluator warm;
    (void)warm.Run(kInnocent, {json::Value(int64_t{1})});
  }
  const double base = ResidentMiB();
  std::printf("resident at the start (4 script threads, one interpreter made): %.1f MiB\n", base);
  for (const Row& row : rows) {
    double after_call = 0;
    std::string shown;
    int calls = 0;
    auto start = Clock::now();
    {
      script::Evaluator evaluator;
      const std::string text = std::string("function handler() { ") + row.body + " }";
      computed::util::Result<json::Value> result = json::Value();
      for (calls = 1; calls <= row.calls; ++calls) {
        result = evaluator.Run(text, {});
        if (!result.ok()) break;
      }
      after_call = ResidentMiB();
      shown = Shown(result);
    }
    double took = MsSince(start);
    // The interpreter is freed on its thread, soon after.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::printf("hostile %-36s %8.0f ms %5d calls  rss after %7.1f MiB  freed %7.1f MiB  %s\n", row.name, took,
                std::min(calls, row.calls), after_call - base, ResidentMiB() - base, shown.c_str());
    std::fflush(stdout);
  }

  // 32 hostile calls at once (objects kept within one call: each thread's
  // heap bound stops them), and an innocent script called meanwhile.
  {
    script::Evaluator evaluator;
    auto start = Clock::now();
    std::vector<std::future<computed::util::Result<json::Value>>> hostile;
    for (int i = 0; i < 32; ++i) {
      hostile.push_back(std::async(std::launch::async, [&evaluator, i] {
        return evaluator.Run("function handler() { const keep = []; while (true) keep.push([keep.length, {}]) } // " +
                                 std::to_string(i),
                             {});
      }));
    }
    int innocent_right = 0, innocent_calls = 0;
    double innocent_worst = 0;
    while (std::any_of(hostile.begin(), hostile.end(), [](auto& f) {
      return f.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    })) {
      auto call_start = Clock::now();
      auto answer = evaluator.Run(kInnocent, {json::Value(int64_t{2})});
      innocent_worst = std::max(innocent_worst, MsSince(call_start));
      ++innocent_calls;
      if (answer.ok() && *answer == json::Value("2,4,6")) ++innocent_right;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    double peak = ResidentMiB();
    int out_of_memory = 0;
    std::string other;
    for (auto& f : hostile) {
      auto result = f.get();
      if (!result.ok() && result.error().Text().find("out of memory") != std::string::npos) {
        ++out_of_memory;
      } else {
        other = Shown(result);
      }
    }
    std::printf("hostile 32 at once (objects kept)        %8.0f ms  %d of 32 out of memory%s%s  rss %7.1f MiB "
                "above the start; innocent: %d of %d right, slowest %.0f ms\n",
                MsSince(start), out_of_memory, other.empty() ? "" : ", another: ", other.c_str(), peak - base,
                innocent_right, innocent_calls, innocent_worst);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::printf("resident once they are freed: %.1f MiB above the start\n", ResidentMiB() - base);
  }

  // A script that sleeps holds only its own thread. With four threads, the
  // first four interpreters made here go one to a thread and the fifth to
  // the sleeper's thread.
  {
    script::Evaluator evaluator;
    evaluator.SetTimeLimit(std::chrono::seconds(10));
    const std::string sleeper = "function handler() { apilib.SleepMill(1000); return 'slept' } // sleeper";
    (void)evaluator.GetJsVm("sleeper", sleeper);
    for (int i = 0; i < 3; ++i) (void)evaluator.GetJsVm("other" + std::to_string(i), kInnocent);
    (void)evaluator.GetJsVm("neighbour", kInnocent);
    auto sleeping = std::async(std::launch::async, [&] { return evaluator.RunByIdAndScript("sleeper", sleeper, {}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto time_call = [&](const char* id) {
      auto start = Clock::now();
      auto result = evaluator.RunByIdAndScript(id, kInnocent, {json::Value(int64_t{3})});
      return std::make_pair(MsSince(start), result.ok());
    };
    auto [other_ms, other_ok] = time_call("other0");
    auto [neighbour_ms, neighbour_ok] = time_call("neighbour");
    sleeping.get();
    auto [after_ms, after_ok] = time_call("neighbour");
    std::printf("sleeping 1 s: a call on another thread %.3f ms (%s), on its thread %.0f ms (%s), there afterwards "
                "%.3f ms (%s)\n",
                other_ms, other_ok ? "answered" : "failed", neighbour_ms, neighbour_ok ? "answered" : "failed",
                after_ms, after_ok ? "answered" : "failed");
  }
  return 0;
}
