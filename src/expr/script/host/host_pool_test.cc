#include "expr/script/host/host_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <limits>
#include <optional>
#include <set>
#include <thread>

#include "expr/script/errors.h"
#include "expr/script/host/codec.h"
#include "expr/script/script.h"
#include "json/response_error.h"
#include "support/process.h"

// LeakSanitizer: the engine keeps one small allocation of its own.
extern "C" const char* __lsan_default_suppressions() { return "leak:libmozjs-102.so\n"; }

namespace computed::expr::script::host {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using ::testing::HasSubstr;

int64_t CodeOf(const util::Error& error) {
  const json::ResponseError* response = json::AsResponseError(error);
  return response == nullptr ? 0 : response->Code;
}

HostPool::Options Hosts(int count, size_t memory_mib = 256, milliseconds limit = milliseconds(2000)) {
  return HostPool::Options{.program = COMPUTED_SCRIPT_HOST,
                           .hosts = count,
                           .memory_bytes = memory_mib << 20,
                           .threads = 16,
                           .time_limit = limit};
}

double ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  double pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// A project whose interpreter of `script` runs in a host other than those
// in `taken` (the pool places interpreters by key).
std::string ProjectOnAnotherHost(HostPool& pool, const std::string& script, const std::set<pid_t>& taken) {
  for (int i = 0;; ++i) {
    std::string project = "innocent-" + std::to_string(i);
    if (!pool.RunInProject(project, script, {}).ok()) continue;
    if (!taken.contains(pool.HostOf(project, script))) return project;
  }
}

// Whatever a script gives back or fails with, a host gives back the same as
// the evaluator in this process: the same value of the same kind, the same
// error text and code.
TEST(HostPoolTest, AnswersAsTheEvaluatorInTheService) {
  HostPool pool(Hosts(2, 256, milliseconds(300)));
  ASSERT_TRUE(pool.Start().ok());
  Evaluator here;
  here.SetTimeLimit(milliseconds(300));
  const json::Value arg(
      json::Object{{"a", json::Value(int64_t{3})},
                   {"s", json::Value("é\n\"")},
                   {"n", json::Value(json::Array{json::Value(), json::Value(1.5), json::Value(true)})}});
  const char* scripts[] = {
      "function handler(p) { return p }",
      "function handler(p) { return p.a * 2 }",
      "function handler(p) { return p.a / 7 }",
      "function handler() { return [NaN, -0, Infinity, -Infinity, 2 ** 60, 1e-7] }",
      "function handler(p) { return {nested: {deep: [p.s, p.n, undefined, null]}} }",
      "function handler() { return 'ünïcode ✓ \\u0000 end' }",
      "function handler() { return undefined }",
      "function handler() { _state.n = (_state.n || 0) + 1; return _state.n }",
      "function handler() { throw new Error('thrown') }",
      "function handler() { return Date.now() > 0 }",
      "function handler( {",
      "var nothing = 1",
      "function handler() { while (true) {} }",
  };
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    auto want = here.RunInProject("p", script, {arg});
    auto got = pool.RunInProject("p", script, {arg});
    ASSERT_EQ(got.ok(), want.ok()) << (got.ok() ? want.error().Text() : got.error().Text());
    if (want.ok()) {
      // Equal encodings: the same kinds and the same bits (NaN is not equal
      // to itself, and -0 is equal to 0).
      EXPECT_EQ(EncodeAnswer(Answer{.result = *got}), EncodeAnswer(Answer{.result = *want}));
    } else {
      EXPECT_EQ(got.error().Text(), want.error().Text());
      EXPECT_EQ(CodeOf(got.error()), CodeOf(want.error()));
    }
  }
}

// A bound larger than any machine (a setting in MiB scaled up) is no bound,
// not one wrapped round to a few bytes.
TEST(HostPoolTest, ABoundBeyondAnyMachineIsNoBound) {
  HostPool::Options options = Hosts(1);
  options.memory_bytes = std::numeric_limits<size_t>::max();
  HostPool pool(options);
  ASSERT_TRUE(pool.Start().ok());
  auto answered = pool.RunInProject("p", "function handler() { return new Uint8Array(2 ** 26).fill(7).length }", {});
  ASSERT_TRUE(answered.ok()) << answered.error().Text();
  EXPECT_TRUE(*answered == json::Value(int64_t{1} << 26));
}

TEST(HostPoolTest, KeepsEachProjectsStateInItsInterpreter) {
  HostPool pool(Hosts(3));
  ASSERT_TRUE(pool.Start().ok());
  const std::string counter = "function handler() { _state.n = (_state.n || 0) + 1; return _state.n }";
  for (int64_t want = 1; want <= 3; ++want) {
    for (const char* project : {"a", "b"}) {
      auto got = pool.RunInProject(project, counter, {});
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_TRUE(*got == json::Value(want)) << project;
    }
  }
}

