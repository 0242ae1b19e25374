// computed-expr: evaluates the logic of a computed tag from the command line,
// so users can try a formula, a rule or a template before they save it.

#include "command.h"

namespace computed::tools {
std::vector<Command>& Commands() {
  static std::vector<Command> commands;
  return commands;
}
}  // namespace computed::tools

int main(int argc, char** argv) {
  CLI::App app{"Evaluate the logic of a computed tag: a formula, a JSON-logic rule or a template.", "computed-expr"};
  app.require_subcommand(1);
  std::vector<std::pair<CLI::App*, std::function<int()>>> subcommands;
  for (auto& command : computed::tools::Commands()) subcommands.push_back(command.add(app));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  for (auto& [subcommand, run] : subcommands) {
    if (subcommand->parsed()) return run();
  }
  return 1;
}
