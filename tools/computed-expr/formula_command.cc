// computed-expr formula: evaluates a formula the way the service evaluates a
// computed tag of the formula kind.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "expr/formula/parser.h"
#include "expr/formula/rational.h"
#include "json/writer.h"
#include "standard_input.h"

namespace computed::tools {
namespace {

constexpr const char* kDescription =
    R"(Evaluate a formula with exact arithmetic, as the platform does for a computed tag.

Prints two lines: the exact result ("7/2", "-3", "1" for true) and the number that
the platform sends, the nearest 64-bit float (3.5). On an error, prints only the
error message and exits with status 1.

Each --var name=value is bound first, as the platform binds the tags a formula
refers to: by running "name = value". A value that does not bind (a word,
nothing, a number beyond the size limit) leaves the variable unbound: the
reason is printed on standard error and the formula then fails with
"Undefined variable". Braces are removed from the formula, so {{a}} reads a.
The formula - is read from standard input.

  Numbers      12  1.5  .5  2.5e-3  0x1F  0b101  0o17  (exact: 0.1 + 0.2 == 0.3 is 1)
  Operators    + - * / % (floored) ** (power)
               == != < <= > >= (1 or 0)
               & | ^ ~ << >> (integers only)
               = += -= *= /= %= **= &= |= ^= <<= >>= (assign a variable)
  Functions    abs ceil floor sin cos tan asin acos atan ln log logn(base, x)
               max min sqrt rand() fact gcd
  Constants    pi tau phi e true false
  Comments     everything after #

Put -- before a formula that starts with a minus: formula --var a=3 -- '-a * 2'.
Numbers may have up to %s bits; a larger result is an error, and so is a
result beyond the range of a 64-bit float, which the platform cannot send.
A formula longer than --max-length bytes, or whose evaluation needs more than
--max-work units of work (about one multiplication of two 64-bit words each,
so that the default is about a second), fails with an error naming the bound,
as in the service with its FormulaMaxLength and FormulaMaxWork settings.)";

// CLI11 writes into these fields while it parses; RunFormula reads them afterwards. An option not
// given leaves the default of its field.
struct FormulaArgs {
  std::string statement;
  std::vector<std::string> vars;
  expr::formula::Options options;
};

// Drops every brace wherever it stands, paired or not: "{{a}} + {{b}} * 2" becomes "a + b * 2".
// Only the formula passes through here, not the --var values.
std::string WithoutBraces(const std::string& text) {
  std::string result;
  for (char c : text) {
    if (c != '{' && c != '}') result += c;
  }
  return result;
}

// Returns the exit status: 2 when standard input cannot be read, 1 for a malformed --var, a failed
// formula or an unsendable result, else 0. One parser runs all the statements, which is how the
// bindings reach the formula.
int RunFormula(FormulaArgs& args) {
  if (!ReadStandardInput({{"the formula", &args.statement}})) return 2;
  expr::formula::Parser parser(args.options);
  for (const std::string& var : args.vars) {
    // Splits at the first '=', so the value may hold more of them: "a=1==1" runs as "a = 1==1". An
    // empty name ends the command, unlike a value that fails to bind.
    const size_t equals = var.find('=');
    if (equals == std::string::npos || equals == 0) {
      std::fprintf(stderr, "--var needs name=value, got ‘%s’\n", var.c_str());
      return 1;
    }
    // As in the service, a binding that fails leaves the variable unbound;
    // unlike the service, say why.
    const std::string value = var.substr(equals + 1);
    auto bound = parser.Run(var.substr(0, equals) + " = " + value);
    if (!bound) {
      // An empty value has run as "a = ", so its reason is worded here in terms of the option and
      // not taken from the parser.
      std::string reason = value.empty() ? "the value is empty" : bound.error().Text();
      std::fprintf(stderr, "--var %s was not bound: %s\n", var.c_str(), reason.c_str());
    }
  }
  auto result = parser.Run(WithoutBraces(args.statement));
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().Text().c_str());
    return 1;
  }
  // Both lines are gathered before anything is printed, so a failed conversion leaves standard
  // output empty. For 7/2 the text is "7/2", then "3.5". An exact result can still lie beyond a
  // double's range (about 1.8e308), hence the second check.
  std::string out = expr::formula::ExactString(**result) + "\n";
  if (!json::AppendNumber(out, expr::formula::NearestDouble(**result))) {
    std::fputs("Result is not a finite number as a 64-bit float, so the platform cannot send it\n", stderr);
    return 1;
  }
  out += "\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}

static CommandRegistrar registrar{{[](CLI::App& app) -> std::pair<CLI::App*, std::function<int()>> {
  // The options below keep references to these fields, so they must outlive parsing; the returned
  // function shares ownership and keeps them alive until it has run.
  auto args = std::make_shared<FormulaArgs>();
  std::string description = kDescription;
  // Replaces only the first "%s", so that must remain the placeholder in the text; without one,
  // replace would throw. The other percent signs are plain text, as this is not a printf format.
  description.replace(description.find("%s"), 2, std::to_string(expr::formula::Options{}.max_bits));
  CLI::App* command = app.add_subcommand("formula", description);
  command
      ->add_option("statement", args->statement,
                   "The formula, for example '{{a}} + {{b}} * 2', or - to read it from standard input")
      ->required();
  // One value per --var, with repeats collected in the order given: --var a=3 --var b=4 yields
  // {"a=3", "b=4"}.
  command->add_option("--var", args->vars, "Bind a variable first: name=value (repeatable)")
      ->type_name("NAME=VALUE")
      ->expected(1)
      ->allow_extra_args(false)  // else the option swallows the -- that ends the options
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  command->add_option("--max-work", args->options.max_work, "The work budget of each statement, in units")
      ->type_name("UNITS")
      ->capture_default_str();
  command->add_option("--max-length", args->options.max_length, "The longest statement, in bytes")
      ->type_name("BYTES")
      ->capture_default_str();
  return {command, [args] { return RunFormula(*args); }};
}}};

}  // namespace
}  // namespace computed::tools
