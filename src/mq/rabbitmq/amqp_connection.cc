/*
 * Wraps one rabbitmq-c connection and turns library statuses and broker replies into util results.
 * Open connects and logs in, the setup calls run their RPCs one after another and stop at the
 * first failure, and Poll then hands out deliveries and channel closures one at a time. A failure
 * of the connection itself goes through MarkBroken, which remembers it in broken_; a channel
 * closed by the broker leaves the connection usable for the others. Nothing here takes a lock, so
 * callers must not use one connection from two threads at once.
 */
#include "mq/rabbitmq/amqp_connection.h"

#include <amqp_tcp_socket.h>
#include <sys/time.h>

#include <cctype>
#include <string>

#include "mq/mq.h"
#include "util/format.h"

namespace computed::mq::rabbitmq {
namespace {

// This is what the client proposes at login; KeepAlive asks the library for the negotiated value,
// which can differ.
constexpr int kHeartbeatSeconds = 10;
constexpr int kFrameMax = 131072;
constexpr timeval kConnectTimeout{30, 0};
// Without an RPC time-out a broker that stops answering would hang every
// caller that waits behind the connection's lock.
constexpr timeval kRpcTimeout{10, 0};
// Polls between releases of every channel's memory (see Poll).
constexpr int kPollsPerFullRelease = 256;

// Borrows the text without copying it, so the view must outlive the library call that uses the
// result. The const_cast only satisfies the field's type; the text is not to be written through
// it.
amqp_bytes_t Bytes(std::string_view text) {
  return amqp_bytes_t{text.size(), const_cast<char*>(text.data())};
}

// Copies by length, since AMQP strings have no terminator, and so the result survives the release
// of the library's buffers.
std::string Text(amqp_bytes_t bytes) { return std::string(static_cast<const char*>(bytes.bytes), bytes.len); }

// The vhost as a URL path would carry it: empty means the default "/",
// percent escapes are decoded.
std::string VirtualHost(const std::string& vhost) {
  if (vhost.empty()) return "/";
  std::string decoded;
  for (size_t i = 0; i < vhost.size(); ++i) {
    // Only a percent sign with two hex digits after it is an escape: "a%2Fb" becomes "a/b", while
    // "50%" and "%zz" stay as they are. Checking the digits first also keeps stoi from throwing.
    if (vhost[i] == '%' && i + 2 < vhost.size() && std::isxdigit(static_cast<unsigned char>(vhost[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(vhost[i + 2]))) {
      decoded += static_cast<char>(std::stoi(vhost.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += vhost[i];
    }
  }
  return decoded;
}

util::Error BrokerError(uint16_t code, amqp_bytes_t reason) {
  return util::Errorf("Exception (%d) Reason: \"%s\"", code, Text(reason));
}

}  // namespace

// Both forms carry the NotConnected detail, so callers can recognise a lost connection without
// reading the text, and a known cause stays wrapped inside.
util::Error ConnectionLost(const std::optional<util::Error>& cause) {
  util::Error error = cause ? util::Error::Wrap(*cause, util::Format("rabbitmq connection lost: %s", cause->Text()))
                            : util::Error("rabbitmq connection lost");
  return error.WithDetail(mq::NotConnected{});
}

util::Result<std::unique_ptr<AmqpConnection>> AmqpConnection::Open(const config::RabbitMQConfig& config) {
  amqp_connection_state_t state = amqp_new_connection();
  if (state == nullptr) return util::Error("amqp: out of memory");
  // The state has an owner from here on, so every early return below destroys it together with its
  // socket.
  std::unique_ptr<AmqpConnection> connection(new AmqpConnection(state));
  amqp_socket_t* socket = amqp_tcp_socket_new(state);
  if (socket == nullptr) return util::Error("amqp: cannot create a socket");
  timeval connect_timeout = kConnectTimeout;
  int status =
      amqp_socket_open_noblock(socket, config.Host.c_str(), static_cast<int>(config.Port), &connect_timeout);
  if (status != AMQP_STATUS_OK) return util::Errorf("dial tcp %s:%d: %s", config.Host, config.Port,
                                                    amqp_error_string2(status));
  timeval rpc_timeout = kRpcTimeout;
  // Bounds how long the later RPCs on this connection wait for the broker's answer.
  amqp_set_rpc_timeout(state, &rpc_timeout);
  // The 0 after the vhost is the channel limit and means that the client sets none.
  amqp_rpc_reply_t reply = amqp_login(state, VirtualHost(config.VHost).c_str(), 0, kFrameMax, kHeartbeatSeconds,
                                      AMQP_SASL_METHOD_PLAIN, config.Username.c_str(), config.Password.c_str());
  if (auto checked = connection->CheckReply(0, reply, "login"); !checked.ok()) return checked.error();
  return connection;
}

// Frees the state and closes the socket without the AMQP closing handshake, so an orderly end
// needs Close first.
AmqpConnection::~AmqpConnection() { amqp_destroy_connection(state_); }

util::Status AmqpConnection::Close() {
  // A broken connection can no longer complete the handshake, and its error was already returned
  // when it broke, so closing it counts as done.
  if (broken_) return util::Ok();
  return CheckReply(0, amqp_connection_close(state_, AMQP_REPLY_SUCCESS), "close");
}

bool AmqpConnection::HasBufferedInput() const {
  // Input can wait in two places, as frames already queued or as bytes read but not yet decoded.
  // Neither makes the socket readable again, so a caller that sleeps on the socket has to check
  // here first or it may leave messages lying.
  return amqp_frames_enqueued(state_) || amqp_data_in_buffer(state_);
}

util::Error AmqpConnection::MarkBroken(util::Error error) {
  error = error.WithDetail(mq::NotConnected{});
  // The first error is kept because later ones are usually just its consequences; the caller still
  // gets the error of its own call.
  if (!broken_) broken_ = error;
  return error;
}

util::Status AmqpConnection::KeepAlive() {
  if (broken_) return *broken_;
  int heartbeat = amqp_get_heartbeat(state_);
  auto now = std::chrono::steady_clock::now();
  // Sends at most once per half interval: a heartbeat of 10 seconds gives 10 * 500 = 5000 ms. Zero
  // means that heartbeats are off. Callers can therefore call this as often as they like, but must
  // do so at least about that often.
  if (heartbeat == 0 || now - last_keep_alive_ < std::chrono::milliseconds(heartbeat * 500)) return util::Ok();
  last_keep_alive_ = now;
  amqp_frame_t frame{};
  frame.frame_type = AMQP_FRAME_HEARTBEAT;
  // AMQP requires heartbeats to travel on channel 0.
  frame.channel = 0;
  return CheckStatus(amqp_send_frame(state_, &frame));
}

util::Status AmqpConnection::CheckStatus(int status) {
  if (status == AMQP_STATUS_OK) return util::Ok();
  // Any status other than OK is treated as the end of the connection, so only pass results for
  // which that is true; a time-out of an idle wait must be sorted out before, as Poll does.
  return MarkBroken(util::Error(amqp_error_string2(status)));
}

// Sorts a reply into success, a closed channel or a broken connection. The channel must be the one
// the RPC was sent on, because the close-ok goes back on it; `step` only names the operation in
// some of the messages.
util::Status AmqpConnection::CheckReply(amqp_channel_t channel, const amqp_rpc_reply_t& reply,
                                        std::string_view step) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return util::Ok();
    case AMQP_RESPONSE_NONE:
      return MarkBroken(util::Errorf("amqp %s: missing reply", step));
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return MarkBroken(util::Error(amqp_error_string2(reply.library_error)));
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      break;
  }
  if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    auto* close = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
    util::Error error = BrokerError(close->reply_code, close->reply_text);
    amqp_channel_close_ok_t close_ok{};
    // The broker holds the channel number until it gets the close-ok; without it the number could
    // not be opened again.
    if (auto sent = CheckStatus(amqp_send_method(state_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &close_ok));
        !sent.ok()) {
      return sent;
    }
    // Not marked broken, because only this channel has ended. It must be opened again before
    // further use.
    return error;
  }
  if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    auto* close = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
    util::Error error = BrokerError(close->reply_code, close->reply_text);
    amqp_connection_close_ok_t close_ok{};
    // The result is ignored because the connection is over either way, and the broker's reason
    // says more than a failed send.
    amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &close_ok);
    return MarkBroken(error);
  }
  return MarkBroken(util::Errorf("amqp %s: unexpected method 0x%x", step, reply.reply.id));
}

