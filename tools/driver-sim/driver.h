#pragma once

// A simulated driver: publishes data messages for N devices of one model on
// data/<project>/<model>/<device> (MQTT) or with routing key
// data.<project>.<model>.<device> on an exchange (RabbitMQ), at a rate or as
// fast as the broker takes them, and optionally watches the outputs that
// come back on the same topics (messages it did not send), with the latency
// from each device's input to its next output.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace computed::driver_sim {

enum class Broker { kMqtt, kRabbitMQ };

struct Options {
  Broker broker = Broker::kMqtt;
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string exchange = "iot";        // RabbitMQ: the exchange inputs go to and outputs come from
  std::string project;
  std::string model;
  std::string device_prefix;           // device IDs are <prefix><first_device..first_device+devices-1>
  int first_device = 1;
  int devices = 1;
  std::vector<std::string> tags;       // the tag IDs each message carries
  double rate = 0;                     // messages per second in all; 0: as fast as possible
  int64_t count = 0;                   // messages to send; 0: no limit
  double duration = 0;                 // seconds; 0: no limit
  int64_t window = 0;                  // with watch: inputs without output at most; 0: no bound
  bool watch = false;                  // subscribe and count the outputs
  bool print = false;                  // with watch: one line per output
  double drain = 2;                    // seconds to wait for outputs after the last input
  bool seq = false;                    // each input carries field "seq", numbered from seq_start
  int64_t seq_start = 1;
  bool send = true;                    // false: only watch (and listen) for the duration or until stopped
  std::vector<std::string> listen;     // more MQTT topic filters to log (RabbitMQ: as binding patterns)
  std::string log;                     // file: one line per input sent and per message received
};

// What a run did.
struct Summary {
  int64_t sent = 0;
  int64_t outputs = 0;
  double seconds = 0;       // from the first input to the last output (or input)
  double p50_ms = 0, p99_ms = 0;
};

// Set (by a signal handler, say) to end a run early; the log is complete.
extern std::atomic<bool> stop;

// Runs until the count or duration is reached; a progress line per second
// goes to standard error. Fails (with a line on standard error) when the
// broker cannot be reached at the start; later it reconnects by itself.
//
// The log's lines, with wall-clock milliseconds:
//   in <ms> <device> <seq>        an input handed to the broker (seq 0 without seq)
//   unsent <ms> <device> <seq>    an input the broker connection did not take
//   msg <ms> <topic> <payload>    a message received other than an input (topic with '/')
bool Run(const Options& options, Summary& summary);

}  // namespace computed::driver_sim
