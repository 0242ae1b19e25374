// computed-expr template '<template>' '<variables>' [--json] [--timeout s]:
// evaluates a template (or every text inside a JSON configuration value)
// against a variables document and prints the result as JSON.

#include <chrono>
#include <cmath>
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
#include "json_argument.h"
#include "standard_input.h"
#include "util/format.h"

namespace computed::tools {
namespace {

struct TemplateArgs {
  std::string tmpl;
  std::string variables;
  bool json = false;
  double timeout_seconds = 0;
};

// The longest --timeout: a day is longer than any script should run.
constexpr double kMaxTimeoutSeconds = 86400;

// Checks --timeout; CLI11's own range check would print the bounds of a
// double in full.
std::string CheckTimeout(const std::string& text) {
  double seconds = 0;
  if (!CLI::detail::lexical_cast(text, seconds) || !(seconds > 0 && seconds <= kMaxTimeoutSeconds)) {
    return util::Format("a number of seconds above 0 and at most %d is needed, got %s",
                        static_cast<int64_t>(kMaxTimeoutSeconds), text);
  }
  return "";
}

// `text` as a JSON document, or the message that names the argument.
util::Result<json::Value> ParseArgument(const char* name, const std::string& text) {
  util::Result<json::Value> parsed = json::Parse(text);
  if (!parsed) return util::Error(BadJsonArgument(name, text, parsed.error().Text()));
  return parsed;
}

int RunTemplate(TemplateArgs& args) {
  if (!ReadStandardInput({{"the template", &args.tmpl}, {"the variables", &args.variables}})) return 2;
  if (args.timeout_seconds > 0) {
    // Rounded up to whole milliseconds, the unit of the limit.
    auto limit = std::chrono::milliseconds(static_cast<int64_t>(std::ceil(args.timeout_seconds * 1000)));
    expr::script::SetTimeLimit(limit);
  }
  json::Value value = args.tmpl;
  if (args.json) {
    util::Result<json::Value> parsed = ParseArgument("template", args.tmpl);
    if (!parsed) {
      std::cerr << parsed.error().Text() << '\n';
      return 1;
    }
    value = std::move(*parsed);
  }
  // The evaluator would take variables that do not read as no variables and
  // report the first one used as missing.
  if (auto variables = ParseArgument("variables", args.variables); !variables) {
    std::cerr << variables.error().Text() << '\n';
    return 1;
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
    const double* number = result->get_if<double>();
    std::cerr << (number != nullptr && !std::isfinite(*number) ? kNotFiniteResult : text.error().Text()) << '\n';
    return 1;
  }
  *text += '\n';
  std::fwrite(text->data(), 1, text->size(), stdout);
  return 0;
}

CommandRegistrar registrar{{[](CLI::App& app) {
  auto args = std::make_shared<TemplateArgs>();
  CLI::App* command = app.add_subcommand("template", "Evaluate a template against a variables document.");
  command
      ->add_option("template", args->tmpl,
                   "The template text (with --json: a JSON configuration value), or - to read it from standard input.")
      ->required();
  command
      ->add_option("variables", args->variables,
                   "The variables document as JSON text, or - to read it from standard input.")
      ->required();
  command->add_flag("--json", args->json, "Read the first argument as JSON and convert every text inside it.");
  command
      ->add_option("--timeout", args->timeout_seconds,
                   "The time limit of each script call, in seconds (above 0, at most 86400).")
      ->type_name("SECONDS")
      ->check(CLI::Validator(CheckTimeout, ""));
  return std::pair<CLI::App*, std::function<int()>>{command, [args] { return RunTemplate(*args); }};
}}};

}  // namespace
}  // namespace computed::tools
