/*
 * Sends GET requests to one of a service's registered instances and reuses connections between
 * calls. A call takes the current instances from the balancer, picks an address, lets the
 * middlewares work on the request, and borrows a connection for that address. The connection
 * returns to the pool only if an answer arrived. Failures of every stage, exceptions included,
 * come back as errors. Pool state is guarded by its own mutex, which is not held while a request
 * is on the wire.
 */
#include "api/rest_client.h"

#include <httplib.h>

#include <chrono>
#include <exception>
#include <mutex>

#include "api/errors.h"
#include "json/response_error.h"
#include "metrics/service_metrics.h"

namespace computed::api {
namespace {

// Splits a duration into what httplib's timeouts take; at least 1 ms.
void SetTimeouts(httplib::Client& client, std::chrono::milliseconds left) {
  // A context deadline that has already passed gives zero or a negative duration, which is raised
  // to 1 ms here.
  if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
  client.set_connection_timeout(left);
  client.set_read_timeout(left);
  client.set_write_timeout(left);
}

// Idle kept-alive connections per instance; more requests at once open
// more, and those beyond this are closed after use.
constexpr size_t kIdlePerInstance = 4;

}  // namespace

// The idle connections by instance address. A request takes one (or makes
// one) and gives it back when done; the connections of instances that left
// the registry are dropped when a new registry snapshot is seen.
class RestClient::Connections {
 public:
  std::unique_ptr<httplib::Client> Take(const std::string& address, const std::shared_ptr<const Instances>& instances,
                                        const Balancer& balancer) {
    std::lock_guard lock(mutex_);
    // Compares pointers, not contents. Holding the snapshot in seen_ keeps it alive, so a new one
    // cannot turn up at the same address and be taken for the old.
    if (instances != seen_) {
      seen_ = instances;
      std::erase_if(idle_, [&](const auto& entry) { return !balancer.Serves(*instances, entry.first); });
    }
    // Creates the entry even when nothing is idle; GiveBack relies on finding it.
    auto& idle = idle_[address];
    if (idle.empty()) {
      auto client = std::make_unique<httplib::Client>("http://" + address);
      client->set_keep_alive(true);
      return client;
    }
    auto client = std::move(idle.back());
    idle.pop_back();
    return client;
  }

  void GiveBack(const std::string& address, std::unique_ptr<httplib::Client> client) {
    std::lock_guard lock(mutex_);
    auto it = idle_.find(address);
    // A missing entry means the address was dropped while the request ran, so its connection is
    // not kept. With four already idle, a fifth is destroyed too.
    if (closed_ || it == idle_.end() || it->second.size() >= kIdlePerInstance) return;
    it->second.push_back(std::move(client));
  }

  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    idle_.clear();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<std::unique_ptr<httplib::Client>>> idle_;
  std::shared_ptr<const Instances> seen_;
  bool closed_ = false;
};

RestClient::RestClient(std::shared_ptr<Balancer> balancer, std::vector<HttpMiddleware> middlewares,
                       std::chrono::seconds timeout)
    : balancer_(std::move(balancer)),
      middlewares_(std::move(middlewares)),
      timeout_(timeout),
      connections_(std::make_unique<Connections>()) {}

// Defined here, where Connections is a complete type, as its unique_ptr needs for deletion.
RestClient::~RestClient() = default;

util::Error ParseBody(int status, std::string_view body) {
  json::ResponseError response;
  if (auto parsed = json::Unmarshal(body, response); !parsed) {
    // A failed decode may have filled some fields already, so it starts afresh and carries the raw
    // body as the message.
    response = json::ResponseError{};
    response.Message = std::string(body);
  }
  // Set after decoding, so the HTTP status wins over one given in the body.
  response.StatusCode = status;
  return json::ToError(std::move(response));
}

util::Result<HttpResponse> RestClient::Get(const util::Context& ctx, std::string_view path,
                                           const std::multimap<std::string, std::string>& params,
                                           const std::multimap<std::string, std::string>& headers) {
  if (closed_.load()) return ResponseErrorf("rest error: %s", "http client is closed");
  try {
    if (auto err = ctx.Err()) return WrapResponseError(*err, "%s", *err);
    // The same snapshot serves both the choice of address and the pruning in Take, so the two
    // cannot disagree.
    auto instances = balancer_->Instances(ctx);
    if (!instances) return WrapResponseError(instances.error(), "%s", instances.error());
    auto address = balancer_->PickFrom(ctx, **instances);
    if (!address) return WrapResponseError(address.error(), "%s", address.error());

    HttpRequest request{std::string(path), headers};
    for (const auto& middleware : middlewares_) {
      if (auto status = middleware(ctx, &request); !status) return status.error();
    }

    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_);
    if (auto deadline = ctx.Deadline()) {
      auto ctx_left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - util::Context::Clock::now());
      // The shorter limit wins: with a timeout of 10 s and 3 s left in the context, the request
      // gets 3000 ms.
      if (ctx_left < left) left = ctx_left;
    }
    auto client = connections_->Take(*address, *instances, *balancer_);
    // Set for every call, since a reused connection still has the limits of its previous one.
    SetTimeouts(*client, left);
    httplib::Headers sent(request.headers.begin(), request.headers.end());
    httplib::Params query(params.begin(), params.end());
    const auto start = std::chrono::steady_clock::now();
    auto result = client->Get(request.path, query, sent);
    metrics::Service().platform_call_seconds.Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // A failed request may leave the connection in any state: not reused.
    if (result) connections_->GiveBack(*address, std::move(client));
    if (!result) {
      if (result.error() == httplib::Error::Read) {
        return ResponseErrorf("未知原因,解析响应错误,%v", httplib::to_string(result.error()));
      }
      return ResponseErrorf("%s", httplib::to_string(result.error()));
    }
    // Runs the request's callback on a 401 before the error is returned; the request is not sent
    // again here.
    if (result->status == 401 && request.refused) request.refused();
    // Anything outside 200 to 299 is an error, so a 302 ends up here as well.
    if (result->status < 200 || result->status > 299) return ParseBody(result->status, result->body);
    HttpResponse answer;
    answer.status = result->status;
    answer.body = std::move(result->body);
    answer.headers.insert(result->headers.begin(), result->headers.end());
    return answer;
  } catch (const std::exception& e) {
    return ResponseErrorf("%s", e.what());
  }
}

// New calls are turned away first, then the idle connections are dropped. A request already
// running finishes, and GiveBack then discards its connection because the pool is closed.
util::Status RestClient::Close() {
  closed_.store(true);
  connections_->Close();
  return util::Ok();
}

}  // namespace computed::api
