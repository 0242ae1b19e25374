/*
 * Checks the service name, then starts an HTTP server for the profiling routes if the
 * configuration enables it. The returned clean-up shares ownership of that server and stops it.
 */
#include "app/app_frame.h"

#include "app/http_server.h"
#include "app/profiling.h"
#include "util/format.h"

namespace computed::app {

util::Result<Cleanup> InitApp(const std::shared_ptr<store::etcd::Client>&, const config::HTTPServerConfig*,
                              const config::GRPCServerConfig*, const config::AppConfig& app) {
  if (app.ServerName.empty()) return util::Error("服务名为空");
  // A callable that does nothing, not a null one, so the caller can run it without a test.
  if (!app.Pprof.Enable) return Cleanup([] {});

  const config::PprofConfig& pprof = app.Pprof;
  auto server = std::make_shared<HttpServer>("Pprof", "pprof-request",
                                             HttpServerLimits{.timeout = std::chrono::seconds(pprof.Timeout),
                                                              .threads = pprof.Threads,
                                                              .body_limit = pprof.BodyLimit,
                                                              .token = pprof.Token,
                                                              .user = pprof.User,
                                                              .password = pprof.Password});
  // The routes go in before Start, because request threads read the route maps without a lock. A
  // Prefix of "/debug" gives "/debug/pprof".
  AddProfilingRoutes(*server, util::Format("%s/pprof", app.Pprof.Prefix));
  server->Start(app.Pprof.Host, app.Pprof.Port);
  return Cleanup([server] { server->Shutdown(std::chrono::seconds(10)); });
}

}  // namespace computed::app
