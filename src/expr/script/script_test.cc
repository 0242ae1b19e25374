/*
 * Tests the script evaluator with real interpreters and threads. A test that runs scripts through
 * an Evaluator makes its own, so its limits, its stop and its cached interpreters do not reach
 * other tests. The modules folder and standard error belong to the whole process, so the tests
 * that change them set them back before they end. Cases stand in tables run by one loop, and the
 * expiry of idle interpreters is tested by moving a ManualClock, not by waiting.
 */
#include "expr/script/script.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <optional>
#include <thread>

#include "expr/script/modules.h"
#include "json/response_error.h"
#include "util/format.h"

// LeakSanitizer: the script threads' contexts live as long as the process,
// and what they hold is still allocated at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libmozjs-102.so\n"; }

namespace computed::expr::script {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::HasSubstr;

// A clock the test moves by hand.
struct ManualClock {
  // Shared by all copies, so Advance also moves the time seen by a function already handed to an
  // Evaluator.
  std::shared_ptr<steady_clock::time_point> now = std::make_shared<steady_clock::time_point>(steady_clock::now());
  Evaluator::Clock function() const {
    // Captures the pointer by value, so the function stays valid after this ManualClock is gone.
    return [now = now] { return *now; };
  }
  void Advance(steady_clock::duration by) const { *now += by; }
};

json::Value Object(std::initializer_list<std::pair<const std::string, json::Value>> members) {
  return json::Value(json::Object(members));
}

// Gives 0 for an error that carries no response, so that comparing it with an expected code fails
// the test instead of dereferencing null.
int64_t CodeOf(const util::Error& error) {
  const json::ResponseError* response = json::AsResponseError(error);
  return response == nullptr ? 0 : response->Code;
}

// Each row's body makes a different script text, hence a different id and an interpreter of its
// own: no row sees globals left by another.
TEST(ScriptTest, ConvertsArgumentsAndResults) {
  Evaluator evaluator;
  struct Case {
    std::string body;  // of handler(p)
    json::Value arg;
    json::Value want;
  };
  // Mixes null, a boolean, a fraction, nested containers and non-ASCII names. The emoji lies
  // beyond the 16-bit range, so JavaScript holds it as two code units that must be joined again on
  // the way back.
  const json::Value nested = Object({{"a", json::Value(json::Array{json::Value(int64_t{1}), json::Value("x"), json::Value()})},
                                     {"b", Object({{"c", json::Value(true)}, {"d", json::Value(2.5)}})},
                                     {"键", json::Value("值 😀")}});
  // Whole numbers come back as int64 up to 2^53 (9007199254740992) in either sign; the next
  // double, 9007199254740994, stays a double, and so do 1e21, fractions and -0. Undefined, null
  // and functions all come back as the null value. A lone surrogate has no UTF-8 form and returns
  // as U+FFFD, the bytes EF BF BD. The texts with a zero byte are built with an explicit length of
  // 3, because a plain literal would end at that byte.
  const Case cases[] = {
      {"return p", nested, nested},
      {"with (p) { return a * 2 }", Object({{"a", json::Value(2.0)}}), json::Value(int64_t{4})},
      {"return p.length", json::Value(std::string("a\0b", 3)), json::Value(int64_t{3})},
      {"return p + '\\u0000!'", json::Value("x"), json::Value(std::string("x\0!", 3))},
      {"return -0", json::Value(), json::Value(-0.0)},
      {"return 9007199254740992", json::Value(), json::Value(int64_t{9007199254740992})},
      {"return -9007199254740992", json::Value(), json::Value(int64_t{-9007199254740992})},
      {"return 9007199254740994", json::Value(), json::Value(9007199254740994.0)},
      {"return 0.1 + 0.2", json::Value(), json::Value(0.1 + 0.2)},
      {"return 1e21", json::Value(), json::Value(1e21)},
      {"return undefined", json::Value(), json::Value()},
      {"return null", json::Value(), json::Value()},
      {"return function () {}", json::Value(), json::Value()},
      {"return [p, [p]]", json::Value(false), json::Value(json::Array{json::Value(false), json::Value(json::Array{json::Value(false)})})},
      {"return typeof p", json::Value(), json::Value("object")},
      {"return '\\ud800'", json::Value(), json::Value("\xEF\xBF\xBD")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto result = evaluator.Run("function handler(p) { " + c.body + " }", {c.arg});
    ASSERT_TRUE(result.ok()) << result.error().Text();
    // The kind is compared apart from the text, since an int64 and a double of the same value may
    // print alike.
    EXPECT_EQ(result->kind(), c.want.kind());
    EXPECT_EQ(util::Format("%v", *result), util::Format("%v", c.want));
    // -0.0 == 0.0 holds, so the sign bit is what shows that a negative zero survived.
    if (c.want.get_if<double>()) {
      EXPECT_EQ(std::signbit(result->as_double()), std::signbit(c.want.as_double()));
    }
  }

  // NaN is unequal even to itself, so it is tested with isnan instead of against a wanted value.
  auto nan = evaluator.Run("function handler() { return NaN }", {});
  ASSERT_TRUE(nan.ok());
  ASSERT_NE(nan->get_if<double>(), nullptr);
  EXPECT_TRUE(std::isnan(*nan->get_if<double>()));

  // A strict function called without a receiver sees `this` as undefined. The third parameter gets
  // no argument and comes back as null, printed <nil>.
  auto several = evaluator.Run("function handler(a, b, c) { 'use strict'; return [typeof this, a, b, c] }",
                               {json::Value(int64_t{1}), json::Value("two")});
  ASSERT_TRUE(several.ok());
  EXPECT_EQ(util::Format("%v", *several), "[undefined 1 two <nil>]");

  // More arguments than the call keeps on the stack.
  std::vector<json::Value> many;
  // Each argument is an array holding one number, so the sum 1 + 2 + ... + 20 = 210 is right only
  // if all twenty objects arrive intact.
  for (int64_t i = 1; i <= 20; ++i) many.push_back(json::Value(json::Array{json::Value(i)}));
  auto sum = evaluator.Run("function handler(...xs) { return xs.reduce((a, b) => a + b[0], 0) }", many);
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(*sum, json::Value(int64_t{210}));

  // The array contains itself, so a walk through it never reaches a leaf; the bound on nesting is
  // what ends the conversion.
  auto cycle = evaluator.Run("function handler() { const a = []; a.push(a); return a }", {});
  ASSERT_FALSE(cycle.ok());
  EXPECT_EQ(CodeOf(cycle.error()), 100040005);
  EXPECT_THAT(cycle.error().Text(), HasSubstr("script result nests deeper than 1000 levels"));
}

TEST(ScriptTest, FailuresCarryTheirCodes) {
  Evaluator evaluator;
  struct Case {
    std::string script;
    int64_t code;
    std::string text;
  };
  // The code tells the stage that failed: 100040003 for parsing and top-level code, 100040004 when
  // no global function named handler exists afterwards (a number under that name counts as
  // missing), and 100040005 for what the handler throws, be it an Error or a plain string.
  const Case cases[] = {
      {"function handler( {", 100040003, "SyntaxError"},
      {"throw new Error('top level')", 100040003, "top level"},
      {"var handler = 42", 100040004, "脚本函数handler未找到"},
      {"function other() {}", 100040004, "脚本函数handler未找到"},
      {"function handler() { throw new TypeError('bad input') }", 100040005, "TypeError: bad input"},
      {"function handler() { throw 'plain' }", 100040005, "plain"},
      {"function handler() { return undefinedName }", 100040005, "ReferenceError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto result = evaluator.Run(c.script, {});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(CodeOf(result.error()), c.code);
    EXPECT_EQ(json::AsResponseError(result.error())->StatusCode, 400);
    EXPECT_THAT(result.error().Text(), HasSubstr(c.text));
  }
}

// Run uses this id as the key of the interpreter cache, so two calls with equal texts share an
// interpreter and its _state.
TEST(ScriptTest, IdIsTheMd5OfTheText) {
  // The MD5 digests published in RFC 1321's test suite.
  EXPECT_EQ(ScriptId(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(ScriptId("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(ScriptTest, StateLivesWhileTheScriptIsUsedWithinFiveMinutes) {
  ManualClock clock;
  Evaluator evaluator(clock.function());
  // Counts its calls in _state, which lives in the interpreter: a result of 1 means a fresh
  // interpreter, a higher one that the earlier interpreter was used again.
  const std::string script = "function handler() { _state.n = (_state.n || 0) + 1; return _state.n }";
  struct Step {
    steady_clock::duration wait;
    int64_t want;
  };
  // Waits are measured from the previous use. The third step comes 8 minutes 59 seconds after the
  // first and still finds the count at 2, because only 4:59 have passed since the second. A wait
  // of exactly five minutes already counts as expired.
  const Step steps[] = {
      {seconds(0), 1},
      {minutes(4), 2},
      {minutes(4) + seconds(59), 3},  // each use restarts the five minutes
      {minutes(5), 1},                // expired: a fresh interpreter
      {minutes(1), 2},
      {minutes(11), 1},  // swept
  };
  for (const Step& step : steps) {
    clock.Advance(step.wait);
    auto result = evaluator.Run(script, {});
    ASSERT_TRUE(result.ok()) << result.error().Text();
    EXPECT_EQ(*result, json::Value(step.want));
  }
}

// Here the id picks the interpreter, not the text. Enter finds that the stored text differs and
// runs the new one in the same realm, so what the first script put into _state is still there.
TEST(ScriptTest, SameIdWithAnotherScriptReloadsItInTheSameInterpreter) {
  Evaluator evaluator;
  auto first = evaluator.RunByIdAndScript("id", "function handler() { _state.v = 'kept'; return 1 }", {});
  ASSERT_TRUE(first.ok());
  auto second = evaluator.RunByIdAndScript("id", "function handler() { return _state.v }", {});
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_EQ(*second, json::Value("kept"));

  // The var assigns over the function that the previous text left in the global scope, so no
  // handler is found although this interpreter had one a moment ago.
  auto broken = evaluator.RunByIdAndScript("id", "var handler = 1", {});
  EXPECT_EQ(CodeOf(broken.error()), 100040004);
}

TEST(ScriptTest, LibrariesAreCallableFromHandler) {
  Evaluator evaluator;
  struct Case {
    std::string expression;
    json::Value want;
  };
  // Each row is a new text in a new interpreter, so the row that uses a library is also what first
  // makes the libraries run; that is the default order. In GBK, 你 is the two bytes C4 E3, hence
  // the decoded text and the length of 2. WordArray.random draws on the crypto.getRandomValues
  // that the prelude installs. The _state row shows that it starts out empty.
  const Case cases[] = {
      {"_.sum([1, 2, 3.5])", json::Value(6.5)},
      {"lodash.chunk([1, 2, 3], 2).length", json::Value(int64_t{2})},
      {"CryptoJS.MD5('abc').toString()", json::Value(ScriptId("abc"))},
      {"CryptoJS.lib.WordArray.random(16).sigBytes", json::Value(int64_t{16})},
      {"moment.utc(0).add(1, 'day').format('YYYY-MM-DD')", json::Value("1970-01-02")},
      {"formulajs.SUM(1, 2, [3, 4])", json::Value(int64_t{10})},
      {"formulajsformulajs.ROUND(2.345, 2)", json::Value(2.35)},
      {"Buffer.from('aGk=', 'base64').toString()", json::Value("hi")},
      {"Buffer.isBuffer(Buffer.alloc(1))", json::Value(true)},
      {"iconv.decode(Buffer.from([0xc4, 0xe3]), 'gbk')", json::Value("你")},
      {"iconvLite.encode('你', 'gbk').length", json::Value(int64_t{2})},
      {"xmlJs.xml2js('<a>1</a>', {compact: true}).a._text", json::Value("1")},
      {"_ === lodash && CryptoJS === cryptoJs && formulajs === formulajsformulajs && iconv === iconvLite",
       json::Value(true)},
      {"typeof apilib.SleepMill", json::Value("function")},
      {"JSON.stringify(_state)", json::Value("{}")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    auto result = evaluator.Run("function handler() { return " + c.expression + " }", {});
    ASSERT_TRUE(result.ok()) << result.error().Text();
    EXPECT_EQ(util::Format("%v", *result), util::Format("%v", c.want));
  }
}

TEST(ScriptTest, RequireReachesOnlyBuiltInsAndTheModulesFolder) {
  namespace fs = std::filesystem;
  // The process id keeps two test runs on one machine out of each other's files.
  fs::path root = fs::temp_directory_path() / ("script_test_" + std::to_string(::getpid()));
  fs::create_directories(root / "modules" / "lib");
  // './one' has no extension and resolves against lib, the folder of the requiring module: one and
  // one.js do not exist, so one.json is read.
  std::ofstream(root / "modules" / "lib" / "twice.js") << "const one = require('./one'); module.exports = (x) => x * 2 * one;";
  std::ofstream(root / "modules" / "lib" / "one.json") << "1";
  std::ofstream(root / "outside.js") << "module.exports = 'outside';";
  // Lies inside the modules folder but asks for a file beside that folder. outside.js does exist,
  // so a failure here comes from the containment check and not from a missing file.
  std::ofstream(root / "modules" / "escape.js") << "module.exports = require('../outside.js');";

  Evaluator evaluator;
  // Catches inside the script, so a failed require becomes an ordinary result starting with
  // "threw: " that the tables can compare like the others.
  auto call = [&](const std::string& expression) {
    return evaluator.Run("function handler() { try { return " + expression +
                             " } catch (e) { return 'threw: ' + e.message } }",
                         {});
  };
  struct Case {
    std::string expression;
    std::string want;  // a prefix of the text form of the result
  };
  // The files are already on disk, yet without a folder only the built-in names resolve. `crypto`
  // is a global but not one of those modules, so requiring it fails like an unknown name.
  const Case without_folder[] = {
      {"require('node:util').format('%s=%d %j', 'a', 1, {b: 2})", "a=1 {\"b\":2}"},
      {"require('node:console') === console", "true"},
      {"require('util') === require('node:util')", "true"},
      {"require('crypto')", "threw: Cannot find module 'crypto'"},
      {"require('lib/twice.js')", "threw: Cannot find module"},
      {"require('/etc/passwd')", "threw: Cannot find module"},
  };
  for (const Case& c : without_folder) {
    SCOPED_TRACE(c.expression);
    auto result = call(c.expression);
    ASSERT_TRUE(result.ok()) << result.error().Text();
    EXPECT_THAT(util::Format("%v", *result), testing::StartsWith(c.want));
  }

  SetModulesFolder(root / "modules");
  // one.json parses to 1, so twice(21) is 21 * 2 * 1 = 42. './lib/twice.js' and 'lib/twice' lead
  // to the same canonical path, under which the prelude caches the exports; that is why === holds.
  const Case with_folder[] = {
      {"require('lib/twice')(21)", "42"},
      {"require('./lib/twice.js') === require('lib/twice')", "true"},
      {"require('../outside.js')", "threw: Cannot find module"},
      {"require('escape')", "threw: Cannot find module"},
      {"require('" + (root / "outside.js").string() + "')", "threw: Cannot find module"},
  };
  for (const Case& c : with_folder) {
    SCOPED_TRACE(c.expression);
    auto result = call(c.expression);
    ASSERT_TRUE(result.ok()) << result.error().Text();
    EXPECT_THAT(util::Format("%v", *result), testing::StartsWith(c.want));
  }
  // The folder is shared by the whole process: left set, it would change what scripts in later
  // tests can load.
  SetModulesFolder({});
  fs::remove_all(root);
}

TEST(ScriptTest, ConsoleWritesDatedLinesToStandardError) {
  Evaluator evaluator;
  testing::internal::CaptureStderr();
  // A first argument that is a string serves as the format. 'a' has no verbs, so the number and
  // the object are appended after spaces; in the second call %d takes the 5 and %% becomes a
  // single %, giving 5%.
  auto result = evaluator.Run("function handler() { console.log('a', 1, {b: [2]}); console.error('%d%%', 5) }", {});
  std::string written = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.ok()) << result.error().Text();
  // MatchesRegex has to match the whole text, so this also shows that nothing besides the two
  // lines was written.
  EXPECT_THAT(written, testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} a 1 \\{ b: \\[ 2 \\] \\}\n"
                                             "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} 5%\n"));
}

TEST(ScriptTest, TimeLimitStopsTheCallAndKeepsTheInstance) {
  Evaluator evaluator;
  evaluator.SetTimeLimit(milliseconds(300));
  // The count is raised before the script hangs, so a call that is stopped still leaves its mark
  // in _state, and the last case can tell whether the interpreter was ever replaced.
  const std::string script =
      "function handler(how) {"
      "  _state.calls = (_state.calls || 0) + 1;"
      "  if (how === 'loop') while (true) {}"
      "  if (how === 'sleep') apilib.SleepMill(60000);"
      "  if (how === 'catch') while (true) { try { apilib.SleepMill(50) } catch (e) {} }"
      "  if (how === 'nap') apilib.SleepMill(20.9);"
      "  return _state.calls"
      "}";
  struct Case {
    std::string how;
    bool stopped;
  };
  // The catch row sleeps in short steps inside a try, so it ends only if the script cannot swallow
  // the stop. nap sleeps for 20.9 ms, a fractional argument well under the limit of 300 ms, and
  // returns 5: the four stopped calls and itself.
  const Case cases[] = {{"loop", true}, {"loop", true}, {"sleep", true}, {"catch", true}, {"nap", false}};
  int64_t calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    auto result = evaluator.Run(script, {json::Value(c.how)});
    ++calls;
    if (c.stopped) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(CodeOf(result.error()), 100040005);
      EXPECT_THAT(result.error().Text(), HasSubstr("time limit of 300ms"));
    } else {
      ASSERT_TRUE(result.ok()) << result.error().Text();
      EXPECT_EQ(*result, json::Value(calls));  // the same interpreter served every call
    }
  }

  // The loop stands outside any handler, so the time runs out while the script is loaded, and the
  // error carries the code for loading instead of the one for a call.
  auto top_level = evaluator.Run("while (true) {}", {});
  ASSERT_FALSE(top_level.ok());
  EXPECT_EQ(CodeOf(top_level.error()), 100040003);
  EXPECT_THAT(top_level.error().Text(), HasSubstr("time limit"));
}

// Runs `script` on a thread of its own; nullopt when the call has not ended
// after `timeout` (the thread is then left behind with the evaluator).
std::optional<util::Result<json::Value>> RunWithin(std::shared_ptr<Evaluator> evaluator, std::string script,
                                                   steady_clock::duration timeout) {
  // Shared with the thread below, which may still need the promise after this function has given
  // up and returned.
  auto ended = std::make_shared<std::promise<util::Result<json::Value>>>();
  std::future<util::Result<json::Value>> result = ended->get_future();
  // A future from std::async would block in its destructor until the call ended. With a detached
  // thread a call that never ends can be reported as a failure.
  std::thread([evaluator, script = std::move(script), ended] { ended->set_value(evaluator->Run(script, {})); })
      .detach();
  if (result.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return result.get();
}

TEST(ScriptTest, HostileScriptsEndInAnErrorWithinTheTimeLimit) {
  constexpr milliseconds kLimit{500};
  // Time for the machine's load on top of the limit; every row's fault took
  // far longer than this, or for ever.
  constexpr milliseconds kGrace{2000};
  // Reading a quarter of a million values takes a while on a loaded machine.
  constexpr milliseconds kReadingLimit{10'000};
  struct Case {
    std::string name;
    std::string script;
    std::string want;  // a part of the error's text
    milliseconds limit = kLimit;
  };
  // Some rows make results too large, others try to outlast the limit. Forty rounds of [a, a] give
  // about 2^40 paths to one small array, so values must be counted by path, not by object.
  // 'x'.repeat(1 << 24) is 16777216 bytes, twice the bound on text. Each getter runs 450 ms,
  // within the limit of 500 ms by itself, but ten of them need 4.5 s: the time allowed must cover
  // reading the result as a whole and not start again for each property.
  const Case cases[] = {
      {"a huge array length reserves nothing",
       "function handler() { return new Array(4294967295) }", "script result has more than 250000 values"},
      {"a shared value counts each time it is reached",
       "function handler() { let a = [1]; for (let i = 0; i < 40; i++) a = [a, a]; return a }",
       "script result has more than 250000 values", kReadingLimit},
      {"texts are bounded", "function handler() { return {k: 'x'.repeat(1 << 24)} }",
       "script result has more than 8388608 bytes of text"},
      {"no shared memory to wait on",
       "function handler() { return Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0) }",
       "ReferenceError: SharedArrayBuffer is not defined"},
      {"no WebAssembly to make shared memory",
       "function handler() {"
       "  const memory = new WebAssembly.Memory({initial: 1, maximum: 1, shared: true});"
       "  return Atomics.wait(new Int32Array(memory.buffer), 0, 0) }",
       "ReferenceError: WebAssembly is not defined"},
      {"no Atomics.wait", "function handler() { return Atomics.wait(new Int32Array(4), 0, 0) }",
       "TypeError: Atomics.wait is not a function"},
      {"getters share the call's deadline",
       "function handler() {"
       "  const o = {};"
       "  for (let i = 0; i < 10; i++) Object.defineProperty(o, 'k' + i, {enumerable: true,"
       "    get() { const end = Date.now() + 450; while (Date.now() < end) {} return i }});"
       "  return o }",
       "time limit of 500ms"},
      {"a proxy's traps share the call's deadline",
       "function handler() { return new Proxy({}, {ownKeys() { while (true) {} }}) }", "time limit of 500ms"},
      {"a huge sleep ends at the deadline", "function handler() { apilib.SleepMill(1e13) }",
       "time limit of 500ms"},
      {"an endless sleep ends at the deadline", "function handler() { apilib.SleepMill(Infinity) }",
       "time limit of 500ms"},
      {"a huge thrown text is cut", "function handler() { throw 'x'.repeat(1 << 26) }", "xxx..."},
      {"require names the line of the user's script",
       "function handler() {\n  const x = 1;\n  return require('no-such-module') + x\n}",
       "Error: Cannot find module 'no-such-module' at line 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has its own evaluator, held by a shared_ptr, so a call left running in the detached
    // thread keeps it alive and does not touch the next row.
    auto evaluator = std::make_shared<Evaluator>();
    evaluator->SetTimeLimit(c.limit);
    // Preparing the interpreter is not part of the call.
    ASSERT_TRUE(evaluator->GetJsVm(ScriptId(c.script), c.script).ok());
    auto start = steady_clock::now();
    // The extra 30 seconds only serve to tell a call that never ends from a slow one; the real
    // bound, the limit plus kGrace, is checked on the measured time below.
    std::optional<util::Result<json::Value>> result = RunWithin(evaluator, c.script, c.limit + seconds(30));
    auto took = steady_clock::now() - start;
    ASSERT_TRUE(result.has_value()) << "the call did not end";
    ASSERT_FALSE(result->ok()) << util::Format("%v", **result);
    EXPECT_EQ(CodeOf(result->error()), 100040005);
    EXPECT_THAT(result->error().Text(), HasSubstr(c.want));
    // Bounds what a script can push into an error: the row that throws 1 << 26 = 67108864
    // characters must come back with fewer than 2000 bytes of text.
    EXPECT_LT(result->error().Text().size(), 2000u);
    EXPECT_LT(took, c.limit + kGrace);
  }
}

TEST(ScriptTest, SweepFreesIdleInterpretersOnTime) {
  ManualClock clock;
  Evaluator evaluator(clock.function());
  const std::string idle = "function handler() { return 'idle' }";
  const std::string busy = "function handler() { return 'busy' }";
  // Weak pointers show whether an interpreter still exists without keeping it alive themselves.
  std::weak_ptr<JsVm> idle_vm;
  std::weak_ptr<JsVm> busy_vm;
  {
    // These shared pointers end with the block. Held any longer, they would keep both instances
    // alive after the cache had dropped them.
    auto idle_instance = evaluator.GetJsVm(ScriptId(idle), idle);
    auto busy_instance = evaluator.GetJsVm(ScriptId(busy), busy);
    ASSERT_TRUE(idle_instance.ok() && busy_instance.ok());
    idle_vm = *idle_instance;
    busy_vm = *busy_instance;
  }
  struct Step {
    steady_clock::duration wait;
    bool use_busy;  // call the busy script after waiting
    size_t freed;   // by the sweep that follows
    bool idle_alive;
    bool busy_alive;
  };
  // Busy is used at minute 4. At minute 5 idle has been unused for five minutes and goes, while
  // busy was used one minute before. At 8:59 busy has been idle for 4:59 and stays; at 9:00 its
  // five minutes are up and it goes too.
  const Step steps[] = {
      {minutes(4), true, 0, true, true},
      {minutes(1), false, 1, false, true},  // five minutes unused
      {minutes(3) + seconds(59), false, 0, false, true},
      {seconds(1), false, 1, false, false},
  };
  for (const Step& step : steps) {
    clock.Advance(step.wait);
    if (step.use_busy) {
      ASSERT_TRUE(evaluator.Run(busy, {}).ok());
    }
    // Sweep counts what left the cache, and the weak pointers then show that the instances were
    // really freed, since no call holds one at this point.
    EXPECT_EQ(evaluator.Sweep(), step.freed);
    EXPECT_EQ(!idle_vm.expired(), step.idle_alive);
    EXPECT_EQ(!busy_vm.expired(), step.busy_alive);
  }
}

TEST(ScriptTest, DifferentScriptsRunAtOnceOnTwoThreads) {
  Evaluator evaluator;
  // Each handler reports when it started and ended; run one after the other,
  // the two intervals could not overlap.
  const std::string scripts[] = {
      "function handler() { const start = Date.now(); apilib.SleepMill(300); return [start, Date.now(), 'a'] }",
      "function handler() { const start = Date.now(); apilib.SleepMill(300); return [start, Date.now(), 'b'] }",
  };
  // Prepares both interpreters beforehand, so that setting one up does not delay its call until
  // the other has finished its sleep of 300 ms.
  for (const std::string& script : scripts) ASSERT_TRUE(evaluator.GetJsVm(ScriptId(script), script).ok());
  util::Result<json::Value> results[2] = {json::Value(), json::Value()};
  // Releases both threads once the second has arrived, so neither call gets a head start while the
  // other thread is still being created.
  std::latch start(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes its own element, so no lock is needed; the joins below make both
      // results visible to the test.
      results[i] = evaluator.Run(scripts[i], {});
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(results[0].ok() && results[1].ok());
  const json::Array& a = results[0]->as_array();
  const json::Array& b = results[1]->as_array();
  EXPECT_EQ(a[2], json::Value("a"));
  EXPECT_EQ(b[2], json::Value("b"));
  // Two intervals overlap exactly when each one starts before the other ends, which is what this
  // pair of checks states.
  EXPECT_LT(a[0].as_double(), b[1].as_double());
  EXPECT_LT(b[0].as_double(), a[1].as_double());
}


TEST(ScriptLimitsTest, TheSameScriptInTwoProjectsKeepsTwoStates) {
  Evaluator evaluator;
  // Returns the value stored by the call before and then keeps the new one, so each answer shows
  // whose _state the call met.
  const std::string script = "function handler(v) { const was = _state.v; _state.v = v; return was === undefined ? 'none' : was }";
  struct Step {
    std::string project;
    std::string value;
    std::string want;  // what the project saw before
  };
  // The key starts with the length of the project's name: "1:A/" for A, "0:/" for the empty name
  // and "3:1:A/" for "1:A", each followed by the digest. A name that looks like the start of
  // another project's key therefore still gets its own interpreter.
  const Step steps[] = {
      {"A", "a1", "none"}, {"B", "b1", "none"}, {"A", "a2", "a1"}, {"B", "b2", "b1"},
      // No project's key runs into another's.
      {"", "e1", "none"},  {"1:A", "x", "none"}, {"A", "a3", "a2"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.project + " " + step.value);
    auto result = evaluator.RunInProject(step.project, script, {json::Value(step.value)});
    ASSERT_TRUE(result.ok()) << result.error().Text();
    EXPECT_EQ(*result, json::Value(step.want));
  }
  // A call with no project has an interpreter of its own too.
  auto plain = evaluator.Run(script, {json::Value("p1")});
  ASSERT_TRUE(plain.ok());
  // Run uses the bare digest as the key, without a project in front, so it meets none of the
  // states stored above.
  EXPECT_EQ(*plain, json::Value("none"));
}

// Starts `script` on a thread of its own, in `project`.
std::future<util::Result<json::Value>> RunAsync(Evaluator& evaluator, std::string project, std::string script,
                                                json::Value arg = json::Value()) {
  // The task owns copies of the texts but refers to the evaluator, which must outlive the call.
  // The future's destructor waits for the task, so declaring futures after the evaluator in a test
  // is enough.
  return std::async(std::launch::async, [&evaluator, project = std::move(project), script = std::move(script),
                                         arg = std::move(arg)] { return evaluator.RunInProject(project, script, {arg}); });
}

// The prepared instance of `script` in `project`.
std::shared_ptr<JsVm> Prepared(Evaluator& evaluator, const std::string& project, const std::string& script) {
  // Builds the same key as RunInProject, so calls started later in that project enter this very
  // instance and a test can watch them at its gate.
  auto instance = evaluator.GetJsVm(InstanceKey(project, script), script);
  EXPECT_TRUE(instance.ok()) << instance.error().Text();
  return instance.ok() ? *instance : nullptr;
}

// Waits until `count` calls are inside or at the gate of `instance`.
bool WaitForCallers(const std::shared_ptr<JsVm>& instance, int64_t count) {
  // Prepared returns null after a failure; that ends here as a failed wait and not as a null
  // dereference.
  if (instance == nullptr) return false;
  // Polls because a call started on another thread reaches the gate at no known moment. After ten
  // seconds it gives up, so a call that never arrives fails the test instead of hanging it.
  for (auto end = steady_clock::now() + seconds(10); steady_clock::now() < end;) {
    if (instance->gate.Callers() >= count) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return false;
}

TEST(ScriptLimitsTest, TheWaitForTheInterpreterCountsAgainstTheTimeLimit) {
  constexpr milliseconds kLimit{400};
  constexpr int kCalls = 5;
  Evaluator evaluator;
  evaluator.SetTimeLimit(kLimit);
  const std::string sleeper = "function handler() { apilib.SleepMill(3600000) }";
  ASSERT_TRUE(evaluator.RunInProject("p", "function handler() { return 1 }", {}).ok());  // engine warm
  // The bound at the end is 2 * 400 + 600 = 1400 ms: ample when all five calls end about 400 ms
  // after they start, but less than the 2000 ms that five limits in a row would take.
  auto start = steady_clock::now();
  std::vector<std::future<util::Result<json::Value>>> calls;
  // The calls share a project and a text, hence one interpreter: one call sleeps inside it while
  // the others wait at the gate, each against its own deadline.
  for (int i = 0; i < kCalls; ++i) calls.push_back(RunAsync(evaluator, "p", sleeper));
  for (auto& call : calls) {
    util::Result<json::Value> result = call.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(CodeOf(result.error()), 100040005);
    // Fits both kinds of ending: the call stopped in its sleep, and those that gave up at the
    // gate, whose text ends in "longer than the time limit of 400ms".
    EXPECT_THAT(result.error().Text(), HasSubstr("time limit of 400ms"));
  }
  // One after the other, each holding the interpreter for its whole limit,
  // they would take kCalls times the limit.
  EXPECT_LT(steady_clock::now() - start, 2 * kLimit + milliseconds(600));
}

TEST(ScriptLimitsTest, OneScriptHoldsAtMostItsShareOfCalls) {
  Evaluator evaluator;
  // Long enough that the two sleepers still hold their places while the checks below run.
  evaluator.SetTimeLimit(seconds(30));
  evaluator.SetMaxCallsPerScript(2);
  const std::string script = "function handler(how) { if (how === 'sleep') apilib.SleepMill(3600000); return 'answered' }";
  auto instance = Prepared(evaluator, "p", script);
  auto first = RunAsync(evaluator, "p", script, json::Value("sleep"));
  auto second = RunAsync(evaluator, "p", script, json::Value("sleep"));
  // Without this wait the quick call could reach the gate before the sleepers, find a free place
  // and be answered.
  ASSERT_TRUE(WaitForCallers(instance, 2));

  auto start = steady_clock::now();
  auto refused = evaluator.RunInProject("p", script, {json::Value("quick")});
  // A refused call does not queue: it must come back at once, although the sleepers would keep the
  // interpreter busy for up to 30 seconds.
  EXPECT_LT(steady_clock::now() - start, seconds(1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(CodeOf(refused.error()), 100040005);
  EXPECT_THAT(refused.error().Text(), HasSubstr("2 calls of this script are already running or waiting"));

  // Other scripts, and the same text in another project, are answered.
  auto other = evaluator.RunInProject("p", "function handler() { return 'other' }", {});
  ASSERT_TRUE(other.ok()) << other.error().Text();
  EXPECT_EQ(*other, json::Value("other"));
  // Project q makes another key, so this call has its own instance and its own gate, where no
  // other call is counted.
  auto elsewhere = evaluator.RunInProject("q", script, {json::Value("quick")});
  ASSERT_TRUE(elsewhere.ok()) << elsewhere.error().Text();
  EXPECT_EQ(*elsewhere, json::Value("answered"));

  // Ends both sleepers now; otherwise the two get calls below would wait until their limits of 30
  // seconds ran out.
  evaluator.Stop();
  EXPECT_FALSE(first.get().ok());
  EXPECT_FALSE(second.get().ok());
}

TEST(ScriptLimitsTest, StopEndsRunningAndWaitingCallsAndRefusesNewOnes) {
  Evaluator evaluator;
  // Far longer than the waits in this test, so a call that ends within them was ended by Stop and
  // not by its own deadline.
  evaluator.SetTimeLimit(seconds(60));
  const std::string sleeper = "function handler() { apilib.SleepMill(3600000) }";
  const std::string looper = "function handler() { while (true) {} }";
  // Catches the error of an interrupted sleep and sleeps again, so it ends only if the stop holds
  // against the script's own try. The sleeper covers a wait in the host, the looper plain script
  // code that never calls out.
  const std::string catcher = "function handler() { while (true) { try { apilib.SleepMill(3600000) } catch (e) {} } }";
  auto sleeping = Prepared(evaluator, "p", sleeper);
  auto looping = Prepared(evaluator, "p", looper);
  auto catching = Prepared(evaluator, "p", catcher);
  std::vector<std::future<util::Result<json::Value>>> calls;
  for (int i = 0; i < 4; ++i) calls.push_back(RunAsync(evaluator, "p", sleeper));  // one runs, three wait
  calls.push_back(RunAsync(evaluator, "p", looper));
  calls.push_back(RunAsync(evaluator, "p", catcher));
  // All four sleeper calls must be counted before the stop: a call that arrived after it would
  // test the refusal of new calls instead of the end of waiting ones.
  ASSERT_TRUE(WaitForCallers(sleeping, 4));
  ASSERT_TRUE(WaitForCallers(looping, 1));
  ASSERT_TRUE(WaitForCallers(catching, 1));
  // A call is counted at the gate before its handler starts, so the waits above do not yet show
  // that script code is being executed.
  std::this_thread::sleep_for(milliseconds(100));  // the loops are running

  auto stopped = steady_clock::now();
  evaluator.Stop();
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(seconds(5)), std::future_status::ready) << "a call outlived the stop";
    util::Result<json::Value> result = call.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(CodeOf(result.error()), 100040005);
    EXPECT_THAT(result.error().Text(), HasSubstr("script stopped: the service is stopping"));
  }
  EXPECT_LT(steady_clock::now() - stopped, seconds(2));
  // A text the evaluator has never seen is refused as well: Enter looks at the stop signal before
  // it looks for an instance or prepares one.
  auto later = evaluator.Run("function handler() { return 1 }", {});
  ASSERT_FALSE(later.ok());
  EXPECT_THAT(later.error().Text(), HasSubstr("script stopped: the service is stopping"));
}

TEST(ScriptLimitsTest, ConsoleLinesCannotBeForgedAndTheirBytesAreBounded) {
  Evaluator evaluator;
  evaluator.SetConsoleBytesPerCall(1000);
  struct Case {
    std::string name;
    std::string body;         // of handler()
    std::string want;         // a regular expression for all that is written
  };
  // The date, the time and the two spaces of a stamp make 20 characters.
  const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  // A line break is written as a backslash and a letter and a zero byte as \x00, while a tab
  // passes unchanged; the patterns double their backslashes once for C++ and once for the
  // expression. In the second row a line takes 20 bytes of stamp, 100 of text and a newline, 121
  // in all: eight lines make 968 bytes, and a ninth would reach 1089, past the 1000 allowed. One
  // notice then stands for all the rest.
  const Case cases[] = {
      {"line breaks are escaped", "console.log('a\\n2030/01/01 level=error msg=FORGED\\r\\nb\\u0000c\\td')",
       stamp + "a\\\\n2030/01/01 level=error msg=FORGED\\\\r\\\\nb\\\\x00c\td\n"},
      {"bytes per call are bounded", "for (let i = 0; i < 1000; i++) console.log('x'.repeat(100))",
       "(" + stamp + "x{100}\n){8}" + stamp + "console output of this call cut at its bound of 1000 bytes\n"},
      {"the next call has its own bound", "console.log('y'.repeat(100))", stamp + "y{100}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    auto result = evaluator.Run("function handler() { " + c.body + "; return 1 }", {});
    std::string written = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result.ok()) << result.error().Text();
    EXPECT_THAT(written, testing::MatchesRegex(c.want));
  }

  // Raised to 1048576 bytes, so that the bound on a single line is the one that cuts the text
  // below, whose 10000 characters take 20000 bytes in UTF-8.
  evaluator.SetConsoleBytesPerCall(1 << 20);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(evaluator.Run("function handler() { console.log('\u00e9'.repeat(10000)) }", {}).ok());
  std::string long_line = testing::internal::GetCapturedStderr();
  EXPECT_LE(long_line.size(), kMaxConsoleLine);
  // é takes two bytes in UTF-8. A whole é just before the dots shows that the cut fell between
  // characters and left no half of one.
  EXPECT_TRUE(long_line.ends_with("\u00e9...\n")) << long_line.substr(long_line.size() - 10);
}

TEST(ScriptLimitsTest, ABlockedStandardErrorHoldsNoCallPastItsDeadline) {
  constexpr milliseconds kLimit{500};
  Evaluator evaluator;
  evaluator.SetTimeLimit(kLimit);
  ASSERT_TRUE(evaluator.Run("function handler() { return 1 }", {}).ok());  // engine warm
  // Standard error becomes a pipe that nobody reads, already full.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  // Non-blocking while the pipe is being filled: once it is full, write returns -1 and ends the
  // loop, where a blocking write would hang this thread.
  ASSERT_EQ(::fcntl(pipe_ends[1], F_SETFL, O_NONBLOCK), 0);
  const std::string block(4096, 'z');
  while (::write(pipe_ends[1], block.data(), block.size()) > 0) {
  }
  // Blocking again, so that from here on a plain write to this descriptor waits until someone
  // reads, which nobody does.
  ASSERT_EQ(::fcntl(pipe_ends[1], F_SETFL, 0), 0);
  // Keeps the real standard error, to be put back after the calls.
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_EQ(::dup2(pipe_ends[1], STDERR_FILENO), STDERR_FILENO);

  auto start = steady_clock::now();
  auto writer = std::async(std::launch::async, [&] {
    return evaluator.Run("function handler() { for (let i = 0; i < 5; i++) console.log('blocked', i); return 'done' }", {});
  });
  // A second script in its own interpreter writes at the same time, to show that one call stuck on
  // its output does not hold up another.
  auto other = std::async(std::launch::async, [&] {
    return evaluator.Run("function handler() { console.error('me too'); return 'other' }", {});
  });
  bool ended = writer.wait_for(kLimit + seconds(2)) == std::future_status::ready &&
               other.wait_for(seconds(1)) == std::future_status::ready;
  // The time is taken and standard error put back before the first assertion, since a failure
  // message sent into the full pipe would block the test itself.
  auto took = steady_clock::now() - start;
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ASSERT_TRUE(ended) << "a console write held its call";
  EXPECT_LT(took, kLimit + seconds(1));
  auto written = writer.get();
  // The writer must succeed, not merely end: lines that cannot be written do not turn into an
  // error of the script.
  ASSERT_TRUE(written.ok()) << written.error().Text();
  EXPECT_EQ(*written, json::Value("done"));
  auto answered = other.get();
  ASSERT_TRUE(answered.ok()) << answered.error().Text();
  // The pipe stays open: nothing writes into it any more.
}

// The GC heap of each script thread is bounded: a script that needs more
// ends in the out-of-memory error within its time limit, its interpreter is
// dropped (its _state with it), and scripts elsewhere go on.
TEST(ScriptLimitsTest, AScriptBeyondTheHeapBoundEndsOutOfMemoryAndIsDropped) {
  // Leaves room to fill the heap first. A call that met its time limit instead would end in a
  // different text and fail the check on "out of memory".
  constexpr milliseconds kLimit{5000};
  struct Case {
    std::string name;
    std::string script;
    int max_calls;  // calls until the bound is reached
  };
  // The first script returns normally while _state grows by 200000 entries a call, so the bound is
  // met in some later call; 200 calls would make 40 million entries. The other two never return by
  // themselves and must meet it in their only call.
  const Case cases[] = {
      {"objects kept in _state across calls",
       "function handler() { for (let i = 0; i < 200000; i++) _state['k' + (_state.n = (_state.n || 0) + 1)] = [i, {i}];"
       "  return _state.n }",
       200},
      {"objects kept within one call", "function handler() { const keep = []; while (true) keep.push([keep.length, {}]) }", 1},
      {"strings kept within one call",
       "function handler() { const keep = []; for (let i = 0; ; i++) keep.push('x'.repeat(1000) + i) }", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Evaluator evaluator;
    evaluator.SetTimeLimit(kLimit);
    // These calls share one text and so one interpreter, apart from the hostile one. Spaced 10 ms
    // apart, they spread over at least 200 ms of its run.
    auto innocent = std::async(std::launch::async, [&] {
      // Called while the hostile script runs, on a thread of its own.
      std::vector<util::Result<json::Value>> answers;
      for (int i = 0; i < 20; ++i) {
        answers.push_back(evaluator.Run("function handler(x) { return [1, 2, 3].map(v => v * x).join() }",
                                        {json::Value(int64_t{i})}));
        std::this_thread::sleep_for(milliseconds(10));
      }
      return answers;
    });
    std::optional<util::Result<json::Value>> failed;
    for (int call = 0; call < c.max_calls && !failed; ++call) {
      auto start = steady_clock::now();
      auto result = evaluator.Run(c.script, {});
      EXPECT_LT(steady_clock::now() - start, kLimit + seconds(2));
      // Ends the loop at the first failure. Another call would find the interpreter dropped and
      // begin again with an empty _state.
      if (!result.ok()) failed = result;
    }
    ASSERT_TRUE(failed.has_value()) << "the heap bound was never reached";
    EXPECT_EQ(CodeOf(failed->error()), 100040005);
    EXPECT_THAT(failed->error().Text(), HasSubstr("script stopped: out of memory"));
    // The answers are checked here and not inside the lambda, because ASSERT macros return without
    // a value and so need a function that returns void.
    for (util::Result<json::Value>& answer : innocent.get()) {
      ASSERT_TRUE(answer.ok()) << answer.error().Text();
    }
    // Its interpreter was dropped: the next call starts afresh.
    auto fresh = evaluator.Run("function handler() { return Object.keys(_state).length }", {});
    ASSERT_TRUE(fresh.ok()) << fresh.error().Text();
    EXPECT_EQ(*fresh, json::Value(int64_t{0}));
  }
}

// What a script sees of the libraries is the same whether they ran before
// it (as they did when every interpreter ran them while it was prepared) or
// only when it first needs them.
TEST(ScriptLibrariesTest, RunOnFirstUseTheyLookAsIfTheyHadRunFirst) {
  // No wanted values are listed: the run with the libraries first is the reference for the other.
  // The probes declare, overwrite, delete, redefine and freeze library names or list the global
  // object, where a library not yet run could show. Others reach a name without spelling it out,
  // by joined strings, an escape inside the identifier, eval or the Function constructor.
  const std::string probes[] = {
      "let lodash = 1; function handler() { return lodash }",
      "function lodash() { return 'mine' } function handler() { return [typeof _.chunk, lodash()] }",
      "var _ = 5; function handler() { return [_, typeof lodash.chunk] }",
      "function handler() { return Object.getOwnPropertyNames(globalThis)"
      "  .filter(n => ['Buffer', 'lodash', '_', 'moment', 'iconv', 'CryptoJS', 'xmlJs'].includes(n)).sort().join() }",
      "function handler() { return Object.keys(globalThis).length > 10 }",
      "function handler() { return delete globalThis.lodash }",
      "function handler() { const d = Object.getOwnPropertyDescriptor(globalThis, 'moment');"
      "  return [d.configurable, d.writable, d.enumerable, typeof d.value] }",
      "function handler() { return ['CryptoJS' in globalThis, _.isBuffer(Buffer.alloc(1)), typeof iconv.decode] }",
      "function handler() { lodash = 3; return [lodash, typeof _] }",
      "function handler() { return [typeof Buffer, Buffer.name, Buffer.from('hi').toString('base64')] }",
      "globalThis.moment = 1; function handler() { return [moment, typeof formulajs.SUM] }",
      "Object.defineProperty(globalThis, 'xmlJs', {value: 2}); function handler() { return xmlJs }",
      "function handler() { with ({}) { return typeof cryptoJs.MD5 } }",
      "function handler() { return [typeof formulajsformulajs, typeof iconvLite, typeof CryptoJS.lib] }",
      // Names that no text holds reach the libraries too.
      "function handler() { return [typeof globalThis['lo' + 'dash'].chunk, 'mo' + 'ment' in globalThis] }",
      "function handler() { globalThis['Buf' + 'fer'] = 7; return [globalThis['Buf' + 'fer'], typeof moment] }",
      "function handler() { return typeof [].constructor.constructor('return lo' + 'dash')() }",
      "function handler() { return typeof lod\\u0061sh.chunk }",
      "function handler() { return (0, eval)('typeof ' + 'mo' + 'ment') }",
      "function handler() { return Object.keys(this).includes('iconv') }",
      "function handler() { return Object.getOwnPropertyNames(globalThis).sort().join() }",
      "function handler() { Object.freeze(globalThis); return Object.isFrozen(globalThis) }",
      "function handler(p) { with (p) { return a * 2 } }",
  };
  for (const std::string& probe : probes) {
    SCOPED_TRACE(probe);
    // The text a run of `probe` ends in: its handler's result or an error.
    auto run = [&](bool libraries_first) -> std::string {
      // Takes a new interpreter for each run, past the evaluator's cache, so nothing a probe did
      // to its globals carries over to the next run.
      auto vm = GetVm(libraries_first);
      if (!vm.ok()) return "prepare: " + vm.error().Text();
      // A failure is turned into text with its stage in front. A probe that fails is thus still a
      // valid comparison: both orders must fail at the same stage with the same message.
      if (auto loaded = (*vm)->Evaluate(probe, seconds(10)); !loaded.ok()) return "load: " + loaded.error().Text();
      JSObjectRef handler = (*vm)->GlobalFunction("handler");
      if (handler == nullptr) return "no handler";
      // The argument {a: 2} is for the last probe, whose `with` block computes 2 * 2 = 4; the
      // other handlers declare no parameter.
      auto result = (*vm)->Call(handler, {json::Value(json::Object{{"a", json::Value(int64_t{2})}})}, seconds(10));
      return result.ok() ? util::Format("%v", *result) : "call: " + result.error().Text();
    };
    const std::string first = run(true);
    EXPECT_EQ(run(false), first);
    // Two runs that both failed to prepare would agree with each other, so equality alone would
    // let them pass.
    EXPECT_THAT(first, testing::Not(HasSubstr("prepare:")));
  }
}

TEST(ScriptLibrariesTest, AModuleThatUsesThemRunsAfterThem) {
  namespace fs = std::filesystem;
  fs::path root = fs::temp_directory_path() / ("script_libraries_test_" + std::to_string(::getpid()));
  fs::create_directories(root / "modules");
  // lodash is named in the module's text and not in the handler's, so the need for the libraries
  // first shows when require runs the module, in the middle of a call.
  std::ofstream(root / "modules" / "chunks.js") << "module.exports = (xs) => lodash.chunk(xs, 2).length;";
  std::ofstream(root / "modules" / "plain.js") << "module.exports = (x) => x + 1;";
  SetModulesFolder(root / "modules");
  Evaluator evaluator;
  struct Case {
    std::string body;  // of handler(), which names no library itself
    json::Value want;
  };
  // Both rows give 2: 1 + 1 from the module that needs no library, and from the other the number
  // of chunks in [[1, 2], [3]].
  const Case cases[] = {
      {"return require('plain')(1)", json::Value(int64_t{2})},
      {"return require('chunks')([1, 2, 3])", json::Value(int64_t{2})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto result = evaluator.Run("function handler() { " + c.body + " }", {});
    ASSERT_TRUE(result.ok()) << result.error().Text();
    EXPECT_EQ(*result, c.want);
  }
  SetModulesFolder({});
  fs::remove_all(root);
}

}  // namespace
}  // namespace computed::expr::script
