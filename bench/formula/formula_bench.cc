// The formula evaluator on the computation pipeline's typical work for one
// computed tag: a new parser, two tag values bound from their text by
// assignment statements, then the formula with its braces removed, and the
// result as the nearest double. BM_CompiledFormula does the same work with
// the formula compiled once and the values bound to its slots as doubles.
// bench/formula/run compares both with the same work in Node.js.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

#include "expr/formula/parser.h"
#include "expr/formula/program.h"

namespace {

using computed::expr::formula::Bindings;
using computed::expr::formula::NearestDouble;
using computed::expr::formula::Parser;
using computed::expr::formula::Program;

constexpr std::string_view kFormula = "{{a}} + {{b}} * 2";

// Tag values as the pipeline receives them, as text; bench/node/formula.js
// uses the same ones.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kValues = {{
    {"21.5", "3.25"},
    {"100", "0.1"},
    {"-7.125", "42"},
    {"0.333", "1e-3"},
}};

std::string WithoutBraces(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    if (c != '{' && c != '}') result += c;
  }
  return result;
}

void BM_PipelineFormula(benchmark::State& state) {
  size_t i = 0;
  double sum = 0;
  for (auto _ : state) {
    const auto& [a, b] = kValues[i++ % kValues.size()];
    Parser parser;
    std::string statement = "a = ";
    statement += a;
    (void)parser.Run(statement);
    statement = "b = ";
    statement += b;
    (void)parser.Run(statement);
    auto result = parser.Run(WithoutBraces(kFormula));
    if (!result.ok()) {
      state.SkipWithError(result.error().Text().c_str());
      break;
    }
    sum += NearestDouble(**result);
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_PipelineFormula);

void BM_CompiledFormula(benchmark::State& state) {
  std::array<std::pair<double, double>, kValues.size()> values;
  for (size_t k = 0; k < kValues.size(); ++k) {
    values[k] = {std::strtod(std::string(kValues[k].first).c_str(), nullptr),
                 std::strtod(std::string(kValues[k].second).c_str(), nullptr)};
  }
  auto program = Program::Compile(WithoutBraces(kFormula));
  if (!program.ok()) {
    state.SkipWithError(program.error().Text().c_str());
    return;
  }
  const int slot_a = program->Slot("a");
  const int slot_b = program->Slot("b");
  Bindings bindings(*program);
  size_t i = 0;
  double sum = 0;
  for (auto _ : state) {
    const auto& [a, b] = values[i++ % values.size()];
    bindings.Clear();
    (void)program->BindNumber(bindings, slot_a, a);
    (void)program->BindNumber(bindings, slot_b, b);
    auto result = program->Run(bindings);
    if (!result.ok()) {
      state.SkipWithError(result.error().Text().c_str());
      break;
    }
    sum += NearestDouble(**result);
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_CompiledFormula);

}  // namespace

BENCHMARK_MAIN();
