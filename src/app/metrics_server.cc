/*
 * Serves the metrics text and a health check from an HTTP server of its own. Both bodies are
 * produced anew for each request, so a scrape sees current values and a health answer reflects
 * that moment. The server is shared between this function and the returned clean-up, which shuts
 * it down.
 */
#include "app/metrics_server.h"

#include <memory>

#include "app/health.h"
#include "app/http_server.h"
#include "app/version.h"
#include "json/value.h"
#include "json/writer.h"
#include "metrics/exposition.h"
#include "metrics/service_exposition.h"
#include "metrics/service_metrics.h"

namespace computed::app {
namespace {

// {"status": "ok"} or {"reason": <why not>, "status": "unavailable"}.
std::string HealthBody(const std::string& reason) {
  json::Object body;
  body.emplace("status", reason.empty() ? "ok" : "unavailable");
  if (!reason.empty()) body.emplace("reason", reason);
  std::string text;
  json::AppendValue(text, json::Value(std::move(body)));
  return text + "\n";
}

}  // namespace

Cleanup StartMetricsServer(const config::MetricsConfig& config, std::function<bool()> started,
                           std::function<bool()> member) {
  // The empty function lets the caller run the clean-up without asking whether a server exists.
  if (!config.Enable) return [] {};
  // No route takes a POST, so no request body is ever read.
  auto server = std::make_shared<HttpServer>("Metrics", "metrics-request",
                                             HttpServerLimits{.timeout = std::chrono::seconds(config.Timeout),
                                                              .threads = config.Threads,
                                                              .token = config.Token,
                                                              .user = config.User,
                                                              .password = config.Password});
  server->Get(config.Path.empty() ? "/metrics" : config.Path, [](const httplib::Request&, httplib::Response& res) {
    res.set_content(metrics::WriteServiceMetrics(metrics::Service(), kVersion), metrics::kExpositionContentType);
  });
  // The callbacks move into the handler and run on later requests, so whatever they refer to must
  // live until the server has shut down.
  server->Get("/healthz", [started = std::move(started), member = std::move(member)](const httplib::Request&,
                                                                                      httplib::Response& res) {
    // An empty reason means healthy and selects both the 200 here and the "ok" in the body.
    const std::string reason = HealthProblem(started(), member);
    res.status = reason.empty() ? 200 : 503;
    res.set_content(HealthBody(reason), "application/json; charset=utf-8");
  });
  server->Start(config.Host, config.Port);
  // The captured pointer keeps the server alive after this function returns.
  return [server] { server->Shutdown(std::chrono::seconds(10)); };
}

}  // namespace computed::app
