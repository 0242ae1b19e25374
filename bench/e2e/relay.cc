// The broker-bound baseline of bench/e2e: subscribes to data/#, answers each
// input with one message of the same size on the same topic (its first key
// spelt "Fields", so that it knows its own outputs) and drops its own
// outputs when they come back, the same broker traffic as the service.
// Usage: computed_e2e_relay <port>

#include <mosquitto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kOwnStart[] = "{\"Fields\"";

void OnMessage(struct mosquitto* mosq, void*, const struct mosquitto_message* message) {
  const char* payload = static_cast<const char*>(message->payload);
  size_t size = static_cast<size_t>(message->payloadlen);
  if (size < sizeof(kOwnStart) - 1 || std::memcmp(payload, kOwnStart, sizeof(kOwnStart) - 1) == 0) return;
  std::string output(payload, size);
  output[2] = 'F';
  mosquitto_publish(mosq, nullptr, message->topic, static_cast<int>(output.size()), output.data(), 0, false);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <port>\n", argv[0]);
    return 2;
  }
  mosquitto_lib_init();
  struct mosquitto* mosq = mosquitto_new(nullptr, true, nullptr);
  mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_message_callback_set(mosq, &OnMessage);
  if (mosquitto_connect(mosq, "127.0.0.1", std::atoi(argv[1]), 60) != MOSQ_ERR_SUCCESS ||
      mosquitto_subscribe(mosq, nullptr, "data/#", 0) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "relay: cannot reach the broker\n");
    return 1;
  }
  std::printf("relay ready\n");
  std::fflush(stdout);
  mosquitto_loop_forever(mosq, -1, 1);
  return 0;
}
