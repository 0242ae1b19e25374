// libFuzzer target for the formula lexer and evaluator: the input is split at
// ";" (a character the language rejects anyway) into statements that run on
// one parser, so variables carry from one to the next. Besides crashes and
// sanitizer reports, it stops on a broken invariant: a token list that does
// not end with the end of input, a result beyond the size bound, an exact
// text that does not read back to the same value, or a compiled Program that
// gives another result or error than a fresh parser, with the same values
// bound.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "expr/formula/lexer.h"
#include "expr/formula/parser.h"
#include "expr/formula/program.h"
#include "expr/formula/rational.h"

namespace {

using namespace computed::expr::formula;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

void CheckTokens(std::string_view statement) {
  auto tokens = Lex(statement);
  if (!tokens.ok()) return;
  Check(!tokens->empty() && tokens->back().Is(TokenType::kEOF));
  int previous = -1;
  for (const Token& token : *tokens) {
    Check(token.Pos > previous || token.Is(TokenType::kEOF));
    Check(token.Is(TokenType::kEOF) || !token.Value.empty());
    previous = token.Pos;
  }
}

std::string Outcome(const computed::util::Result<Rational>& result) {
  return result.ok() ? ExactString(**result) : result.error().Text();
}

// rand() differs from one call to the next: such statements are not compared.
void CheckCompiled(std::string_view statement, const Options& options) {
  if (statement.find("rand") != std::string_view::npos) return;
  Parser parser(options);
  (void)parser.Run("a = 0.1");
  (void)parser.Run("b = -3");
  const std::string want = Outcome(parser.Run(statement));
  auto program = Program::Compile(statement, options);
  if (!program.ok()) {
    Check(program.error().Text() == want);
    return;
  }
  Bindings bindings(*program);
  Check(program->BindNumber(bindings, program->Slot("a"), 0.1));
  program->BindInteger(bindings, program->Slot("b"), -3);
  Check(Outcome(program->Run(bindings)) == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Options options;
  options.list_output = nullptr;
  Parser parser(options);
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find(';', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view statement = input.substr(start, end - start);
    CheckTokens(statement);
    CheckCompiled(statement, options);
    auto result = parser.Run(statement);
    if (result.ok()) {
      const mpq_class& value = **result;
      Check(!ExceedsBits(value, options.max_bits));
      Check(mpq_class(ExactString(value)) == value);
      (void)NearestDouble(value);
    } else {
      Check(!result.error().Text().empty());
    }
    start = end + 1;
  }
  return 0;
}
