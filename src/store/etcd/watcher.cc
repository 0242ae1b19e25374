/*
 * Keeps one etcd watch alive on its own thread and hands its changes to a handler. Start launches
 * the thread and waits on a promise that the first accepted stream, or a final failure, fulfils.
 * The thread loops: it opens a stream, reads until that ends, lets the connection recover, waits
 * and reopens from next_revision. Cancelling sets a flag and aborts the open stream, which
 * unblocks a pending read.
 */
#include "store/etcd/watcher.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <utility>

#include "log/logger.h"
#include "store/etcd/connection.h"
#include "util/format.h"

namespace computed::store::etcd {
namespace {

constexpr auto kFirstBackoff = std::chrono::milliseconds(100);
constexpr auto kMaxBackoff = std::chrono::seconds(5);

std::vector<Event> ToEvents(const etcdserverpb::WatchResponse& response) {
  std::vector<Event> events;
  events.reserve(response.events_size());
  for (const auto& event : response.events()) {
    events.push_back({.type = event.type() == mvccpb::Event::DELETE ? Event::Type::kDelete : Event::Type::kPut,
                      .key = event.kv().key(),
                      .value = event.kv().value(),
                      .revision = event.kv().mod_revision()});
  }
  return events;
}

}  // namespace

// Shared by the Watcher, its thread and the connection's close listener. The mutex guards
// cancelled and stream_context; the revision, gap and start_reported are touched by the watch
// thread alone and need no lock.
struct Watcher::State {
  std::shared_ptr<Connection> connection;
  std::string key;
  std::string range_end;
  WatchHandler handler;
  GapHandler after_gap;
  // The revision to watch from when the stream is (re)opened; 0 is "now".
  int64_t next_revision = 0;
  bool gap = false;  // a stream of the running watch was lost
  uint64_t close_listener = 0;

  std::mutex mutex;
  std::condition_variable wake;
  bool cancelled = false;
  grpc::ClientContext* stream_context = nullptr;  // the open stream's, to cancel it

  // Until the first stream is accepted: where its outcome goes.
  std::promise<util::Status> started;
  bool start_reported = false;

  // Flag and stream_context change under one lock, so a stream being opened either sees the flag
  // and gives up or has registered its context here to be cancelled.
  void Cancel() {
    std::lock_guard lock(mutex);
    cancelled = true;
    if (stream_context != nullptr) stream_context->TryCancel();
    wake.notify_all();
  }

  // A promise accepts one value and throws on a second, so later reports, such as those of
  // reopened streams, are dropped.
  void ReportStart(util::Status status) {
    if (start_reported) return;
    start_reported = true;
    started.set_value(std::move(status));
  }

  // One stream, until it ends: its status, or the refusal of the watch.
  grpc::Status RunStream(Endpoint& endpoint, const std::string& token, bool& accepted);
  void Run();
};

grpc::Status Watcher::State::RunStream(Endpoint& endpoint, const std::string& token, bool& accepted) {
  grpc::ClientContext context;
  // Once running, a reopened stream waits for etcd to come back.
  context.set_wait_for_ready(start_reported);
  if (!token.empty()) context.AddMetadata("token", token);
  {
    std::lock_guard lock(mutex);
    // Returns before the stream exists, so there is nothing to finish.
    if (cancelled) return grpc::Status::CANCELLED;
    stream_context = &context;
  }
  auto stream = endpoint.watch->Watch(&context);
  etcdserverpb::WatchRequest request;
  auto* create = request.mutable_create_request();
  create->set_key(key);
  create->set_range_end(range_end);
  create->set_start_revision(next_revision);
  stream->Write(request);

  grpc::Status refusal;
  etcdserverpb::WatchResponse response;
  while (stream->Read(&response)) {
    if (response.canceled()) {
      if (response.compact_revision() > 0) {
        log::Warnf("etcd watch of %s: revisions up to %d were compacted; watching from there", key,
                   response.compact_revision());
        next_revision = response.compact_revision();
        refusal = grpc::Status(grpc::StatusCode::OUT_OF_RANGE, "etcdserver: mvcc: required revision has been compacted");
      } else {
        // A refused token shows as a cancelled watch: authenticate again.
        refusal = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, response.cancel_reason());
      }
      break;
    }
    if (response.created()) {
      accepted = true;
      // Pins "now" to a number: accepted at revision 41, the watch resumes from 42 even if the
      // stream is lost before its first event.
      if (next_revision == 0) next_revision = response.header().revision() + 1;
      ReportStart(util::Ok());
      // The exchange clears the flag, so each reopening is told once, and before events of the
      // same response are delivered.
      if (std::exchange(gap, false) && after_gap) after_gap();
    }
    if (response.events_size() > 0) {
      auto events = ToEvents(response);
      // The next stream starts after the last event received: revision 57 makes it 58, so a
      // reopened watch does not deliver 57 again.
      next_revision = events.back().revision + 1;
      {
        // The lock is released before the handler runs, since a handler that calls Cancel would
        // otherwise deadlock on this mutex.
        std::lock_guard lock(mutex);
        if (cancelled) break;
      }
      handler(events);
    }
  }
  {
    // After a break the server may still be sending, and Finish would wait for it; cancelling ends
    // the stream. The pointer is cleared under the lock because context dies with this function.
    std::lock_guard lock(mutex);
    context.TryCancel();
    stream_context = nullptr;
  }
  grpc::Status status = stream->Finish();
  // The refusal takes precedence: the stream's own status would only reflect the cancellation
  // above and hide the reason from Recover.
  return refusal.ok() ? status : refusal;
}