// Each hostile script ends in the out-of-memory error within its time
// limit, what it took goes with its host, and a script on another host is
// answered at the same time. Nothing of it lands in this process.
TEST(HostPoolTest, AScriptPastTheMemoryBoundEndsInItsErrorAndTakesOnlyItsHost) {
  // A time limit far beyond what the bound takes (at most about a second
  // here), so that a slow machine (a sanitizer build) still meets the bound
  // first.
  const milliseconds limit(30000);
  HostPool pool(Hosts(4, 256, limit));
  ASSERT_TRUE(pool.Start().ok());
  const std::string innocent =
      "function handler() { apilib.SleepMill(100); return [1, 2, 3].map(x => x * 2).join(',') }";
  const double resident_before = ResidentMiB();
  // Strings meet the engine's own limits first, objects the heap bound of
  // their script thread, one large typed array the host's data bound (each
  // the call's own error: the host goes on), typed arrays kept by small
  // steps the host's resident bound (the host ends).
  struct Case {
    const char* name;
    const char* body;  // of handler()
    const char* error;
    bool host_ends;
  } cases[] = {
      {"string doubled", "let s = 'x'.repeat(1 << 20); while (true) s = s + s;", "allocation size overflow", false},
      {"string repeated", "return '\\u1234'.repeat(2 ** 30).length", "maximum string size", false},
      {"array grown", "const a = []; while (true) a.push({i: a.length, s: 'v' + a.length});",
       "script stopped: out of memory", false},
      {"objects kept in _state", "for (let i = 0; ; i++) _state['k' + i] = [i, 'x' + i, {i}];",
       "script stopped: out of memory", false},
      {"typed array of 2 GiB", "return new Uint8Array(2 ** 31).fill(1).length", "script stopped: out of memory", false},
      {"typed arrays kept", "const keep = []; while (true) keep.push(new Uint8Array(2 ** 26).fill(1));",
       "script stopped: out of memory (its script host went past 256 MiB)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = std::string("function handler() { ") + c.body + " }";
    const std::string project = std::string("hostile ") + c.name;
    // Its host, started by a call that does nothing.
    ASSERT_TRUE(pool.RunInProject(project, "function handler() { return 0 }", {}).ok());
    const pid_t hostile_host = pool.HostOf(project, script);
    std::string bystander = ProjectOnAnotherHost(pool, innocent, {hostile_host});
    auto answer = std::async(std::launch::async, [&] { return pool.RunInProject(bystander, innocent, {}); });

    auto started = steady_clock::now();
    auto result = pool.RunInProject(project, script, {});
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error().Text(), HasSubstr(c.error));
    EXPECT_EQ(CodeOf(result.error()), kCallErrorCode);
    EXPECT_LT(steady_clock::now() - started, limit);
    EXPECT_EQ(pool.HostOf(project, script) != hostile_host, c.host_ends);

    auto answered = answer.get();
    ASSERT_TRUE(answered.ok()) << answered.error().Text();
    EXPECT_TRUE(*answered == json::Value("2,4,6"));
    EXPECT_LT(ResidentMiB() - resident_before, 64) << "the script's memory landed in the service";
  }

  // Objects kept in `_state` across calls, a little more each call, until
  // the bound ends one.
  const std::string hoarder =
      "function handler() { const n = Object.keys(_state).length;"
      " for (let i = n; i < n + 100000; i++) _state['k' + i] = [i, 'x' + i]; return n }";
  std::optional<util::Error> ended;
  for (int call = 0; call < 200 && !ended; ++call) {
    auto result = pool.RunInProject("hoarder", hoarder, {});
    if (!result.ok()) ended = result.error();
  }
  ASSERT_TRUE(ended.has_value()) << "200 calls kept growing _state without reaching the bound";
  EXPECT_THAT(ended->Text(), HasSubstr("out of memory"));
  auto afresh = pool.RunInProject("hoarder", hoarder, {});
  ASSERT_TRUE(afresh.ok()) << afresh.error().Text();
  EXPECT_TRUE(*afresh == json::Value(int64_t{0})) << "the interpreter that ran out of memory starts afresh";

  // Many at once, on every host: each ends in an error of its own call, and
  // the hosts are all there again afterwards.
  std::vector<std::future<util::Result<json::Value>>> at_once;
  for (int i = 0; i < 32; ++i) {
    at_once.push_back(std::async(std::launch::async, [&pool, i] {
      return pool.RunInProject(
          "many " + std::to_string(i),
          "function handler() { const keep = []; while (true) keep.push(new Uint8Array(2 ** 24).fill(1)) }", {});
    }));
  }
  for (auto& call : at_once) {
    auto result = call.get();
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error().Text(), HasSubstr("out of memory"));
  }
  EXPECT_LT(ResidentMiB() - resident_before, 64) << "the scripts' memory landed in the service";
  for (int i = 0; i < 8; ++i) {
    auto after = pool.RunInProject("after " + std::to_string(i), innocent, {});
    ASSERT_TRUE(after.ok()) << after.error().Text();
  }
}

