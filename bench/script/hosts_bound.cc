// How far past its memory bound a script host gets before its watch ends
// it: each hostile script runs in a pool of one host, while this process
// samples the host's resident memory every 200 µs until it ends. Also how
// long the hostile call took to end, and how long the next call took (a new
// host). Run by bench/script/engines/run.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "expr/script/host/host_pool.h"

namespace {

namespace host = computed::expr::script::host;
using Clock = std::chrono::steady_clock;

double ResidentMiB(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  double pages = 0, resident = 0;
  if (!(statm >> pages >> resident)) return -1;
  return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
  constexpr size_t kBoundMiB = 256;
  struct Row {
    const char* name;
    const char* body;  // of handler()
  } rows[] = {
      {"string doubled", "let s = 'x'.repeat(1 << 20); while (true) s = s + s;"},
      {"string repeated 2^30", "return '\\u1234'.repeat(2 ** 30).length"},
      {"array of objects grown", "const a = []; while (true) a.push({i: a.length, s: 'v' + a.length});"},
      {"objects kept in _state", "for (let i = 0; ; i++) _state['k' + i] = [i, 'x' + i, {i}];"},
      {"typed array of 2 GiB filled", "return new Uint8Array(2 ** 31).fill(1).length"},
      {"typed arrays of 64 MiB kept", "const keep = []; while (true) keep.push(new Uint8Array(2 ** 26).fill(1));"},
  };
  std::printf("bound %zu MiB per host\n", kBoundMiB);
  for (const Row& row : rows) {
    host::HostPool pool({.program = COMPUTED_SCRIPT_HOST, .hosts = 1, .memory_bytes = kBoundMiB << 20, .threads = 4});
    if (!pool.Start().ok()) return 1;
    const std::string script = std::string("function handler() { ") + row.body + " }";
    const pid_t pid = pool.HostOf("p", script);
    const auto started = Clock::now();
    auto call = std::async(std::launch::async, [&] { return pool.RunInProject("p", script, {}); });
    double peak = 0;
    while (call.wait_for(std::chrono::microseconds(200)) != std::future_status::ready) {
      peak = std::max(peak, ResidentMiB(pid));
    }
    auto result = call.get();
    const double ended_ms = Ms(Clock::now() - started);
    const auto next_started = Clock::now();
    auto next = pool.RunInProject("p", "function handler() { return 1 }", {});
    std::printf("%-30s peak %6.0f MiB (%+5.0f past the bound)  ended in %7.1f ms  next call %6.1f ms  %s\n", row.name,
                peak, peak - static_cast<double>(kBoundMiB), ended_ms, Ms(Clock::now() - next_started),
                result.ok() ? "(succeeded)" : result.error().Text().substr(0, 70).c_str());
    if (!next.ok()) return 1;
  }
  return 0;
}
