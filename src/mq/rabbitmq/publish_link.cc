#include "mq/rabbitmq/publish_link.h"

#include "log/logger.h"

namespace computed::mq::rabbitmq {
namespace {

// Every publication goes out on this one channel, under the link's lock.
constexpr amqp_channel_t kChannel = 1;
// How often a broker that cannot be reached is tried again.
constexpr auto kRetryEvery = std::chrono::seconds(1);
// Frames read in one Tend: heartbeats and channel closes are all that comes.
constexpr int kReadsPerTend = 16;

}  // namespace

util::Status PublishLink::Publish(std::string_view exchange, std::string_view routing_key, std::string_view body) {
  std::lock_guard lock(mu_);
  for (int attempt = 0;; ++attempt) {
    if (auto connected = ConnectedLocked(); !connected.ok()) return connected;
    auto sent = connection_->Publish(kChannel, exchange, routing_key, body);
    if (sent.ok() || !connection_->Broken()) return sent;
    DropLocked(sent.error());
    if (attempt > 0) return sent;
    // The broker may have closed a connection that was idle too long: once
    // more on a new one, at once.
    next_attempt_ = {};
  }
}

void PublishLink::Tend() {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || !connection_) return;  // a publication in progress is traffic enough
  if (auto kept = connection_->KeepAlive(); !kept.ok()) return DropLocked(kept.error());
  for (int i = 0; i < kReadsPerTend; ++i) {
    auto incoming = connection_->Poll(/*idle=*/false);
    if (!incoming.ok()) return DropLocked(incoming.error());
    if (incoming->kind == Incoming::Kind::kNothing) break;
    if (incoming->kind == Incoming::Kind::kChannelClosed) {
      // A publication the broker refused (an exchange that is missing, say).
      channel_open_ = false;
      log::Errorf("rabbitmq channel closed: %s", incoming->error->Text());
    }
  }
}

void PublishLink::Close() {
  std::lock_guard lock(mu_);
  if (!connection_) return;
  if (auto closed = connection_->Close(); !closed.ok()) log::Errorf("rabbitmq close error: %s", closed.error().Text());
  connection_.reset();
  channel_open_ = false;
}

util::Status PublishLink::ConnectedLocked() {
  if (!connection_) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_attempt_) {
      next_attempt_ = now + kRetryEvery;
      auto opened = AmqpConnection::Open(config_);
      if (opened.ok()) {
        connection_ = std::move(*opened);
        last_error_.reset();
      } else {
        last_error_ = opened.error();
      }
    }
    if (!connection_) return ConnectionLost(last_error_);
  }
  if (!channel_open_) {
    if (auto opened = connection_->OpenChannel(kChannel); !opened.ok()) {
      if (connection_->Broken()) DropLocked(opened.error());
      return opened;
    }
    channel_open_ = true;
  }
  return util::Ok();
}

void PublishLink::DropLocked(const util::Error& why) {
  if (connection_) log::Warnf("rabbitmq publishing connection lost: %s", why.Text());
  connection_.reset();
  channel_open_ = false;
  last_error_ = why;
}

}  // namespace computed::mq::rabbitmq
