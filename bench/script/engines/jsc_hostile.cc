// The evaluator (JavaScriptCore) on the hostile allocations that
// computed_mozjs_probe runs under SpiderMonkey's heap bound, with its time
// limit of 10 s: how each call ends, how long it took, and the resident
// memory it left (after the call, and once its interpreter is freed).
// Run by bench/script/engines/run.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "expr/script/script.h"
#include "util/format.h"

namespace {

namespace script = computed::expr::script;

double ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

}  // namespace

int main() {
  struct Row {
    const char* name;
    const char* body;  // of handler()
  };
  const Row rows[] = {
      {"string doubled", "let s = 'x'; while (true) s = s + s;"},
      {"string repeat 2^30", "return '\\u1234'.repeat(2 ** 30).length"},
      {"array grown", "const a = []; while (true) a.push({i: a.length});"},
      {"objects kept", "for (let i = 0; ; i++) _state['k' + i] = [i, i, i];"},
      {"typed array 2 GiB", "return new Uint8Array(2 ** 31).fill(1).length"},
      {"typed arrays 256 MiB in a loop", "const keep = []; while (true) keep.push(new Uint8Array(2 ** 28).fill(1));"},
      {"endless loop", "while (true) {}"},
      {"innocent", "return [1, 2, 3].map(x => x * 2).join(',')"},
  };
  const double base = ResidentMiB();
  for (const Row& row : rows) {
    double after_call = 0;
    std::string shown;
    auto start = std::chrono::steady_clock::now();
    {
      script::Evaluator evaluator;
      auto result = evaluator.Run(std::string("function handler() { ") + row.body + " }", {});
      after_call = ResidentMiB();
      shown = result.ok() ? computed::util::Format("result %v", *result) : result.error().Text();
    }
    double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("hostile %-32s %8.0f ms  rss after %7.1f MiB  freed %7.1f MiB  %s\n", row.name, took,
                after_call - base, ResidentMiB() - base, shown.substr(0, 120).c_str());
    std::fflush(stdout);
  }
  return 0;
}
