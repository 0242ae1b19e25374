/*
 * Publishes numbered pump inputs over MQTT and checks the outputs that come back for them. A
 * sender thread records each input and publishes it; the subscription hands every message to
 * Receive, which finds the input by the number hidden in the time, recomputes the expected values
 * and notes the arrival. Each input should bring two outputs, a first pass with four fields and a
 * second with load_share alone. The record of inputs, the counters and the flags are shared under
 * one mutex, and one condition variable wakes the sender and the waiting methods.
 */
#include "faults/data_load.h"

#include <cmath>
#include <utility>

#include "json/reader.h"
#include "mq/mqtt/mqtt_transport.h"
#include "util/context.h"

namespace computed::faults {
namespace {

// Mistakes beyond this number are still counted, but their texts are dropped, so a long bad run
// does not fill memory.
constexpr size_t kMistakesKept = 10;

// Reconnects the subscription after every (re)connection of the watcher's
// own client: the broker forgets it with the clean session.
class Resubscribe : public mq::Callback {
 public:
  explicit Resubscribe(std::function<util::Status(mq::MQ&)> subscribe) : subscribe_(std::move(subscribe)) {}
  util::Status Connect(mq::MQ& mq) override { return subscribe_(mq); }
  // Nothing to undo here: the subscription is made again on the next connection.
  util::Status Lost(mq::MQ&) override { return util::Ok(); }

 private:
  std::function<util::Status(mq::MQ&)> subscribe_;
};

// Allows for the rounding of doubles, such as in a division by 100.
bool Near(double a, double b) { return std::fabs(a - b) < 1e-9; }

}  // namespace

// Depends on the number alone, so sender and checker get the same input without storing it. Number
// 137 gives temperature 37 and pressure 260, since 137 % 37 is 26.
PumpInput PumpInput::For(int64_t seq) {
  // Whole numbers that vary from input to input, the pressure in tens: every
  // result then has fewer decimals than the service keeps (the decimals of
  // the triggering tag, 1 or 2), so rounding cannot make a wrong value right.
  return {static_cast<double>(seq % 100), static_cast<double>(seq % 37 * 10)};
}

const std::vector<std::string>& DataLoad::Devices() {
  static const std::vector<std::string> devices = {"pump-1", "pump-2"};
  return devices;
}

std::unique_ptr<DataLoad> DataLoad::Connect(int broker_port, std::string* error) {
  mq::mqtt::MqttOptions options;
  options.host = "127.0.0.1";
  options.port = broker_port;
  options.keep_alive = 5;
  options.connect_timeout = 10;
  options.reconnect_delay = std::chrono::milliseconds(100);
  options.reconnect_delay_max = std::chrono::milliseconds(500);
  auto transport = mq::mqtt::MqttTransport::Connect(options);
  if (!transport.ok()) {
    *error = transport.error().Text();
    return nullptr;
  }
  std::unique_ptr<DataLoad> load(new DataLoad());
  load->mq_ = *transport;
  load->close_ = [t = *transport] { t->Close(); };
  // The handler keeps this raw pointer, and the callback keeps the handler for later
  // reconnections, so the object must outlive the connection; the destructor closes it before the
  // members go.
  DataLoad* self = load.get();
  auto subscribe = [self](mq::MQ& mq) {
    // "+" matches one topic level, here the device, so outputs of every device arrive, and the
    // load's own inputs as well.
    return mq.Consume(util::Context::Background(), {"data", kProject, kModel, "+"}, 4,
                      [self](const std::string&, const std::vector<std::string>&, const std::string& payload) {
                        self->Receive(payload);
                      });
  };
  // The first subscription is made directly, so that its failure reaches the caller; `load` is
  // then destroyed, which closes the connection.
  if (auto status = subscribe(*load->mq_); !status.ok()) {
    *error = status.error().Text();
    return nullptr;
  }
  load->mq_->Callback(std::make_shared<Resubscribe>(subscribe));
  return load;
}

DataLoad::~DataLoad() {
  // The sender publishes over the connection, so it is joined before that is closed.
  Stop();
  if (close_) close_();
}

void DataLoad::Start(LoadOptions options) {
  // Assigning to a thread that is still joinable would terminate the program. The recorded inputs
  // stay, so a second run continues the numbering.
  Stop();
  std::lock_guard lock(mu_);
  stopping_ = false;
  // Set before the thread exists, so a WaitUntilSent right after Start cannot mistake the load for
  // finished.
  sending_ = true;
  sender_ = std::thread([this, options] { Send(options); });
}

void DataLoad::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    changed_.notify_all();
  }
  // Joined without the lock, which the sender needs in order to see the flag and finish; holding
  // it here would deadlock.
  if (sender_.joinable()) sender_.join();
}

