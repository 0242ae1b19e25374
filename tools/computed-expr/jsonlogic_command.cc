// computed-expr jsonlogic '<rule>' '<data>': evaluates a JSON-logic rule the
// way the computation pipeline does and prints the result as JSON.

#include <cstdio>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "command.h"
#include "expr/jsonlogic/recover.h"

namespace computed::tools {
namespace {

constexpr char kStdin[] = "-";

struct JsonlogicArgs {
  std::string rule;
  std::string data;
};

int RunJsonlogic(JsonlogicArgs& args) {
  if (args.rule == kStdin && args.data == kStdin) {
    std::cerr << "only one of the rule and the data can be read from standard input\n";
    return 2;
  }
  for (std::string* text : {&args.rule, &args.data}) {
    if (*text == kStdin) text->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  std::string written;
  auto result = expr::jsonlogic::jsonlogicApplyWithRecoverInterface(args.rule, args.data, {}, &written);
  if (!result.completed) {
    std::cerr << "not completed\n";
    return 1;
  }
  if (result.error) {
    std::cerr << result.error->Text() << '\n';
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
