// driver-sim: publishes device data messages, see driver.h and --help.

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <string>

#include "driver-sim/driver.h"

namespace {

// Only stores to an atomic flag, since little else is allowed in a signal handler. The run then
// ends through Run returning, so main still prints its result line.
void Stop(int) { computed::driver_sim::stop = true; }

}  // namespace

int main(int argc, char** argv) {
  computed::driver_sim::Options options;
  // Held as one host:port text and split after parsing, because the value of --rabbitmq may take
  // its place.
  std::string broker = "127.0.0.1:1883";
  std::string rabbitmq;
  std::string tags = "value";
  CLI::App app{"driver-sim: publishes data messages for N devices of a model on data/<project>/<model>/<device>"};
  app.add_option("--broker", broker, "MQTT broker host:port")->capture_default_str();
  app.add_option("--rabbitmq", rabbitmq,
                 "RabbitMQ host:port instead of MQTT (guest/guest, vhost /): inputs go to the exchange with routing "
                 "key data.<project>.<model>.<device>");
  app.add_option("--exchange", options.exchange, "with --rabbitmq: the exchange")->capture_default_str();
  app.add_option("--project", options.project, "project ID")->required();
  app.add_option("--model", options.model, "model ID")->required();
  // The check rejects 0 and negative numbers while parsing.
  app.add_option("--devices", options.devices, "number of devices")->capture_default_str()->check(CLI::PositiveNumber);
  app.add_option("--first-device", options.first_device, "number of the first device")->capture_default_str();
  app.add_option("--device-prefix", options.device_prefix, "device IDs are <prefix><first>..<prefix><first+N-1> (default prefix: <model>-)");
  app.add_option("--tags", tags, "comma-separated tag IDs each message carries")->capture_default_str();
  app.add_option("--rate", options.rate, "messages per second in all; 0: as fast as the broker takes them")
      ->capture_default_str();
  app.add_option("--count", options.count, "messages to send; 0: no limit")->capture_default_str();
  app.add_option("--duration", options.duration, "seconds to send; 0: no limit")->capture_default_str();
  app.add_flag("--watch", options.watch, "subscribe to the model's topics and count the outputs (messages not sent here)");
  app.add_option("--window", options.window, "with --watch: inputs awaiting their output at most; 0: no bound")
      ->capture_default_str();
  app.add_flag("--print", options.print, "with --watch: print each output's fields");
  app.add_option("--drain", options.drain, "with --watch: seconds to wait for outputs after the last input")
      ->capture_default_str();
  app.add_flag("--seq", options.seq, "each input carries field \"seq\", a sequence number over the run");
  app.add_option("--seq-start", options.seq_start, "with --seq: the first sequence number")->capture_default_str();
  // The leading ! makes the flag store false when given, so options.send keeps its default of true
  // without it.
  app.add_flag("!--no-send", options.send, "send nothing: only watch and listen for the duration or until stopped");
  app.add_option("--listen", options.listen, "another topic filter to receive and log (repeatable)");
  app.add_option("--log", options.log,
                 "file: a line per input (in|unsent <ms> <device> <seq>) and per message received "
                 "(msg <ms> <topic> <payload>)");
  // Returns from main on a parse error and on --help, so the code below sees only options that
  // passed their checks.
  CLI11_PARSE(app, argc, argv);
  std::signal(SIGTERM, &Stop);
  std::signal(SIGINT, &Stop);

  // A given --rabbitmq wins over --broker. The default port changes here, before the address is
  // split, so that a port in the address still overrides it.
  if (!rabbitmq.empty()) {
    options.broker = computed::driver_sim::Broker::kRabbitMQ;
    broker = rabbitmq;
    options.port = 5672;
  }
  size_t colon = broker.rfind(':');
  options.host = broker.substr(0, colon);
  if (colon != std::string::npos) options.port = std::stoi(broker.substr(colon + 1));
  if (options.device_prefix.empty()) options.device_prefix = options.model + "-";
  // Empty items are skipped: "a,,b" yields "a" and "b". The last item sets end to the text's size,
  // so start becomes size + 1 and the loop ends.
  for (size_t start = 0; start <= tags.size();) {
    size_t end = tags.find(',', start);
    if (end == std::string::npos) end = tags.size();
    if (end > start) options.tags.push_back(tags.substr(start, end - start));
    start = end + 1;
  }
  // Reached when --tags is empty or holds only commas. Exit code 2 tells this apart from a failed
  // run, which returns 1.
  if (options.tags.empty()) {
    std::fprintf(stderr, "driver-sim: --tags names no tag\n");
    return 2;
  }

  computed::driver_sim::Summary summary;
  if (!computed::driver_sim::Run(options, summary)) return 1;
  // Avoids a division by zero when no time was measured; the printed seconds field still shows the
  // measured value.
  double seconds = summary.seconds > 0 ? summary.seconds : 1;
  // One machine-readable line for scripts.
  std::printf("driver-sim: sent=%lld outputs=%lld seconds=%.3f rate=%.0f output_rate=%.0f p50_ms=%.3f p99_ms=%.3f\n",
              static_cast<long long>(summary.sent), static_cast<long long>(summary.outputs), summary.seconds,
              static_cast<double>(summary.sent) / seconds, static_cast<double>(summary.outputs) / seconds,
              summary.p50_ms, summary.p99_ms);
  return 0;
}
