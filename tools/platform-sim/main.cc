// platform-sim: the platform's services (token, resource and data-service
// methods over gRPC, two HTTP query routes) over fixture files, registered
// in etcd like the real ones, with failure injection for tests.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include <CLI/CLI.hpp>

#include "platform-sim/call_log.h"
#include "platform-sim/data_set.h"
#include "platform-sim/dispatcher.h"
#include "platform-sim/faults.h"
#include "platform-sim/grpc_server.h"
#include "platform-sim/http_server.h"
#include "platform-sim/registry.h"
#include "platform-sim/tokens.h"
#include "store/etcd/client.h"

namespace {

using namespace computed;
using namespace computed::platform_sim;

constexpr int kCallLogCapacity = 100000;

// An empty string here means "not given": no `etcd` skips the registration, no `ak` or `sk` falls
// back to the environment, and no `instance_id` gives an id made from the process id. The other
// initial values are real defaults, most of them shown in the help text.
struct Options {
  std::string fixtures;
  std::string etcd;
  std::string listen = "127.0.0.1:0";
  std::string http_listen = "127.0.0.1:0";
  std::vector<std::string> register_names = {"spm",    "core",        "flow",   "warning", "driver",
                                             "data-service", "flow-engine", "report", "live"};
  std::string instance_id;
  std::vector<std::string> metadata;  // k=v
  std::string registry_prefix = "/microservices";
  std::string ak;
  std::string sk;
  int64_t token_ttl = 3600;
  int64_t lease_ttl = Registration::kLeaseTtl.count();
  std::string version = "sim";
};

// Prints the message and returns exit code 1, so that a caller can write `return Fail(...)`. The
// shutdown path calls it for the message alone and drops the code.
int Fail(const std::string& message) {
  std::cerr << "platform-sim: " << message << std::endl;
  return 1;
}

// The command line wins over the environment. An unset variable becomes an empty string, because a
// std::string must not be built from a null pointer.
std::string EnvOr(const std::string& value, const char* name) {
  if (!value.empty()) return value;
  const char* env = std::getenv(name);
  return env != nullptr ? env : "";
}

// Keeps the host of a listen address and drops its port, which may be 0 and so say nothing about
// where the server listens. Run adds the port the server really got.
std::string Host(const std::string& address) {
  std::string host;
  int port = 0;
  return SplitHostPort(address, host, port) ? host : "127.0.0.1";
}

// Starts everything in order of dependency, waits for a signal and takes it down again. The
// servers are declared after the dispatcher they are given, so every return destroys them before
// it.
int Run(const Options& options) {
  std::optional<KeyPair> keys;
  std::string ak = EnvOr(options.ak, "PLATFORM_SIM_AK");
  std::string sk = EnvOr(options.sk, "PLATFORM_SIM_SK");
  // Both halves are needed: an access key without its secret key leaves `keys` empty, just as if
  // neither was given.
  if (!ak.empty() && !sk.empty()) keys = KeyPair{ak, sk};
  else std::cerr << "platform-sim: no key pair (--ak/--sk): token requests are refused" << std::endl;

  std::map<std::string, std::string> metadata;
  for (const auto& entry : options.metadata) {
    size_t eq = entry.find('=');
    // Splits at the first '=', so "a=b=c" gives key "a" with value "b=c" and "a=" gives an empty
    // value. "=b" is refused for its empty key. When a key is repeated, the last value stays.
    if (eq == std::string::npos || eq == 0) return Fail("--metadata wants key=value, got " + entry);
    metadata[entry.substr(0, eq)] = entry.substr(eq + 1);
  }

  // Signals are taken by sigwait below; threads made from here on inherit
  // the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // This has to come before the servers start. A thread with the signals unblocked could take
  // SIGTERM by its default action, which ends the process without deregistering. A signal sent
  // during startup stays pending, and sigwait then returns at once.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto data = DataSet::Load(options.fixtures);
  if (!data.ok()) return Fail(data.error().Text());
  TokenIssuer tokens(keys, options.token_ttl);
  FaultTable faults;
  CallLog calls(kCallLogCapacity);
  Dispatcher dispatcher(**data, tokens, faults, calls);

  auto grpc_server = GrpcServer::Start(options.listen, dispatcher);
  if (!grpc_server.ok()) return Fail(grpc_server.error().Text());
  auto http_server = HttpServer::Start(options.http_listen, dispatcher);
  if (!http_server.ok()) return Fail(http_server.error().Text());
  std::string grpc_address = Host(options.listen) + ":" + std::to_string((*grpc_server)->port());
  std::string http_address = Host(options.http_listen) + ":" + std::to_string((*http_server)->port());

  std::shared_ptr<store::etcd::Client> etcd;
  // Does nothing until a client is opened, so the shutdown below can call it without asking
  // whether etcd is in use.
  std::function<void()> close_etcd = [] {};
  std::unique_ptr<Registration> registration;
  if (!options.etcd.empty()) {
    config::EtcdConfig etcd_config;
    etcd_config.Endpoints = {options.etcd};
    etcd_config.DialTimeout = 5;
    auto opened = store::etcd::New(etcd_config);
    if (!opened.ok()) return Fail("etcd: " + opened.error().Text());
    std::tie(etcd, close_etcd) = *opened;
    Instance instance{
        .id = options.instance_id.empty() ? "platform-sim-" + std::to_string(getpid()) : options.instance_id,
        .version = options.version,
        .metadata = metadata,
        .endpoints = {"grpc://" + grpc_address, "http://" + http_address},
    };
    // Registration follows the start of both servers, so an entry found in the registry points at
    // ports that are already open.
    registration = std::make_unique<Registration>(etcd, options.registry_prefix, std::move(instance),
                                                  options.register_names, std::chrono::seconds(options.lease_ttl));
    if (auto status = registration->Register(); !status.ok()) {
      // This return skips the shutdown at the end of the function, so the client is closed here.
      close_etcd();
      return Fail(status.error().Text());
    }
  }

  // Printed once the servers listen and any registration is done, so a parent process can wait for
  // this line and read the picked ports from it. std::endl flushes it, which matters when the
  // output is a pipe.
  std::cout << "platform-sim ready grpc=" << grpc_address << " http=" << http_address << std::endl;

  int signal = 0;
  sigwait(&stop_signals, &signal);
  // A key that cannot be removed (etcd gone first) is reported, not fatal:
  // a stop asked for is a clean stop.
  if (registration) {
    // Removing the keys needs the etcd client, so it comes before close_etcd. It also comes before
    // the servers stop, so that the registry no longer names them when they go away.
    if (auto removed = registration->Deregister(); !removed.ok()) Fail(removed.error().Text());
  }
  close_etcd();
  (*http_server)->Stop();
  (*grpc_server)->Shutdown(1000);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The platform's services over fixture files, for tests and the demo.", "platform-sim"};
  Options options;
  app.add_option("--fixtures", options.fixtures, "Folder of fixture files")->required();
  app.add_option("--etcd", options.etcd, "etcd endpoint host:port to register in; none: no registration");
  app.add_option("--listen", options.listen, "gRPC address (port 0: a free port)")->capture_default_str();
  app.add_option("--http-listen", options.http_listen, "HTTP address (port 0: a free port)")->capture_default_str();
  // A list given here replaces the default names and does not add to them: "--register spm,core"
  // registers just those two.
  app.add_option("--register", options.register_names, "Registry names to register (comma-separated)")
      ->delimiter(',')
      ->capture_default_str();
  app.add_option("--instance-id", options.instance_id, "Instance id in the registry (default platform-sim-<pid>)");
  app.add_option("--metadata", options.metadata, "Instance metadata key=value (repeatable)");
  app.add_option("--registry-prefix", options.registry_prefix, "Registry key prefix")->capture_default_str();
  app.add_option("--ak", options.ak, "Access key of the token services (or PLATFORM_SIM_AK)");
  app.add_option("--sk", options.sk, "Secret key of the token services (or PLATFORM_SIM_SK)");
  app.add_option("--token-ttl", options.token_ttl, "Token lifetime in seconds")->capture_default_str();
  app.add_option("--version", options.version, "Version announced in the registry")->capture_default_str();
  // Zero and negative values are refused while parsing, so Run gets a lease time of at least one
  // second.
  app.add_option("--lease-ttl", options.lease_ttl, "Time to live in seconds of the registry keys' lease")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  // The macro returns from main on a parse error and also after --help, so Run starts only with
  // options that passed the checks above.
  CLI11_PARSE(app, argc, argv);
  return Run(options);
}