util::Status AmqpConnection::OpenChannel(amqp_channel_t channel) {
  // The library call itself sends the request and waits. amqp_get_rpc_reply then reads the stored
  // outcome of the latest RPC, so it has to be asked before the next one replaces it. The setup
  // calls below follow the same pattern.
  amqp_channel_open(state_, channel);
  return CheckReply(channel, amqp_get_rpc_reply(state_), "channel open");
}

util::Status AmqpConnection::CloseChannel(amqp_channel_t channel) {
  return CheckReply(channel, amqp_channel_close(state_, channel, AMQP_REPLY_SUCCESS), "channel close");
}

// Queue and exchange must exist before they can be bound, and consuming comes last so that
// deliveries start only when everything is in place. A step refused by the broker closes the
// channel, which is why nothing further is tried on it. The auto-delete queue goes away once its
// last consumer has left.
util::Status AmqpConnection::Subscribe(amqp_channel_t channel, const Binding& binding) {
  amqp_queue_declare(state_, channel, Bytes(binding.queue), /*passive=*/0, /*durable=*/1, /*exclusive=*/0,
                     /*auto_delete=*/1, amqp_empty_table);
  if (auto s = CheckReply(channel, amqp_get_rpc_reply(state_), "queue declare"); !s.ok()) return s;
  amqp_exchange_declare(state_, channel, Bytes(binding.exchange), amqp_cstring_bytes("topic"), /*passive=*/0,
                        /*durable=*/1, /*auto_delete=*/0, /*internal=*/0, amqp_empty_table);
  if (auto s = CheckReply(channel, amqp_get_rpc_reply(state_), "exchange declare"); !s.ok()) return s;
  amqp_queue_bind(state_, channel, Bytes(binding.queue), Bytes(binding.exchange), Bytes(binding.routing_key),
                  amqp_empty_table);
  if (auto s = CheckReply(channel, amqp_get_rpc_reply(state_), "queue bind"); !s.ok()) return s;
  amqp_basic_qos(state_, channel, /*prefetch_size=*/0, /*prefetch_count=*/1, /*global=*/0);
  if (auto s = CheckReply(channel, amqp_get_rpc_reply(state_), "qos"); !s.ok()) return s;
  // The routing key doubles as the consumer tag, so it is what Cancel needs. With no_ack the
  // broker counts a message as done when it is sent, and deliveries from here must not be passed
  // to Ack.
  amqp_basic_consume(state_, channel, Bytes(binding.queue), Bytes(binding.routing_key), /*no_local=*/0,
                     /*no_ack=*/1, /*exclusive=*/0, amqp_empty_table);
  return CheckReply(channel, amqp_get_rpc_reply(state_), "consume");
}

