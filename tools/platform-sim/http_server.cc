/*
 * Serves two GET routes from the same data, faults, tokens and call log as the gRPC side.
 * ServeQuery does the work for both: it logs the request, applies a fault, checks the bearer
 * token, then parses the query and writes the matching records as a JSON array. HttpServer binds
 * in Start and listens on a thread of its own, which Stop ends and joins.
 */
#include "platform-sim/http_server.h"

#include <httplib.h>

#include <charconv>

#include "json/reader.h"
#include "json/writer.h"
#include "platform-sim/query.h"
#include "util/format.h"

namespace computed::platform_sim {
namespace {

constexpr std::string_view kJson = "application/json";

// Puts the status in the body as well as on the HTTP response, so a client can read it from
// either.
void SendError(httplib::Response& response, int status, std::string_view message) {
  json::Object body;
  body["code"] = status;
  body["message"] = message;
  response.status = status;
  response.set_content(json::Marshal(json::Value(std::move(body))).value_or(std::string("{}")), std::string(kJson));
}

json::Value Entry(std::string_view method, const httplib::Request& request) {
  json::Object headers;
  for (const auto& [key, value] : request.headers) {
    std::string lower = key;
    // Header names are case-insensitive in HTTP; lower case makes entries match the gRPC ones. The
    // cast to unsigned char is needed because tolower is undefined for negative values.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers[lower] = value;
  }
  json::Object params;
  // A parameter given more than once keeps its last value here.
  for (const auto& [key, value] : request.params) params[key] = value;
  json::Object entry;
  entry["method"] = method;
  entry["metadata"] = std::move(headers);
  entry["request"] = std::move(params);
  // The query is added in parsed form only if it is valid JSON; the raw text is in the request
  // part either way.
  if (auto query = json::Parse(request.get_param_value("query")); query.ok()) {
    entry["decoded"] = json::MakeObject({{"query", std::move(*query)}});
  }
  return entry;
}

// Serves one query route: logs the call, applies a fault, checks the token
// and answers with the records of `collection` that match the query.
void ServeQuery(Dispatcher& dispatcher, std::string_view method, const httplib::Request& request,
                httplib::Response& response, bool per_project) {
  dispatcher.calls().Record(Entry(method, request));
  std::string project = request.get_header_value("x-request-project");
  if (project.empty() || !per_project) project = "default";
  if (auto fault = dispatcher.faults().Take(method, project)) {
    // Unlike the gRPC side, this blocks the thread that serves the request for the whole delay.
    if (fault->delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
    // Plain HTTP has no refusal message, so a refusal becomes a 400 that carries its info alone,
    // and a gRPC status becomes a 503 with just its message.
    if (fault->refuse) return SendError(response, 400, fault->refuse->info);
    if (fault->grpcCode != 0) return SendError(response, 503, fault->grpcMessage);
  }
  std::string authorization = request.get_header_value("Authorization");
  // The scheme is checked here, but the whole header value, prefix included, goes to the issuer.
  if (!authorization.starts_with("Bearer ") || !dispatcher.tokens().Valid(authorization)) {
    return SendError(response, 401, authorization.empty() ? "authorization is missing"
                                                          : "the token is unknown or has expired");
  }
  auto query = ParseQuery(request.get_param_value("query"));
  if (!query.ok()) return SendError(response, 400, query.error().Text());
  // The project list is shared by all projects, while schemas come from the project's own "models"
  // collection.
  Collection& collection = per_project ? dispatcher.data().For(project, "models") : dispatcher.data().Projects();
  QueryResult found = collection.Find(*query);
  response.status = 200;
  response.set_content(json::Marshal(json::Value(std::move(found.records))).value_or(std::string("[]")),
                       std::string(kJson));
}

}  // namespace

bool SplitHostPort(const std::string& address, std::string& host, int& port) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = address.substr(0, colon);
  const char* begin = address.data() + colon + 1;
  const char* end = address.data() + address.size();
  auto [rest, error] = std::from_chars(begin, end, port);
  // The whole rest must be a number: "host:" and "host:80x" fail, and so does 65536. Port 0 is
  // allowed and means that any free port will do.
  return error == std::errc() && rest == end && port >= 0 && port <= 65535;
}

HttpServer::HttpServer() : server_(std::make_unique<httplib::Server>()) {}

util::Result<std::unique_ptr<HttpServer>> HttpServer::Start(const std::string& address, Dispatcher& dispatcher) {
  std::string host;
  int port = 0;
  if (!SplitHostPort(address, host, port)) return util::Errorf("HTTP address %s is not host:port", address);
  std::unique_ptr<HttpServer> server(new HttpServer());
  // The handlers keep a reference to the dispatcher, so it must outlive this server.
  server->server_->Get("/core/t/schema", [&dispatcher](const httplib::Request& request, httplib::Response& response) {
    ServeQuery(dispatcher, "GET /core/t/schema", request, response, true);
  });
  server->server_->Get("/spm/project", [&dispatcher](const httplib::Request& request, httplib::Response& response) {
    ServeQuery(dispatcher, "GET /spm/project", request, response, false);
  });
  // Binding happens here and not on the thread, so a port in use is reported by Start and port_ is
  // known when it returns.
  server->port_ = port == 0 ? server->server_->bind_to_any_port(host) : (server->server_->bind_to_port(host, port) ? port : -1);
  if (server->port_ <= 0) return util::Errorf("cannot serve HTTP on %s", address);
  // The thread uses a raw pointer to the httplib server, which stays valid because Stop joins the
  // thread before the server is destroyed.
  server->thread_ = std::thread([raw = server->server_.get()] { raw->listen_after_bind(); });
  return server;
}

void HttpServer::Stop() {
  // Not joinable means that Start failed before creating the thread or that Stop has already run;
  // in both cases nothing is left to end.
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

HttpServer::~HttpServer() { Stop(); }

}  // namespace computed::platform_sim
