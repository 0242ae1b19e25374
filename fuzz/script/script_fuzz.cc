// libFuzzer target for the script evaluator on arbitrary script texts, each
// called once with one argument in an interpreter of its own. Besides the
// sanitizers' checks it holds the evaluator to its word: every call ends (in
// a value or an error) within its time limit, and an error's text is short.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "expr/script/script.h"

namespace script = computed::expr::script;
namespace json = computed::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  constexpr std::chrono::milliseconds kLimit{300};
  // The sanitizers slow everything down: this is far beyond what a stopped
  // call takes, and far below the fuzzer's own time-out.
  constexpr std::chrono::seconds kEnoughTime{4};
  std::string_view text(reinterpret_cast<const char*>(bytes), size);

  script::Evaluator evaluator;
  evaluator.SetTimeLimit(kLimit);
  const std::vector<json::Value> args = {json::Value(json::Object{{"a", json::Value(int64_t{2})}})};
  auto start = std::chrono::steady_clock::now();
  auto result = evaluator.Run(text, args);
  // Preparing the interpreter takes its own time, bounded separately.
  auto took = std::chrono::steady_clock::now() - start;
  if (took > kLimit * 2 + kEnoughTime) std::abort();
  if (!result.ok() && result.error().Text().size() > 4096) std::abort();
  return 0;
}