bool DataLoad::WaitUntilSent(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // With a count of 0 the sender ends only through Stop, so without one this waits out its
  // time-out.
  return changed_.wait_for(lock, timeout, [&] { return !sending_; });
}

// Zero switches an option off: no rate means no pacing, no count means until stopped, no window
// means no limit on unanswered inputs. The count covers accepted messages only, so a refused one
// is tried again.
void DataLoad::Send(LoadOptions options) {
  const auto ctx = util::Context::Background();
  const auto period = options.rate > 0 ? std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(1.0 / options.rate))
                                       : Clock::duration::zero();
  auto next = Clock::now();
  for (int64_t sent = 0; options.count == 0 || sent < options.count;) {
    int64_t seq;
    {
      std::unique_lock lock(mu_);
      if (options.window > 0) {
        changed_.wait(lock, [&] {
          // Only first passes count as answers. With a window of 10, 100 inputs recorded and 90
          // answered, the sender waits for one more.
          return stopping_ || static_cast<int64_t>(inputs_.size()) - answered_ < options.window;
        });
      }
      if (stopping_) break;
      // The number is the index the input will have. It stays right after the lock is released
      // because no other thread adds inputs.
      seq = static_cast<int64_t>(inputs_.size());
    }
    if (period > Clock::duration::zero()) {
      std::this_thread::sleep_until(next);
      // Advances from the schedule, not from the present, so after a delay the sender catches up
      // and the average rate holds.
      next += period;
    }
    const PumpInput in = PumpInput::For(seq);
    const std::string& device = Devices()[seq % Devices().size()];
    // The time carries the input's number to the output. The casts keep std::to_string from
    // writing 37 as 37.000000.
    const std::string payload = "{\"fields\":{\"temperature\":" + std::to_string(static_cast<int64_t>(in.temperature)) +
                                ",\"pressure\":" + std::to_string(static_cast<int64_t>(in.pressure)) +
                                "},\"time\":" + std::to_string(kFirstTime + seq) + "}";
    // Recorded before it leaves: its output may come back before Publish returns.
    {
      std::lock_guard lock(mu_);
      inputs_.push_back({Clock::now()});
    }
    if (mq_->Publish(ctx, {"data", kProject, kModel, device}, payload).ok()) {
      ++sent;
      continue;
    }
    std::lock_guard lock(mu_);
    // Not taken: forget it, unless an output for it came meanwhile.
    if (!inputs_.back().first_at) inputs_.pop_back();
    ++refused_;
  }
  std::lock_guard lock(mu_);
  sending_ = false;
  changed_.notify_all();
}

util::Status DataLoad::Publish(const std::string& device, const std::string& payload) {
  return mq_->Publish(util::Context::Background(), {"data", kProject, kModel, device}, payload);
}

void DataLoad::Receive(const std::string& payload) {
  // Our own inputs come back on the same topics: they carry "temperature".
  if (payload.find("\"temperature\"") != std::string::npos) return;
  // Taken before parsing, so the checking does not count as the service's delay.
  auto now = Clock::now();
  auto value = json::Parse(payload);
  int64_t seq = -1;
  if (value.ok() && value->is_object()) {
    auto time = value->as_object().find("time");
    if (time != value->as_object().end() && time->second.is_number()) {
      seq = static_cast<int64_t>(time->second.as_double()) - kFirstTime;
    }
  }
  bool second_pass = false;
  // Runs outside the lock, as it needs only the number and the payload; sender and waiters are not
  // held up.
  std::string wrong = seq >= 0 ? CheckOutput(seq, *value, &second_pass) : "";
  std::lock_guard lock(mu_);
  last_output_at_ = now;
  changed_.notify_all();
  auto note = [&](int64_t& counter, const std::string& why) {
    ++counter;
    if (mistakes_.size() < kMistakesKept) mistakes_.push_back(why + ": " + payload);
  };
  // Must come before the indexing below. Payloads that do not parse or have no numeric time arrive
  // here with -1.
  if (seq < 0 || seq >= static_cast<int64_t>(inputs_.size())) return note(unknown_, "no such input");
  Input& input = inputs_[seq];
  auto& arrival = second_pass ? input.second_at : input.first_at;
  // A repeated output leaves the first arrival and the answered count as they were.
  if (arrival) return note(unknown_, "output came twice");
  arrival = now;
  // An output with wrong values counts as answered too, so it frees its place in the window.
  if (!second_pass) ++answered_;
  if (!wrong.empty()) note(wrong_, wrong);
}

