// libFuzzer target for the JSON-logic evaluator on arbitrary rule and data
// texts. The input is the rule text, a NUL byte, and the data text (no NUL:
// the data is null). Besides the sanitizers' checks it holds the wrapper to
// its word: a completed value is exactly what Apply wrote.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "expr/jsonlogic/jsonlogic.h"
#include "expr/jsonlogic/recover.h"
#include "json/writer.h"

namespace jsonlogic = computed::expr::jsonlogic;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  size_t separator = input.find('\0');
  std::string_view rule = input.substr(0, separator);
  std::string_view data = separator == std::string_view::npos ? "null" : input.substr(separator + 1);

  // Tight bounds keep every input quick; the defaults are tested elsewhere.
  jsonlogic::Limits limits{.max_depth = 64, .max_built_bytes = 1 << 20, .max_steps = 50'000};

  std::string written;
  auto result = jsonlogic::jsonlogicApplyWithRecoverInterface(rule, data, limits, &written);
  if (!written.empty() && written.back() != '\n') std::abort();
  if (result.completed && !result.error) {
    std::string again;
    if (!computed::json::AppendValue(again, result.value)) std::abort();
    if (again + "\n" != written) std::abort();
  }
  if (!result.completed && (result.error || !result.value.is_null() || !written.empty())) std::abort();
  return 0;
}
