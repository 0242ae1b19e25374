#pragma once

// The connection that publications go out on, apart from the one that
// consumes. The broker throttles a connection that publishes faster than its
// queues take messages in (it stops reading the socket): on one shared
// connection that held back the acknowledgements and the channel commands of
// the consumers as well, their calls timed out and the connection was lost
// over and over while a backlog was worked off. Apart, a throttled publisher
// only slows the handlers down, and the consumers go on.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "config/app_config.h"
#include "mq/rabbitmq/amqp_connection.h"
#include "util/result.h"

namespace computed::mq::rabbitmq {

class PublishLink {
 public:
  explicit PublishLink(config::RabbitMQConfig config) : config_(std::move(config)) {}

  // Publishes on the link's channel, connecting first when there is no
  // connection (at most once a second: meanwhile it fails at once, with the
  // mq::NotConnected detail). A connection found broken is dropped and
  // connected anew once, right away.
  util::Status Publish(std::string_view exchange, std::string_view routing_key, std::string_view body);
  // Sends a heartbeat when due and reads what the broker sent (heartbeats,
  // a channel it closed); never waits for a publication in progress.
  void Tend();
  void Close();

 private:
  // The open connection with its channel, connected when due; callers hold mu_.
  util::Status ConnectedLocked();
  void DropLocked(const util::Error& why);

  const config::RabbitMQConfig config_;
  std::mutex mu_;
  std::unique_ptr<AmqpConnection> connection_;
  bool channel_open_ = false;
  std::optional<util::Error> last_error_;
  std::chrono::steady_clock::time_point next_attempt_;
};

}  // namespace computed::mq::rabbitmq
