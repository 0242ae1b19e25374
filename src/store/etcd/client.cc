/*
 * Turns key, lease and watch operations into etcd v3 requests and their answers into plain
 * results. Apart from Watch, the operations go through Connection::Invoke, which chooses the
 * endpoint, adds deadline and token, and may run the given lambda again on another endpoint. A
 * request is therefore complete before Invoke starts, and its response is read after success.
 * Prefix operations take their bounds from RangeStart and PrefixEnd, and the two conditional
 * writes share Txn. Clients come from NewConn or New, and closing one closes the connection for
 * whoever shares it.
 */
#include "store/etcd/client.h"

#include <algorithm>

#include "log/logger.h"
#include "store/etcd/connection.h"
#include "store/etcd/endpoint.h"

namespace computed::store::etcd {
namespace {

// etcd has no empty key: the range of every key starts at "\0".
std::string RangeStart(std::string_view prefix) { return prefix.empty() ? std::string(1, '\0') : std::string(prefix); }

}  // namespace

Client::Client(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

// The connection may have other owners, so it is closed here and not merely released. An earlier
// Close does no harm, as the second one returns at once.
Client::~Client() { connection_->Close(); }

util::Result<std::optional<std::string>> Client::Get(const util::Context& ctx, std::string_view key) {
  etcdserverpb::RangeRequest request;
  request.set_key(std::string(key));
  etcdserverpb::RangeResponse response;
  auto status = connection_->Invoke(ctx, [&](grpc::ClientContext& context, Endpoint& endpoint) {
    return endpoint.kv->Range(&context, request, &response);
  });
  if (!status) return status.error();
  // A missing key is a successful answer with no entries, so it becomes an empty optional and not
  // an error.
  if (response.kvs_size() == 0) return std::optional<std::string>();
  return std::optional<std::string>(response.kvs(0).value());
}

util::Result<std::vector<config::KeyValue>> Client::List(const util::Context& ctx, std::string_view prefix) {
  auto records = ListRecords(ctx, prefix);
  if (!records) return records.error();
  std::vector<config::KeyValue> values;
  values.reserve(records->size());
  // Leases and revisions are dropped here; strings are moved, since the records are not used
  // again.
  for (Record& record : *records) values.push_back({std::move(record.key), std::move(record.value)});
  return values;
}

// etcd leaves the end of a range out, so for the prefix "job/" the range has to stop at "job0",
// '0' being the byte after '/'. No limit is set: the whole range comes back in one response,
// however large, which the channel's unlimited receive size allows for.
util::Result<std::vector<Record>> Client::ListRecords(const util::Context& ctx, std::string_view prefix) {
  etcdserverpb::RangeRequest request;
  request.set_key(RangeStart(prefix));
  request.set_range_end(PrefixEnd(prefix));
  request.set_sort_order(etcdserverpb::RangeRequest::ASCEND);
  request.set_sort_target(etcdserverpb::RangeRequest::KEY);
  etcdserverpb::RangeResponse response;
  auto status = connection_->Invoke(ctx, [&](grpc::ClientContext& context, Endpoint& endpoint) {
    return endpoint.kv->Range(&context, request, &response);
  });
  if (!status) return status.error();
  std::vector<Record> records;
  records.reserve(response.kvs_size());
  for (const auto& kv : response.kvs()) {
    records.push_back({.key = kv.key(),
                       .value = kv.value(),
                       .lease = kv.lease(),
                       .create_revision = kv.create_revision(),
                       .mod_revision = kv.mod_revision()});
  }
  return records;
}

// A put also replaces the lease of an existing key, so writing with lease 0 detaches the key from
// the lease it had.
util::Status Client::Put(const util::Context& ctx, std::string_view key, std::string_view value, int64_t lease) {
  etcdserverpb::PutRequest request;
  request.set_key(std::string(key));
  request.set_value(std::string(value));
  request.set_lease(lease);
  etcdserverpb::PutResponse response;
  return connection_->Invoke(ctx, [&](grpc::ClientContext& context, Endpoint& endpoint) {
    return endpoint.kv->Put(&context, request, &response);
  });
}

// etcd runs the comparison and the put as one step, so of two callers racing for the same key just
// one gets true. With no failure branch in the request, a failed comparison writes nothing.
util::Result<bool> Client::PutIfAbsent(const util::Context& ctx, std::string_view key, std::string_view value,
                                       int64_t lease) {
  etcdserverpb::TxnRequest request;
  auto* compare = request.add_compare();
  compare->set_key(std::string(key));
  compare->set_target(etcdserverpb::Compare::CREATE);
  compare->set_result(etcdserverpb::Compare::EQUAL);
  compare->set_create_revision(0);  // a key that does not exist was never created
  auto* put = request.add_success()->mutable_request_put();
  put->set_key(std::string(key));
  put->set_value(std::string(value));
  put->set_lease(lease);
  return Txn(ctx, request);
}

// Comparing inside the transaction closes the gap a separate Get and Delete would leave, in which
// another writer could replace the value. If the key holds "b" and the caller passes "a", nothing
// is deleted and the result is false.
util::Result<bool> Client::DeleteIfValue(const util::Context& ctx, std::string_view key, std::string_view value) {
  etcdserverpb::TxnRequest request;
  auto* compare = request.add_compare();
  compare->set_key(std::string(key));
  compare->set_target(etcdserverpb::Compare::VALUE);
  compare->set_result(etcdserverpb::Compare::EQUAL);
  compare->set_value(std::string(value));  // fails for a key that does not exist
  request.add_success()->mutable_request_delete_range()->set_key(std::string(key));
  return Txn(ctx, request);
}

util::Result<bool> Client::Txn(const util::Context& ctx, const etcdserverpb::TxnRequest& request) {
  etcdserverpb::TxnResponse response;
  auto status = connection_->Invoke(ctx, [&](grpc::ClientContext& context, Endpoint& endpoint) {
    return endpoint.kv->Txn(&context, request, &response);
  });
  if (!status) return status.error();
  // Tells which branch etcd took, not whether the call worked: a failed comparison is a successful
  // call with the value false.
  return response.succeeded();
}

util::Result<int64_t> Client::Grant(const util::Context& ctx, int64_t ttl_seconds) {
  etcdserverpb::LeaseGrantRequest request;
  request.set_ttl(ttl_seconds);
  etcdserverpb::LeaseGrantResponse response;
  auto status = connection_->Invoke(ctx, [&](grpc::ClientContext& context, Endpoint& endpoint) {
    return endpoint.lease->LeaseGrant(&context, request, &response);
  });
  if (!status) return status.error();
  // The reply has an error field of its own besides the gRPC status, so it is checked before the
  // id is used.
  if (!response.error().empty()) return util::Errorf("etcd lease grant: %s", response.error());
  return response.id();
}

// One request and its answer on a keep-alive stream of its own: the stream
// is not kept between renewals.
util::Result<int64_t> Client::KeepAliveOnce(const util::Context& ctx, int64_t lease) {
  etcdserverpb::LeaseKeepAliveRequest request;
  request.set_id(lease);
  etcdserverpb::LeaseKeepAliveResponse response;
  auto status = connection_->Invoke(ctx, [&](grpc::ClientContext& context, Endpoint& endpoint) {
    auto stream = endpoint.lease->LeaseKeepAlive(&context);
    // WritesDone tells etcd that no more requests follow; then the single answer is read. A false
    // from one of the three means that the stream broke.
    if (!stream->Write(request) || !stream->WritesDone() || !stream->Read(&response)) {
      // Finish supplies the reason for the break. An OK status is turned into UNAVAILABLE, which
      // Invoke may retry on another endpoint, so silence is not reported as a renewal.
      grpc::Status finished = stream->Finish();
      // No answer is not "ended": only etcd's reply with a time to live of 0 is.
      if (finished.ok()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "lease keep-alive stream ended unanswered");
      return finished;
    }
    // The answer is in hand, so the stream is cancelled instead of waiting for etcd to end it.
    // Finish is still called to complete the call, but its status is dropped: it may well say
    // cancelled, and returning that would turn a renewal into a failure.
    context.TryCancel();
    stream->Finish();
    return grpc::Status::OK;
  });
  if (!status) return status.error();
  // etcd answers a lease it no longer has with a time to live of 0.
  return std::max<int64_t>(response.ttl(), 0);
}

util::Status Client::Revoke(const util::Context& ctx, int64_t lease) {
  etcdserverpb::LeaseRevokeRequest request;
  request.set_id(lease);
  etcdserverpb::LeaseRevokeResponse response;
  return connection_->Invoke(ctx, [&](grpc::ClientContext& context, Endpoint& endpoint) {
    return endpoint.lease->LeaseRevoke(&context, request, &response);
  });
}

// Deleting a key that does not exist succeeds with 0.
util::Result<int64_t> Client::Delete(const util::Context& ctx, std::string_view key) {
  return DeleteRange(ctx, std::string(key), "");
}

// An empty prefix selects the keys of the whole store, so a caller that builds its prefix from
// parts must make sure it is not empty.
util::Result<int64_t> Client::DeletePrefix(const util::Context& ctx, std::string_view prefix) {
  return DeleteRange(ctx, RangeStart(prefix), PrefixEnd(prefix));
}

util::Result<int64_t> Client::DeleteRange(const util::Context& ctx, std::string key, std::string range_end) {
  etcdserverpb::DeleteRangeRequest request;
  request.set_key(std::move(key));
  request.set_range_end(std::move(range_end));
  etcdserverpb::DeleteRangeResponse response;
  auto status = connection_->Invoke(ctx, [&](grpc::ClientContext& context, Endpoint& endpoint) {
    return endpoint.kv->DeleteRange(&context, request, &response);
  });
  if (!status) return status.error();
  return response.deleted();
}

util::Result<std::unique_ptr<Watcher>> Client::Watch(const util::Context& ctx, std::string_view prefix,
                                                     WatchHandler handler, GapHandler after_gap) {
  // Watching does not go through Invoke, so the closed check is repeated here with the same error
  // text.
  if (connection_->closed()) return util::Error("etcd: client is closed");
  return Watcher::Start(ctx, connection_, RangeStart(prefix), PrefixEnd(prefix), std::move(handler),
                        std::move(after_gap));
}

// Closing the connection reports no failure, so this returns Ok, also when called again.
util::Status Client::Close() {
  connection_->Close();
  return util::Ok();
}

util::Result<std::unique_ptr<Client>> NewConn(const config::EtcdConfig& config, const util::Context& ctx) {
  auto connection = Connection::Open(config, ctx);
  if (!connection) return connection.error();
  return std::make_unique<Client>(std::move(*connection));
}

util::Result<std::pair<std::shared_ptr<Client>, std::function<void()>>> New(const config::EtcdConfig& config,
                                                                            const util::Context& ctx) {
  auto client = NewConn(config, ctx);
  if (!client) return client.error();
  std::shared_ptr<Client> shared = std::move(*client);
  // The function holds a share of the client, so the client outlives the caller's pointer for as
  // long as the function is kept.
  auto cleanup = [shared] {
    if (auto status = shared->Close(); !status) log::Errorf("etcd close error: %s", status.error());
  };
  return std::make_pair(shared, std::function<void()>(cleanup));
}

}  // namespace computed::store::etcd
