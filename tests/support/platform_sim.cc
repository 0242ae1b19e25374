/*
 * Runs the simulator binary as a child process and drives it over gRPC. Start turns the options
 * into a command line, launches the process and polls its standard output for the ready line,
 * which gives the two addresses and lets the channel be made. The addresses outlive the process,
 * so a later Start asks for the same ones. A non-null process_ means "running"; Stop and Kill wait
 * for the end and save the output before dropping it. The public control methods all go through
 * Control, which needs the channel.
 */
#include "support/platform_sim.h"

#include <signal.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "json/reader.h"
#include "platform/messages.pb.h"

namespace computed::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kReadyTimeout = 20s;
constexpr auto kStopTimeout = 10s;
constexpr auto kControlTimeout = 10s;

std::string Serialize(const google::protobuf::Message& message) { return message.SerializeAsString(); }

}  // namespace

PlatformSim::PlatformSim(PlatformSimOptions options) : options_(std::move(options)) { Start(); }

PlatformSim::~PlatformSim() {
  // Stop, Kill and a failed Start leave process_ null, so there is nothing left to end. Unlike
  // Stop, the destructor does not check the exit status; if the wait runs out, the Process
  // destructor kills the child.
  if (process_ == nullptr) return;
  process_->Signal(SIGTERM);
  process_->Wait(kStopTimeout);
}

std::string PlatformSim::Output() const {
  // The captured files go away with the Process, so the copy in last_output_ answers once it is
  // gone.
  return process_ != nullptr ? process_->Stdout() + process_->Stderr() : last_output_;
}

