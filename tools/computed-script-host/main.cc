// A script host: runs the scripts a service sends on descriptor 3 and answers
// each call there, until the service closes it (or speaks out of turn): then
// it exits at once, since nothing here is worth an orderly teardown. Its resident memory is
// watched: past its bound the host ends at once with its own status, and the
// service fails the calls it held and starts another. Started by the
// service (see HostPool), never by hand.

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "expr/script/errors.h"
#include "expr/script/host/codec.h"
#include "expr/script/host/host_pool.h"
#include "expr/script/script.h"
#include "expr/script/script_threads.h"
#include "util/format.h"

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer a host keeps what its bounds mean: an allocation
// the kernel refuses is an error for the engine to report, not an abort,
// and freed memory is not held back in quarantine past the bound.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1:quarantine_size_mb=16"; }
#endif

namespace {

namespace script = computed::expr::script;
namespace host = computed::expr::script::host;

constexpr int kServiceFd = 3;
// Often enough that a script filling memory at full speed goes at most a few
// tens of MiB past the bound before it is seen; a read costs microseconds.
constexpr std::chrono::milliseconds kWatchEvery{2};

struct Settings {
  size_t memory_bytes = 512u << 20;
  size_t threads = 100;
  int64_t time_limit_ms = 10'000;
  int64_t max_calls_per_script = 0;
  size_t console_bytes = 64 * 1024;
  bool libraries_first = false;
  size_t script_threads = 0;  // 0: the engine's default
  size_t heap_bytes = 0;      // 0: the engine's default
};

template <class T>
bool ParseNumber(std::string_view text, T& out) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

bool ParseSettings(int argc, char** argv, Settings& settings) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto eq = arg.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view name = arg.substr(0, eq), value = arg.substr(eq + 1);
    bool ok = false;
    if (name == "--memory-bytes") ok = ParseNumber(value, settings.memory_bytes);
    if (name == "--threads") ok = ParseNumber(value, settings.threads);
    if (name == "--time-limit-ms") ok = ParseNumber(value, settings.time_limit_ms);
    if (name == "--max-calls-per-script") ok = ParseNumber(value, settings.max_calls_per_script);
    if (name == "--console-bytes") ok = ParseNumber(value, settings.console_bytes);
    if (name == "--script-threads") ok = ParseNumber(value, settings.script_threads);
    if (name == "--heap-bytes") ok = ParseNumber(value, settings.heap_bytes);
    if (name == "--libraries-first") {
      int first = 0;
      ok = ParseNumber(value, first);
      settings.libraries_first = first != 0;
    }
    if (!ok) return false;
  }
  return settings.threads > 0 && settings.time_limit_ms > 0;
}

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Ends the host once its resident memory passes `bound`, and frees unused
// interpreters as the service does.
void Watch(size_t bound, script::Evaluator& evaluator) {
  auto next_sweep = std::chrono::steady_clock::now() + script::Evaluator::kSweepEvery;
  while (true) {
    if (ResidentBytes() > bound) _exit(host::kExitOutOfMemory);
    if (std::chrono::steady_clock::now() >= next_sweep) {
      evaluator.Sweep();
      next_sweep += script::Evaluator::kSweepEvery;
    }
    std::this_thread::sleep_for(kWatchEvery);
  }
}

// The writable private memory the process holds now, from /proc.
size_t DataBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmData:", 0) == 0) return static_cast<size_t>(std::stoull(line.substr(7))) << 10;
  }
  return 0;
}

// Room above the bound for the engine itself: near a full data bound it
// cannot even reprotect its compiled code, and ends the process; the watch
// ends a host that grows by small steps before that.
constexpr size_t kDataHeadroom = size_t{64} << 20;

void BoundData(size_t bound) {
  // A bound too large to add to is no bound.
  const size_t held = DataBytes() + kDataHeadroom;
  const rlim_t limit = bound > std::numeric_limits<size_t>::max() - held ? RLIM_INFINITY : static_cast<rlim_t>(held + bound);
  rlimit data{.rlim_cur = limit, .rlim_max = limit};
  if (::setrlimit(RLIMIT_DATA, &data) != 0) std::perror("computed-script-host: setrlimit");
}

constexpr size_t kReaderStackBytes = size_t{256} << 10;

void StartSmallThread(const std::function<void()>& body) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kReaderStackBytes);
  auto* task = new std::function<void()>(body);
  pthread_t thread;
  if (pthread_create(
          &thread, &attributes,
          [](void* arg) -> void* {
            std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(arg));
            (*run)();
            return nullptr;
          },
          task) != 0) {
    delete task;
    _exit(1);
  }
  pthread_attr_destroy(&attributes);
  pthread_detach(thread);
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing the service had open but the socket: no connection or listener
  // of its lives on in a host.
  ::close_range(kServiceFd + 1, ~0U, 0);
  Settings settings;
  if (!ParseSettings(argc, argv, settings)) {
    std::fprintf(stderr,
                 "computed-script-host: started with settings it does not know; it is started by the service\n");
    return 2;
  }
  // Read when the first interpreter is made.
  script::SetScriptThreads(settings.script_threads > 0 ? settings.script_threads : script::DefaultScriptThreads());
  script::SetHeapBytes(settings.heap_bytes > 0 ? settings.heap_bytes : script::kDefaultHeapBytes);
  script::Evaluator evaluator;
  evaluator.SetTimeLimit(std::chrono::milliseconds(settings.time_limit_ms));
  evaluator.SetMaxCallsPerScript(settings.max_calls_per_script);
  evaluator.SetConsoleBytesPerCall(settings.console_bytes);
  evaluator.SetLibrariesFirst(settings.libraries_first);
  std::thread(Watch, settings.memory_bytes, std::ref(evaluator)).detach();
  // The script threads start with the first interpreter: once they run, the
  // kernel refuses any allocation that would take the host's writable
  // memory past what it then holds and its bound, so that one large
  // allocation (a typed array) fails as that call's own error instead of
  // ending the host and its other calls. The watch above still ends a host
  // whose resident memory passes the bound by small steps.
  (void)evaluator.RunInProject("", "function handler() { return 1 }", {});
  BoundData(settings.memory_bytes);

  // Every thread takes its turn reading the next call, then runs it while
  // the next thread reads: a call waits for no hand-over between threads.
  std::mutex read_mu, write_mu;
  auto serve = [&] {
    std::string body;
    while (true) {
      std::optional<host::Request> request;
      {
        std::lock_guard lock(read_mu);
        if (!host::ReadFrame(kServiceFd, body)) _exit(0);
        request = host::DecodeRequest(body);
      }
      if (!request) _exit(0);
      host::Answer answer{.id = request->id,
                          .result = evaluator.RunInProject(request->project, request->script, request->args)};
      answer.refused = !answer.result.ok() && script::IsRefused(answer.result.error());
      std::string encoded = host::EncodeAnswer(answer);
      if (encoded.size() > host::kMaxFrameBytes) {
        answer.result = script::ScriptError(
            script::kCallErrorCode,
            computed::util::Errorf("script stopped: its result is larger than %d MiB", host::kMaxFrameBytes >> 20));
        encoded = host::EncodeAnswer(answer);
      }
      std::lock_guard lock(write_mu);
      if (!host::WriteFrame(kServiceFd, encoded)) _exit(0);  // the service is gone
    }
  };
  // The reading threads run no script (the script threads do): small
  // stacks, since every thread's stack counts against the data bound.
  for (size_t i = 1; i < settings.threads; ++i) StartSmallThread(serve);
  serve();
}
