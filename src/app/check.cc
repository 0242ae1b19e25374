/*
 * Checks a configuration file and, when asked, reaches the backends it names. The file is loaded
 * first, then completed from the etcd documents, and the backends are built from the merged
 * result. Each backend becomes a Reach that runs on a detached thread, and ReachAll gathers the
 * answers into shared state until the deadline. Problems and answers end up as report lines, which
 * are masked for secrets as the last step.
 */
#include "app/check.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <unistd.h>

#include "api/backends.h"
#include "api/client.h"
#include "api/registry.h"
#include "app/backend_address.h"
#include "app/injector.h"
#include "config/check.h"
#include "config/print.h"
#include "expr/script/host/hosts.h"
#include "mq/new_mq.h"
#include "store/etcd/client.h"
#include "store/etcd/config_source.h"
#include "store/sql/soci.h"  // the SQL handle's sessions, complete
#include "store/sql/db.h"
#include "util/format.h"

namespace computed::app {
namespace {

using Clock = std::chrono::steady_clock;

// One backend to reach: its answer is a detail to show after "ok", or the
// error.
struct Reach {
  std::string name;
  std::string address;
  // Runs on a detached thread that may outlive the check, so it must own what it uses and capture
  // nothing by reference.
  std::function<util::Result<std::string>(const util::Context&)> run;
};

// The answers of reaches that run at the same time, each on a thread of its
// own that may outlive the wait: a backend that never answers is reported
// as such and left behind (the process ends right after the check).
struct Answers {
  std::mutex mutex;
  std::condition_variable changed;
  // One slot per reach, in the same order. A slot stays empty until its reach has answered, which
  // is how a missing answer is told from an error.
  std::vector<std::optional<util::Result<std::string>>> results;
  size_t finished = 0;
};

std::vector<std::optional<util::Result<std::string>>> ReachAll(const std::vector<Reach>& reaches,
                                                               std::chrono::milliseconds deadline) {
  // Shared with the threads, so a late one still has a valid place to write after this function
  // has returned.
  auto answers = std::make_shared<Answers>();
  answers->results.resize(reaches.size());
  std::vector<std::function<void()>> cancels;
  for (size_t i = 0; i < reaches.size(); ++i) {
    auto [ctx, cancel] = util::Context::Background().WithTimeout(deadline);
    cancels.push_back(std::move(cancel));
    // The function and the context are copied into the thread because the caller's vector may be
    // gone before it ends.
    std::thread([answers, i, run = reaches[i].run, ctx = ctx] {
      // Runs without the lock, so that the reaches proceed in parallel and a stuck one does not
      // block the others' results.
      auto result = run(ctx);
      std::lock_guard lock(answers->mutex);
      answers->results[i] = std::move(result);
      ++answers->finished;
      answers->changed.notify_all();
    }).detach();
  }
  std::unique_lock lock(answers->mutex);
  // A little past the deadline, for the clean-ups of those that met it.
  answers->changed.wait_until(lock, Clock::now() + deadline + std::chrono::seconds(1),
                              [&] { return answers->finished == reaches.size(); });
  for (auto& cancel : cancels) cancel();
  // Copied while the lock is still held, and not moved: a late thread may yet write to its slot.
  return answers->results;
}

// Rounds down but never below 1: 3000 ms gives 3, 1500 ms gives 1 and 200 ms gives 1. A 0 would
// read as an unset time-out in the settings this feeds.
int64_t WholeSeconds(std::chrono::milliseconds deadline) {
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(deadline).count());
}

// The etcd settings with a dial time-out no longer than the deadline.
config::EtcdConfig ShortDial(config::EtcdConfig etcd, std::chrono::milliseconds deadline) {
  const int64_t limit = WholeSeconds(deadline);
  // With a limit of 3, a configured 10 becomes 3, a 2 stays 2, and 0 or less becomes 3.
  etcd.DialTimeout = etcd.DialTimeout > 0 ? std::min(etcd.DialTimeout, limit) : limit;
  return etcd;
}

// An empty detail makes the report line end in a bare "ok".
util::Result<std::string> Ok() { return std::string(); }

// The registered instances of each platform service, and a token when the
// configuration holds an access key.
util::Result<std::string> ReachPlatform(const util::Context& ctx, const config::EtcdConfig& etcd_config,
                                        const config::ApiConfig& api_config) {
  auto etcd = store::etcd::New(etcd_config, ctx);
  if (!etcd.ok()) return etcd.error();
  // Runs the clean-up on every return path. CloseClient below is declared later and so destroyed
  // first, which closes the API client before the etcd client it was built on.
  struct Close {
    std::function<void()> cleanup;
    ~Close() { cleanup(); }
  } close_etcd{etcd->second};
  config::SettingsStore store;
  auto client = api::NewClient(etcd->first, api::FromApiConfig(api_config), store);
  if (!client.ok()) return client.error();
  struct CloseClient {
    std::function<void()> cleanup;
    ~CloseClient() { cleanup(); }
  } close_client{client->second};

  api::Registry registry(etcd->first);
  std::string registered;
  std::string missing;
// Expands the backend list into its registry names alone; the other two arguments of each entry
// are dropped.
#define COMPUTED_CHECK_REGISTRY_NAME(type, registry_name, services) registry_name,
  for (const char* name : {COMPUTED_API_BACKENDS(COMPUTED_CHECK_REGISTRY_NAME)}) {
    auto instances = registry.Lookup(ctx, name);
    if (!instances.ok()) {
      registry.Close();
      return instances.error();
    }
    // A service without instances is a finding for the detail text, not an error. Two services
    // with 2 and 1 instances and one with none give "registered: a 2, b 1; not registered: c".
    std::string& list = (*instances)->empty() ? missing : registered;
    list += util::Format("%s%s", list.empty() ? "" : ", ", name);
    if (!(*instances)->empty()) list += util::Format(" %d", static_cast<int64_t>((*instances)->size()));
  }
#undef COMPUTED_CHECK_REGISTRY_NAME
  registry.Close();
  std::string detail = "registered: " + (registered.empty() ? std::string("none") : registered);
  if (!missing.empty()) detail += "; not registered: " + missing;
  if (!api_config.AK.empty()) {
    auto token = client->first->Auth().Token(ctx);
    // The registry findings are kept in front of the token error, so that a failed token does not
    // hide which services were found.
    if (!token.ok()) return util::Wrapf(token.error(), "%s; token: %s", detail, token.error());
    detail += "; token: ok";
  }
  return detail;
}

// Builds the reaches without running them. The lambdas capture copies of their settings, as their
// threads may outlive `config`.
std::vector<Reach> Backends(const config::Config& config, std::chrono::milliseconds deadline) {
  const config::AppConfig& app = config.App;
  const config::EtcdConfig etcd = ShortDial(app.Etcd, deadline);
  config::MQConfig mq = app.MQ;
  const auto limit = static_cast<uint64_t>(WholeSeconds(deadline));
  // The same rule as in ShortDial, on an unsigned field: 0 means unset and takes the limit, and a
  // larger value is cut to it.
  mq.MQTT.ConnectTimeout = mq.MQTT.ConnectTimeout > 0 ? std::min(mq.MQTT.ConnectTimeout, limit) : limit;
  return {
      {"etcd", EtcdAddress(etcd),
       [etcd](const util::Context& ctx) -> util::Result<std::string> {
         auto built = store::etcd::New(etcd, ctx);
         if (!built.ok()) return built.error();
         built->second();
         return Ok();
       }},
      {"redis", RedisAddress(app.Redis),
       [redis = app.Redis](const util::Context&) -> util::Result<std::string> {
         // Takes no context, so the deadline cannot cancel it. When it hangs, ReachAll stops
         // waiting and leaves the thread behind.
         auto built = InitRedisDB(redis);
         if (!built.ok()) return built.error();
         // Building the handle is the whole test, so it is released at once.
         built->second();
         return Ok();
       }},
      {"sql", SqlAddress(app.Gorm),
       [gorm = app.Gorm](const util::Context& ctx) -> util::Result<std::string> {
         auto built = InitGormDB(gorm, ctx);
         if (!built.ok()) return built.error();
         built->second();
         return Ok();
       }},
      {"broker", BrokerAddress(mq),
       [mq](const util::Context&) -> util::Result<std::string> {
         auto built = mq::NewMQ(mq);
         if (!built.ok()) return built.error();
         built->second();
         return Ok();
       }},
      {"platform", "registry " + EtcdAddress(etcd),
       [etcd, api = app.API](const util::Context& ctx) { return ReachPlatform(ctx, etcd, api); }},
  };
}

// `line` with every secret of the configuration masked, whatever wrote it.
std::string WithoutSecrets(std::string line, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    // An empty text is found at every position, so the loop below would insert masks without end.
    if (secret.empty()) continue;
    for (size_t at = line.find(secret); at != std::string::npos; at = line.find(secret, at)) {
      line.replace(at, secret.size(), config::kSecretMask);
      // Continues behind the inserted mask. Searching it again could loop forever if a secret
      // occurs within the mask itself.
      at += std::char_traits<char>::length(config::kSecretMask);
    }
  }
  return line;
}

}  // namespace