void Watcher::State::Run() {
  auto backoff = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstBackoff);
  int failures_before_start = 0;
  while (true) {
    Endpoint& endpoint = connection->Current();
    // The token is copied before the stream opens so that Recover can be told which one was
    // actually used.
    std::string token = connection->Token();
    bool accepted = false;
    grpc::Status status = RunStream(endpoint, token, accepted);
    if (accepted) backoff = kFirstBackoff;
    {
      std::lock_guard lock(mutex);
      if (cancelled) break;
    }
    auto recovered = connection->Recover(status, endpoint, token);
    if (!start_reported) {
      // The first stream gets one more try after renewing the token or
      // moving to another endpoint; then the watch fails.
      if (!recovered) {
        ReportStart(recovered.error());
        return;
      }
      // The first failure counts 1 and retries at once, without backoff; the second counts 2 and
      // is reported. A denied permission or invalid argument is reported straight away.
      if (++failures_before_start > 1 || status.error_code() == grpc::StatusCode::PERMISSION_DENIED ||
          status.error_code() == grpc::StatusCode::INVALID_ARGUMENT) {
        ReportStart(ErrorFromStatus(status));
        return;
      }
      continue;
    }
    gap = true;
    log::Warnf("etcd watch of %s lost: %s; watching again from revision %d", key, ErrorFromStatus(status),
               next_revision);
    if (!recovered) log::Warnf("etcd watch of %s: %s", key, recovered.error());
    // Waits 100 ms, then 200, 400 and so on up to 3200, then 5000, unless an accepted stream
    // resets it. Cancel cuts the wait short.
    std::unique_lock lock(mutex);
    if (wake.wait_for(lock, backoff, [this] { return cancelled; })) break;
    backoff = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(backoff * 2),
                       std::chrono::duration_cast<std::chrono::milliseconds>(kMaxBackoff));
  }
  // Reached only when cancelled. Without this, a Start still waiting would not learn of it until
  // its context ended.
  ReportStart(util::Error("etcd: watch cancelled"));
}

Watcher::Watcher(std::shared_ptr<State> state) : state_(std::move(state)) {}

util::Result<std::unique_ptr<Watcher>> Watcher::Start(const util::Context& ctx, std::shared_ptr<Connection> connection,
                                                      std::string key, std::string range_end, WatchHandler handler,
                                                      GapHandler after_gap) {
  auto state = std::make_shared<State>();
  state->connection = std::move(connection);
  state->key = std::move(key);
  state->range_end = std::move(range_end);
  state->handler = std::move(handler);
  state->after_gap = std::move(after_gap);
  auto started = state->started.get_future();

  std::unique_ptr<Watcher> watcher(new Watcher(state));
  // The listener owns the state and the state owns the connection, a cycle that lasts until the
  // destructor removes the listener.
  state->close_listener = state->connection->AddCloseListener([state] { state->Cancel(); });
  watcher->thread_ = std::thread([state] { state->Run(); });
  // A future cannot wait on a context, so the wait is sliced to check ctx every 50 ms.
  while (started.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (auto err = ctx.Err()) return *err;  // the destructor stops the thread
  }
  if (auto status = started.get(); !status) return status.error();
  return watcher;
}

void Watcher::Cancel() { state_->Cancel(); }

// Cancel must come before the join, or the thread could sit in a read indefinitely.
Watcher::~Watcher() {
  state_->Cancel();
  state_->connection->RemoveCloseListener(state_->close_listener);
  if (thread_.joinable()) thread_.join();
}

}  // namespace computed::store::etcd