// Returns an empty text for a correct output, otherwise what is wrong with it. `output` must be an
// object, which Receive ensures by keeping the number at -1 for anything else. For number 137 the
// first pass must hold load 962, temperature_f 98.6, pressure_margin -160 and overheated false;
// the second, load_share 9.62.
std::string DataLoad::CheckOutput(int64_t seq, const json::Value& output, bool* second_pass) {
  const auto& message = output.as_object();
  auto fields_at = message.find("fields");
  if (fields_at == message.end() || !fields_at->second.is_object()) return "no fields";
  const auto& fields = fields_at->second.as_object();
  auto number = [&](const char* name) -> std::optional<double> {
    auto it = fields.find(name);
    if (it == fields.end() || !it->second.is_number()) return std::nullopt;
    return it->second.as_double();
  };
  const PumpInput in = PumpInput::For(seq);
  const double load = in.temperature * in.pressure / 10;
  // This field alone decides the pass, and the flag is set before the checks, so a wrong second
  // pass is still booked as one.
  if (auto load_share = number("load_share")) {
    *second_pass = true;
    if (fields.size() != 1) return "second pass with other fields";
    return Near(*load_share, load / 100) ? "" : "load_share wrong";
  }
  auto temperature_f = number("temperature_f"), margin = number("pressure_margin"), load_out = number("load");
  auto overheated = fields.find("overheated");
  if (!load_out || !temperature_f || !margin || overheated == fields.end() || !overheated->second.is_bool() ||
      fields.size() != 4) {
    return "first pass lacks a field";
  }
  if (!Near(*load_out, load)) return "load wrong";
  if (!Near(*temperature_f, in.temperature * 9 / 5 + 32)) return "temperature_f wrong";
  if (!Near(*margin, 100 - in.pressure)) return "pressure_margin wrong";
  if (overheated->second.as_bool() != (in.temperature > 60)) return "overheated wrong";
  auto device = message.find("tableDataId");
  if (device == message.end() || !device->second.is_string() ||
      device->second.as_string() != Devices()[seq % Devices().size()]) {
    return "wrong device";
  }
  return "";
}

// The caller must hold the mutex; locking it here again would deadlock. Fills in only the three
// counts that depend on `since`.
LoadStats DataLoad::Count(Clock::time_point since) const {
  LoadStats stats;
  for (const Input& input : inputs_) {
    if (input.sent_at < since) continue;
    ++stats.sent;
    if (input.first_at) ++stats.answered;
    if (input.second_at) ++stats.second;
  }
  return stats;
}

LoadStats DataLoad::Stats() const { return StatsSince(Clock::time_point::min()); }

LoadStats DataLoad::StatsSince(Clock::time_point since) const {
  std::lock_guard lock(mu_);
  LoadStats stats = Count(since);
  // From here on the numbers are totals since the object was made, whatever `since` is.
  stats.refused = refused_;
  stats.wrong = wrong_;
  stats.unknown = unknown_;
  stats.mistakes = mistakes_;
  return stats;
}

std::optional<DataLoad::Recovery> DataLoad::WaitForRecovery(Clock::time_point since,
                                                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  std::optional<Recovery> recovery;
  changed_.wait_for(lock, timeout, [&] {
    // Goes back from the newest input and stops at the first one sent before `since`, relying on
    // inputs being stored in sending order. Late outputs of older inputs therefore do not count as
    // recovery.
    for (auto it = inputs_.rbegin(); it != inputs_.rend() && it->sent_at >= since; ++it) {
      // Of several answered inputs the earliest arrival wins. One sent 2 s and answered 3 s after
      // `since` gives 3 s, with its sending time as the moment of resumption.
      if (it->first_at && (!recovery || *it->first_at - since < recovery->took)) {
        recovery = Recovery{*it->first_at - since, it->sent_at};
      }
    }
    return recovery.has_value();
  });
  return recovery;
}

bool DataLoad::WaitForOutputs(Clock::time_point since, std::chrono::milliseconds quiet) const {
  std::unique_lock lock(mu_);
  while (true) {
    LoadStats stats = Count(since);
    // With no input sent since then, all counts are 0 and the wait succeeds at once.
    if (stats.answered == stats.sent && stats.second == stats.sent) return true;
    // Sending counts as activity too, so the quiet period cannot run out while inputs still leave
    // at shorter intervals.
    auto last = std::max(last_output_at_, inputs_.empty() ? Clock::time_point::min() : inputs_.back().sent_at);
    if (Clock::now() - last >= quiet) return false;
    // Polled: counting on every output would cost as much as the load.
    changed_.wait_for(lock, std::chrono::milliseconds(100));
  }
}

}  // namespace computed::faults