CheckReport CheckConfiguration(const std::string& path, const CheckOptions& options) {
  CheckReport report;
  config::SettingsStore store;
  config::CheckedFile checked = config::CheckFile(path, store);
  std::vector<std::string> lines;
  bool reached_all = true;

  if (checked.loaded && options.connect) {
    // The etcd documents complete the file as at start-up; a failure leaves
    // the file's record.
    config::Config merged = checked.config;
    // Both the prefix and the etcd endpoints must be set, otherwise the file alone is the
    // configuration.
    const std::string prefix = merged.App.EtcdConfig;
    const config::EtcdConfig etcd = ShortDial(merged.App.Etcd, options.deadline);
    if (!etcd.Endpoints.empty() && !prefix.empty()) {
      store::etcd::InstallConfigSource();
      if (auto status = config::Scan(path, prefix, merged, etcd, store); !status) {
        // The backends are still reached afterwards, with the file's own settings, but the report
        // can no longer be ok.
        lines.push_back(util::Format("etcd documents %s at %s: %s", prefix, EtcdAddress(etcd), status.error()));
        reached_all = false;
      } else {
        checked.config = merged;
        // Replaces the problems found in the file alone: a setting missing there may come from an
        // etcd document, and a document may bring problems of its own.
        checked.problems = config::SettingProblems(merged);
        for (auto& problem : config::UnknownKeyProblems(store, merged)) checked.problems.push_back(std::move(problem));
      }
    }
  }
  // Needs no connection, so it is checked without `connect` too, and after the merge because the
  // documents may change the number of hosts.
  if (checked.loaded && checked.config.App.Script.Hosts > 0) {
    // What start-up would start; a package or a copy that left it out.
    const std::string program = expr::script::host::HostProgramBesideThisOne();
    if (::access(program.c_str(), X_OK) != 0) {
      checked.problems.push_back({"App.Script.Hosts", "the script host " + program + " is missing or cannot run"});
    }
  }
  for (const auto& problem : checked.problems) lines.push_back(config::ProblemLine(problem));

  if (checked.loaded && options.connect) {
    auto reaches = Backends(checked.config, options.deadline);
    auto answers = ReachAll(reaches, options.deadline);
    for (size_t i = 0; i < reaches.size(); ++i) {
      std::string head = reaches[i].name + " " + reaches[i].address + ": ";
      // Three outcomes: an empty slot is a backend that did not answer in time, then an error,
      // then success with an optional detail.
      if (!answers[i]) {
        lines.push_back(head + util::Format("no answer within %d ms", static_cast<int64_t>(options.deadline.count())));
        reached_all = false;
      } else if (!answers[i]->ok()) {
        lines.push_back(head + answers[i]->error().Text());
        reached_all = false;
      } else {
        lines.push_back(head + "ok" + (answers[i]->value().empty() ? "" : ", " + answers[i]->value()));
      }
    }
  }

  // Put in front because etcd and backend lines may already be there. It speaks of the settings
  // alone: with an unreachable backend the report starts with it and still has ok = false.
  if (checked.problems.empty()) lines.insert(lines.begin(), "configuration ok");
  report.ok = checked.problems.empty() && reached_all;
  const auto secrets = checked.loaded ? config::SecretValues(checked.config) : std::vector<std::string>{};
  // Masking comes last and covers every line, since error texts from backends may quote a setting.
  // A file that did not load offers no values to mask.
  for (auto& line : lines) report.lines.push_back(WithoutSecrets(std::move(line), secrets));
  return report;
}

}  // namespace computed::app