// Messages flow from the topic exchange through the hash exchange, which spreads them by routing
// key over the queues. The hash type comes from a broker plugin; if that is not enabled, the
// second declaration fails. A failure midway leaves the earlier declarations in place, and
// repeating them with the same arguments is accepted.
util::Status AmqpConnection::DeclarePartitions(amqp_channel_t channel, const PartitionTopology& topology) {
  amqp_exchange_declare(state_, channel, Bytes(topology.exchange), amqp_cstring_bytes("topic"), /*passive=*/0,
                        /*durable=*/1, /*auto_delete=*/0, /*internal=*/0, amqp_empty_table);
  if (auto s = CheckReply(channel, amqp_get_rpc_reply(state_), "exchange declare"); !s.ok()) return s;
  amqp_exchange_declare(state_, channel, Bytes(topology.hash_exchange), amqp_cstring_bytes("x-consistent-hash"),
                        /*passive=*/0, /*durable=*/1, /*auto_delete=*/0, /*internal=*/0, amqp_empty_table);
  if (auto s = CheckReply(channel, amqp_get_rpc_reply(state_), "exchange declare"); !s.ok()) return s;
  amqp_exchange_bind(state_, channel, /*destination=*/Bytes(topology.hash_exchange),
                     /*source=*/Bytes(topology.exchange), Bytes(topology.routing_key), amqp_empty_table);
  if (auto s = CheckReply(channel, amqp_get_rpc_reply(state_), "exchange bind"); !s.ok()) return s;
  // Lets the broker feed one consumer of a queue at a time, with others standing by to take over.
  // The table only points at this entry, so the entry must live until the last declaration.
  amqp_table_entry_t single_active;
  single_active.key = amqp_cstring_bytes("x-single-active-consumer");
  single_active.value.kind = AMQP_FIELD_KIND_BOOLEAN;
  single_active.value.value.boolean = 1;
  const amqp_table_t arguments{1, &single_active};
  for (const auto& queue : topology.queues) {
    // Not auto-deleted, unlike the queue in Subscribe, so messages keep collecting while no
    // consumer is attached.
    amqp_queue_declare(state_, channel, Bytes(queue), /*passive=*/0, /*durable=*/1, /*exclusive=*/0,
                       /*auto_delete=*/0, arguments);
    if (auto s = CheckReply(channel, amqp_get_rpc_reply(state_), "queue declare"); !s.ok()) return s;
    // The binding key is the queue's weight on the hash ring. A queue
    // already on the ring is not added again (measured on 3.10.8, whatever
    // the key), so declaring after every reconnection keeps the weights.
    amqp_queue_bind(state_, channel, Bytes(queue), Bytes(topology.hash_exchange), amqp_cstring_bytes("1"),
                    amqp_empty_table);
    if (auto s = CheckReply(channel, amqp_get_rpc_reply(state_), "queue bind"); !s.ok()) return s;
  }
  return util::Ok();
}

