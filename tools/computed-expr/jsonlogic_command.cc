// computed-expr jsonlogic '<rule>' '<data>': evaluates a JSON-logic rule the
// way the computation pipeline does and prints the result as JSON.

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "command.h"
#include "expr/jsonlogic/first_value.h"
#include "expr/jsonlogic/recover.h"
#include "json_argument.h"
#include "standard_input.h"
#include "util/format.h"

namespace computed::tools {
namespace {

struct JsonlogicArgs {
  std::string rule;
  std::string data;
};

// The wrapper's message for a failed evaluation with a cause that says what
// to fix: which argument does not read as JSON and where, or that the result
// is not a finite number (which the wrapper sees only as nothing written).
std::string Explain(const JsonlogicArgs& args, const util::Error& error, const std::string& written) {
  for (const auto& [name, text] : {std::pair{"rule", &args.rule}, std::pair{"data", &args.data}}) {
    if (auto read = expr::jsonlogic::ReadFirstValue(*text); !read) {
      return util::Format(expr::jsonlogic::kApplyFailedMessage, BadJsonArgument(name, *text, read.error().Text()));
    }
  }
  if (written.empty()) {
    return util::Format(expr::jsonlogic::kDecodeFailedMessage, kNotFiniteResult);
  }
  return error.Text();
}

int RunJsonlogic(JsonlogicArgs& args) {
  if (!ReadStandardInput({{"the rule", &args.rule}, {"the data", &args.data}})) return 2;
  std::string written;
  auto result = expr::jsonlogic::jsonlogicApplyWithRecoverInterface(args.rule, args.data, {}, &written);
  if (!result.completed) {
    std::cerr << "not completed\n";
    return 1;
  }
  if (result.error) {
    std::cerr << Explain(args, *result.error, written) << '\n';
    return 1;
  }
  std::fwrite(written.data(), 1, written.size(), stdout);
  return 0;
}

CommandRegistrar registrar{{[](CLI::App& app) {
  auto args = std::make_shared<JsonlogicArgs>();
  CLI::App* command = app.add_subcommand("jsonlogic", "Evaluate a JSON-logic rule against a data document.");
  command->add_option("rule", args->rule, "The rule as JSON text, or - to read it from standard input.")->required();
  command->add_option("data", args->data, "The data document as JSON text, or - to read it from standard input.")
      ->required();
  return std::pair<CLI::App*, std::function<int()>>{command, [args] { return RunJsonlogic(*args); }};
}}};

}  // namespace
}  // namespace computed::tools
