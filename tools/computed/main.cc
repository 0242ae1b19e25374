// computed: the compute node service.

#include <CLI/CLI.hpp>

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
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e);
  }

  util::Error error = app::Run(main_ctx, [&](const util::Context& ctx) {
    return app::Init(ctx, {app::SetConfigFile(config_file), app::SetVersion(app::kVersion)});
  });
  // A failure, so that a service manager that restarts on failure does.
  app::ReportStartupFailure(main_ctx, error);
  return 1;
}