// The broker sends at most `prefetch` messages ahead of their acknowledgements, and 0 means no
// limit. The limit applies to consumers started afterwards, so it must precede the consume. The
// queue name serves as the consumer tag for Cancel.
util::Status AmqpConnection::ConsumeWithAcks(amqp_channel_t channel, const std::string& queue, uint16_t prefetch) {
  amqp_basic_qos(state_, channel, /*prefetch_size=*/0, prefetch, /*global=*/0);
  if (auto s = CheckReply(channel, amqp_get_rpc_reply(state_), "qos"); !s.ok()) return s;
  amqp_basic_consume(state_, channel, Bytes(queue), Bytes(queue), /*no_local=*/0, /*no_ack=*/0, /*exclusive=*/0,
                     amqp_empty_table);
  return CheckReply(channel, amqp_get_rpc_reply(state_), "consume");
}

util::Status AmqpConnection::Ack(amqp_channel_t channel, uint64_t delivery_tag) {
  if (broken_) return *broken_;
  // Delivery tags count per channel, so the channel must be the one the delivery came on. The
  // broker does not answer an ack; a tag it does not know closes the channel, which Poll reports
  // later.
  return CheckStatus(amqp_basic_ack(state_, channel, delivery_tag, /*multiple=*/0));
}

// Deliveries that arrive before the broker's answer are queued by the library, so Poll can still
// return messages of this consumer after a successful cancel.
util::Status AmqpConnection::Cancel(amqp_channel_t channel, std::string_view tag) {
  amqp_basic_cancel(state_, channel, Bytes(tag));
  return CheckReply(channel, amqp_get_rpc_reply(state_), "cancel");
}

util::Status AmqpConnection::Publish(amqp_channel_t channel, std::string_view exchange,
                                     std::string_view routing_key, std::string_view body) {
  amqp_basic_properties_t properties{};
  // Only properties whose flag is set here are sent, so a new property needs its flag as well.
  properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  properties.content_type = amqp_cstring_bytes("text/plain");
  // Messages are not written to disk for safekeeping, so a broker restart can lose them even from
  // durable queues.
  properties.delivery_mode = AMQP_DELIVERY_NONPERSISTENT;
  // A refused publication closes the channel later, asynchronously; what
  // fails here is the connection itself.
  return CheckStatus(amqp_basic_publish(state_, channel, Bytes(exchange), Bytes(routing_key), /*mandatory=*/0,
                                        /*immediate=*/0, &properties, Bytes(body)));
}