TEST(HostPoolTest, AHostThatEndsFailsOnlyItsCallsAndIsReplaced) {
  HostPool pool(Hosts(1));
  ASSERT_TRUE(pool.Start().ok());
  const std::string sleeper = "function handler() { apilib.SleepMill(60000) }";
  const std::string answer = "function handler() { return 42 }";
  const pid_t first = pool.HostOf("p", sleeper);
  ASSERT_NE(first, 0);
  auto sleeping = std::async(std::launch::async, [&] { return pool.RunInProject("p", sleeper, {}); });
  std::this_thread::sleep_for(milliseconds(200));
  ::kill(first, SIGKILL);
  auto ended = sleeping.get();
  ASSERT_FALSE(ended.ok());
  EXPECT_THAT(ended.error().Text(), HasSubstr("script stopped: its script host ended (signal 9)"));
  EXPECT_EQ(CodeOf(ended.error()), kCallErrorCode);

  auto next = pool.RunInProject("p", answer, {});
  ASSERT_TRUE(next.ok()) << next.error().Text();
  EXPECT_TRUE(*next == json::Value(int64_t{42}));
  EXPECT_NE(pool.HostOf("p", answer), first);
}

TEST(HostPoolTest, AHostThatDoesNotAnswerIsReplacedAfterTheTimeLimit) {
  HostPool pool(Hosts(1, 256, milliseconds(300)));
  ASSERT_TRUE(pool.Start().ok());
  const std::string answer = "function handler() { return 42 }";
  const pid_t wedged = pool.HostOf("p", answer);
  computed::testing::StopProcess(wedged);
  auto started = steady_clock::now();
  auto result = pool.RunInProject("p", answer, {});
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().Text(), HasSubstr("script stopped: its script host did not answer"));
  EXPECT_LT(steady_clock::now() - started, milliseconds(5000));

  auto next = pool.RunInProject("p", answer, {});
  ASSERT_TRUE(next.ok()) << next.error().Text();
  EXPECT_NE(pool.HostOf("p", answer), wedged);
}

TEST(HostPoolTest, AStopEndsTheCallsInTheHostsAtOnce) {
  HostPool pool(Hosts(2, 256, milliseconds(60000)));
  ASSERT_TRUE(pool.Start().ok());
  std::vector<std::future<util::Result<json::Value>>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&pool, i] {
      return pool.RunInProject("p" + std::to_string(i), "function handler() { apilib.SleepMill(60000) }", {});
    }));
  }
  std::this_thread::sleep_for(milliseconds(300));
  auto started = steady_clock::now();
  pool.Stop();
  for (auto& call : calls) {
    auto result = call.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Text(), StoppedError().Text());
  }
  EXPECT_LT(steady_clock::now() - started, milliseconds(2000));
  auto later = pool.RunInProject("p", "function handler() { return 1 }", {});
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().Text(), StoppedError().Text());
}

// A host program that cannot start, or that ends before it answers (a
// library missing, the wrong program), fails the start. Later calls fail at
// once; one that ended is started again at most once a second, not once per
// call.
TEST(HostPoolTest, AHostProgramThatCannotRunIsAStartError) {
  struct Case {
    const char* program;
    const char* start_error;
    const char* later_error;
  } cases[] = {
      {"/nonexistent/computed-script-host", "/nonexistent/computed-script-host could not start",
       "/nonexistent/computed-script-host could not start"},
      // It may end before or after the start's call reaches it.
      {"/bin/false", "script host 0: script stopped: its script host ended",
       "ended before it answered (status 1); it is started again at most once a second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    HostPool::Options options = Hosts(1);
    options.program = c.program;
    HostPool pool(options);
    auto started = pool.Start();
    ASSERT_FALSE(started.ok());
    EXPECT_THAT(started.error().Text(), HasSubstr(c.start_error));
    for (int i = 0; i < 20; ++i) {
      auto call = pool.RunInProject("p", "function handler() { return 1 }", {});
      ASSERT_FALSE(call.ok());
      EXPECT_THAT(call.error().Text(), HasSubstr(c.later_error));
    }
  }
}

}  // namespace
}  // namespace computed::expr::script::host
