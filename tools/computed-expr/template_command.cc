// computed-expr template '<template>' '<variables>' [--json] [--timeout s]:
// evaluates a template (or every text inside a JSON configuration value)
// against a variables document and prints the result as JSON.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "command.h"
#include "expr/script/script.h"
#include "expr/template/convert_variable.h"
#include "expr/template/memory_record_source.h"
#include "json/reader.h"
#include "json/writer.h"

namespace computed::tools {
namespace {

struct TemplateArgs {
  std::string tmpl;
  std::string variables;
  bool json = false;
  double timeout_seconds = 0;
};

int RunTemplate(const TemplateArgs& args) {
  if (args.timeout_seconds > 0) {
    expr::script::SetTimeLimit(std::chrono::milliseconds(static_cast<int64_t>(args.timeout_seconds * 1000)));
  }
  json::Value value = args.tmpl;
  if (args.json) {
    util::Result<json::Value> parsed = json::Parse(args.tmpl);
    if (!parsed) {
      std::cerr << parsed.error().Text() << '\n';
      return 1;
    }
    value = std::move(*parsed);
  }
  // No record caches here: indirect references and system variables find
  // nothing.
  expr::tmpl::MemoryRecordSource records;
  expr::tmpl::Context ctx;
  ctx.Records = &records;
  util::Result<json::Value> result = expr::tmpl::ConvertVariable(ctx, args.variables, value);
  if (!result) {
    std::cerr << result.error().Text() << '\n';
    return 1;
  }
  util::Result<std::string> text = json::Marshal(*result);
  if (!text) {
    std::cerr << text.error().Text() << '\n';
    return 1;
  }
  *text += '\n';
  std::fwrite(text->data(), 1, text->size(), stdout);
  return 0;
}

CommandRegistrar registrar{{[](CLI::App& app) {
  auto args = std::make_shared<TemplateArgs>();
  CLI::App* command = app.add_subcommand("template", "Evaluate a template against a variables document.");
  command->add_option("template", args->tmpl, "The template text (with --json: a JSON configuration value).")
      ->required();
  command->add_option("variables", args->variables, "The variables document as JSON text.")->required();
  command->add_flag("--json", args->json, "Read the first argument as JSON and convert every text inside it.");
  command->add_option("--timeout", args->timeout_seconds, "The time limit of each script call, in seconds.")
      ->check(CLI::PositiveNumber);
  return std::pair<CLI::App*, std::function<int()>>{command, [args] { return RunTemplate(*args); }};
}}};

}  // namespace
}  // namespace computed::tools