// Returns at most one event; an Incoming left at its defaults means that there was nothing to hand
// out. Errors are returned only when the connection is broken, while a closed channel comes back
// as an event.
util::Result<Incoming> AmqpConnection::Poll(bool idle) {
  if (broken_) return *broken_;
  // rabbitmq-c's full release checks every channel ever opened against every
  // queued frame. An RPC made while deliveries stream in queues thousands of
  // them, and releasing then cost more than the deliveries themselves (a
  // member that adopted partitions fell minutes behind). So memory is given
  // back only while nothing is queued: after each delivery its own channel's,
  // now and then every channel's.
  if (++polls_since_release_ >= kPollsPerFullRelease && !amqp_frames_enqueued(state_)) {
    amqp_maybe_release_buffers(state_);
    polls_since_release_ = 0;
  }
  // rabbitmq-c checks the broker's heartbeats only when a wait reaches them;
  // a wait of zero never does.
  timeval wait{0, idle ? 1000 : 0};
  timeval immediately{0, 0};
  amqp_envelope_t envelope;
  amqp_rpc_reply_t reply = amqp_consume_message(state_, &envelope, &wait, 0);
  Incoming incoming;
  if (reply.reply_type == AMQP_RESPONSE_NORMAL) {
    incoming.kind = Incoming::Kind::kDelivery;
    incoming.channel = envelope.channel;
    incoming.delivery_tag = envelope.delivery_tag;
    // Key and body are copied because destroying the envelope frees the memory they point to.
    incoming.routing_key = Text(envelope.routing_key);
    incoming.body = Text(envelope.message.body);
    amqp_destroy_envelope(&envelope);
    if (!amqp_frames_enqueued(state_)) amqp_maybe_release_buffers_on_channel(state_, incoming.channel);
    return incoming;
  }
  if (reply.reply_type != AMQP_RESPONSE_LIBRARY_EXCEPTION) {
    if (auto s = CheckReply(0, reply, "consume message"); !s.ok()) return s.error();
    return incoming;
  }
  // Nothing arrived in time, which is normal and must not mark the connection broken.
  if (reply.library_error == AMQP_STATUS_TIMEOUT) return incoming;
  // This status means that a frame other than a delivery is next, and it is the one remaining
  // error that the connection survives.
  if (reply.library_error != AMQP_STATUS_UNEXPECTED_STATE) {
    return MarkBroken(util::Error(amqp_error_string2(reply.library_error)));
  }
  // Some other frame came first; it is queued, so this does not wait.
  amqp_frame_t frame;
  if (auto s = CheckStatus(amqp_simple_wait_frame_noblock(state_, &frame, &immediately)); !s.ok()) {
    return s.error();
  }
  if (frame.frame_type != AMQP_FRAME_METHOD) return incoming;
  switch (frame.payload.method.id) {
    case AMQP_CHANNEL_CLOSE_METHOD: {
      auto* close = static_cast<amqp_channel_close_t*>(frame.payload.method.decoded);
      // Reported as an event so that the caller can deal with this channel while the others carry
      // on. Refused publications and acks surface here.
      incoming.kind = Incoming::Kind::kChannelClosed;
      incoming.channel = frame.channel;
      // The reason is copied into the error before anything else is sent, since the decoded method
      // lies in the library's memory.
      incoming.error = BrokerError(close->reply_code, close->reply_text);
      amqp_channel_close_ok_t close_ok{};
      if (auto s = CheckStatus(amqp_send_method(state_, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &close_ok));
          !s.ok()) {
        return s.error();
      }
      return incoming;
    }
    case AMQP_CONNECTION_CLOSE_METHOD: {
      auto* close = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
      util::Error error = BrokerError(close->reply_code, close->reply_text);
      amqp_connection_close_ok_t close_ok{};
      amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &close_ok);
      return MarkBroken(error);
    }
    default:
      return incoming;  // answers nobody waits for, such as a late cancel-ok
  }
}

}  // namespace computed::mq::rabbitmq
