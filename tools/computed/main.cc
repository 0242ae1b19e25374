// computed: the compute node service.

#include <CLI/CLI.hpp>

#include "app/init.h"
#include "app/run.h"
#include "app/version.h"
#include "log/logger.h"

int main(int argc, char** argv) {
  using namespace computed;
  // Before any thread exists, so that every thread inherits the mask.
  app::BlockStopSignals();
  log::SetVersion(app::kVersion);
  util::Context main_ctx = util::Context::Background().WithTag("__main__");

  CLI::App cli{"计算节点服务", "computed"};
  cli.set_version_flag("-v,--version", app::kVersion, "print the version");
  std::string config_file = "./configs/config.yaml";
  cli.add_option("-c,--conf", config_file, "配置文件(.json,.yaml,.toml)")->capture_default_str();
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e);
  }

  util::Error error = app::Run(main_ctx, [&] {
    return app::Init(main_ctx, {app::SetConfigFile(config_file), app::SetVersion(app::kVersion)});
  });
  log::WithContext(main_ctx).Errorf("%s", error);
  return 0;
}