void PlatformSim::Start() {
  if (process_ != nullptr) return;
  Process::Options run;
  // Port 0 lets the system choose; the address it chose is read back from the ready line. After a
  // first successful start the addresses are set, and the same ports are asked for again.
  run.args = {PLATFORM_SIM_BINARY, "--fixtures", options_.fixtures, "--token-ttl", std::to_string(options_.token_ttl),
              "--listen", grpc_address_.empty() ? "127.0.0.1:0" : grpc_address_,
              "--http-listen", http_address_.empty() ? "127.0.0.1:0" : http_address_};
  // Without an etcd endpoint the register names, instance id and lease time are not passed on at
  // all.
  if (!options_.etcd_endpoint.empty()) {
    run.args.insert(run.args.end(), {"--etcd", options_.etcd_endpoint});
    if (!options_.register_names.empty()) {
      std::string names;
      // The separator is left out before the first name: {"a", "b"} becomes "a,b".
      for (const auto& name : options_.register_names) names += (names.empty() ? "" : ",") + name;
      run.args.insert(run.args.end(), {"--register", names});
    }
    if (!options_.instance_id.empty()) run.args.insert(run.args.end(), {"--instance-id", options_.instance_id});
    if (options_.lease_ttl > 0) run.args.insert(run.args.end(), {"--lease-ttl", std::to_string(options_.lease_ttl)});
  }
  for (const auto& [key, value] : options_.metadata) run.args.insert(run.args.end(), {"--metadata", key + "=" + value});
  // The key pair travels in the environment, not on the command line.
  if (options_.ak.empty() || options_.sk.empty()) {
    // One missing half drops both, and variables inherited from the test runner are removed too,
    // so that the simulator cannot pick up a key pair from there.
    run.unset_env = {"PLATFORM_SIM_AK", "PLATFORM_SIM_SK"};
  } else {
    run.env = {{"PLATFORM_SIM_AK", options_.ak}, {"PLATFORM_SIM_SK", options_.sk}};
  }
  process_ = std::make_unique<Process>(std::move(run));

  static const std::regex kReady(R"(platform-sim ready grpc=(\S+) http=(\S+))");
  auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  std::string out;  // outlives the loop: `match` points into it
  std::smatch match;
  while (true) {
    out = process_->Stdout();
    if (std::regex_search(out, match, kReady)) break;
    // Wait(0ms) looks once without blocking, so a simulator that has ended fails the test at once
    // instead of after the whole timeout. The printed -1 stands for one still running at the
    // deadline.
    if (auto status = process_->Wait(0ms); status || std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "platform-sim did not get ready (exit " << status.value_or(-1) << "):\n" << Output();
      // Save before the reset: destroying the Process deletes the files that Output reads.
      last_output_ = Output();
      process_.reset();
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  grpc_address_ = match[1];
  http_address_ = match[2];
  channel_ = grpc::CreateChannel(grpc_address_, grpc::InsecureChannelCredentials());
}

void PlatformSim::StartOnNewPorts() {
  if (process_ != nullptr) {
    ADD_FAILURE() << "platform-sim is still running";
    return;
  }
  // Empty addresses make Start ask for port 0 again.
  grpc_address_.clear();
  http_address_.clear();
  Start();
}

void PlatformSim::Stop() {
  if (process_ == nullptr) return;
  process_->Signal(SIGTERM);
  // A wait that runs out gives no status, which fails the comparison below just as a non-zero exit
  // does. The output is read before the reset deletes it.
  exit_status_ = process_->Wait(kStopTimeout);
  EXPECT_EQ(exit_status_, std::optional<int>(0)) << "platform-sim did not stop cleanly:\n" << Output();
  last_output_ = Output();
  process_.reset();
  channel_.reset();
}

void PlatformSim::Kill() {
  if (process_ == nullptr) return;
  process_->Signal(SIGKILL);
  // Killed by SIGKILL, the process reports 128 + 9 = 137; nothing is expected of it here.
  exit_status_ = process_->Wait(kStopTimeout);
  last_output_ = Output();
  process_.reset();
  channel_.reset();
}

std::optional<std::string> PlatformSim::Control(const std::string& method, const std::optional<std::string>& data) {
  if (channel_ == nullptr) {
    ADD_FAILURE() << "platform-sim is not running";
    return std::nullopt;
  }
  std::string request;
  if (data) {
    platform::CreateRequest create;
    create.set_data(*data);
    request = Serialize(create);
  } else {
    request = Serialize(platform::EmptyRequest());
  }
  // The generic stub sends ready-made bytes, so the call needs just the method's path, no
  // generated stub for the service.
  grpc::Slice slice(request);
  grpc::ByteBuffer request_buffer(&slice, 1);
  grpc::ByteBuffer response_buffer;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kControlTimeout);
  grpc::GenericStub stub(channel_);
  // The callback fulfils the promise from a gRPC thread. Blocking on the future keeps the context
  // and both buffers, which live on this stack, alive until the call is over; the deadline bounds
  // that wait.
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, "/sim.ControlService/" + method, grpc::StubOptions(), &request_buffer, &response_buffer,
                 [&done](grpc::Status status) { done.set_value(std::move(status)); });
  grpc::Status status = done.get_future().get();
  if (!status.ok()) {
    ADD_FAILURE() << method << ": " << status.error_message();
    return std::nullopt;
  }
  std::vector<grpc::Slice> slices;
  std::string bytes;
  (void)response_buffer.Dump(&slices);
  // The answer may come in several slices; parsing needs them as one string.
  for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  platform::Response response;
  // The gRPC status above covers the transport; here the answer carries its own verdict, and a
  // refused request also counts as a failure.
  if (!response.ParseFromString(bytes) || !response.status()) {
    ADD_FAILURE() << method << " refused: " << response.info() << " " << response.detail();
    return std::nullopt;
  }
  return response.result();
}

void PlatformSim::SetFault(const std::string& json) { Control("SetFault", json); }
void PlatformSim::ClearFaults() { Control("ClearFaults", std::nullopt); }
void PlatformSim::ResetCalls() { Control("ResetCalls", std::nullopt); }
void PlatformSim::Configure(const std::string& json) { Control("Configure", json); }

json::Value PlatformSim::Calls() {
  auto result = Control("Calls", std::nullopt);
  // Control has already recorded the failure; an empty array lets the caller go on without a
  // special case.
  if (!result) return json::Array{};
  auto calls = json::Parse(*result);
  if (!calls.ok()) {
    ADD_FAILURE() << "Calls: " << calls.error().Text();
    return json::Array{};
  }
  return *calls;
}

}  // namespace computed::testing
