// libFuzzer target for the JSON-logic evaluator on arbitrary rule and data
// texts. The input is the rule text, a NUL byte, and the data text (no NUL:
// the data is null). Besides the sanitizers' checks it holds the wrapper to
// its word: a completed value is exactly what Apply wrote; and the compiled
// form of a rule to the interpreter's outcome, and the JSON reader's direct
// reading of plain texts to what its full reader makes of them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "expr/jsonlogic/compiled_rule.h"
#include "expr/jsonlogic/jsonlogic.h"
#include "expr/jsonlogic/recover.h"
#include "json/dom.h"
#include "json/node.h"
#include "json/plain_reader.h"
#include "json/reader.h"
#include "json/writer.h"

namespace jsonlogic = computed::expr::jsonlogic;

namespace {

// An outcome as text: the written value (NaN and the infinities formatted), or
// the error and whether it is an abort.
std::string Describe(const computed::util::Result<computed::json::Value>& result) {
  if (!result.ok()) return (jsonlogic::IsAborted(result.error()) ? "aborted: " : "error: ") + result.error().Text();
  std::string text;
  if (!computed::json::AppendValue(text, *result)) text = computed::util::Format("%v", *result);
  return text;
}

// A text the plain reader takes reads the same with the full reader.
void CheckPlainReading(std::string_view text) {
  computed::json::Value plain;
  if (!computed::json::detail::ReadPlain(text, plain)) return;
  auto dom = computed::json::detail::ParseDom(text);
  if (!dom) std::abort();
  computed::json::Value full = computed::json::DomNode::FromElement(&*dom).ToValue();
  std::string plain_text, full_text;
  if (!computed::json::AppendValue(plain_text, plain) || !computed::json::AppendValue(full_text, full)) std::abort();
  if (plain_text != full_text) std::abort();
}

}  // namespace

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

  CheckPlainReading(rule);
  CheckPlainReading(data);

  auto rule_value = computed::json::Parse(rule);
  auto data_value = computed::json::Parse(data);
  if (rule_value.ok() && data_value.ok()) {
    auto interpreted = jsonlogic::Evaluate(*rule_value, *data_value, limits);
    auto compiled = jsonlogic::CompiledRule::Compile(*rule_value).Evaluate(*data_value, limits);
    if (Describe(interpreted) != Describe(compiled)) std::abort();
  }
  return 0;
}
