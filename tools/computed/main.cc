// computed: the compute node service.

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>

#include "app/check.h"
#include "app/init.h"
#include "app/malloc_arenas.h"
#include "app/run.h"
#include "app/version.h"
#include "log/logger.h"

int main(int argc, char** argv) {
  using namespace computed;
  app::LimitMallocArenas();
  // Before any thread exists, so that every thread inherits the mask.
  app::BlockStopSignals();
  log::SetVersion(app::kVersion);
  util::Context main_ctx = util::Context::Background().WithTag("__main__");

  CLI::App cli{"计算节点服务", "computed"};
  cli.set_version_flag("-v,--version", app::kVersion, "print the version");
  std::string config_file = "./configs/config.yaml";
  // .toml is refused by the loader, so it is not offered.
  cli.add_option("-c,--conf", config_file, "配置文件(.json,.yaml)")->capture_default_str();
  bool check = false;
  bool connect = false;
  auto* check_flag = cli.add_flag("--check", check,
                                  "load and validate the configuration as start-up does, connecting to nothing, "
                                  "print \"configuration ok\" or each problem, and exit (status 0 or 1)");
  cli.add_flag("--connect", connect, "with --check: also reach every backend the configuration names")
      ->needs(check_flag);
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e);
  }
  if (check) {
    // Only fatal lines of the backends' clients: the report says it all.
    config::LogConfig quiet;
    quiet.Level = 1;
    quiet.Output = "stderr";
    (void)log::NewLogger(quiet);
    app::CheckReport report = app::CheckConfiguration(config_file, {.connect = connect});
    for (const auto& line : report.lines) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    // Without destructors: a backend that never answered still holds a
    // thread of the check.
    std::_Exit(report.ok ? 0 : 1);
  }

  util::Error error = app::Run(main_ctx, [&](const util::Context& ctx) {
    return app::Init(ctx, {app::SetConfigFile(config_file), app::SetVersion(app::kVersion)});
  });
  // A failure, so that a service manager that restarts on failure does.
  app::ReportStartupFailure(main_ctx, error);
  return 1;
}
