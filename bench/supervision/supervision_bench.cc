// Supervision at scale, on the wall clock and the real timer service:
//  1. resident bytes per supervision after starting 1 000 000 of them;
//  2. ns per refresh (median, p99), all of them refreshed from four threads,
//     next to a lookup of the same keys in one std::unordered_map under one
//     shared mutex, the baseline;
//  3. how late 10 000 firings come after their due time, with a publisher
//     stub that only notes the time;
//  4. the two rule lookups of a 10-tag message against a list of 1 000 rules
//     by the index, next to the walk over the list that decodes the matched
//     setting through JSON each time (the baseline).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "supervise/rule_index.h"
#include "supervise/supervisor.h"

namespace {

using namespace computed::supervise;
using Clock = std::chrono::steady_clock;

constexpr size_t kSupervisions = 1'000'000;
constexpr size_t kFiring = 10'000;
constexpr int kThreads = 4;

long ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

// Object-id-like ids, as the platform's are.
std::string Hex24(size_t n) {
  char text[25];
  std::snprintf(text, sizeof text, "64f1c2a9e4b0a1d2%08zx", n);
  return text;
}

// Notes how late each firing came and ends the supervision.
class LatenessWork final : public FiringWork {
 public:
  explicit LatenessWork(computed::store::cron::Clock& clock) : clock_(clock) {}
  FireOutcome Fire(Supervision& supervision) override {
    auto at = position_.find(supervision.key);
    if (at == position_.end()) return {};
    const auto late = clock_.Now() - due_[at->second];
    std::lock_guard lock(mutex_);
    lateness_ms_.push_back(std::chrono::duration<double, std::milli>(late).count());
    FireOutcome end;
    end.end = true;
    return end;
  }
  std::unordered_map<std::string, size_t> position_;  // of the firing keys; filled before any start
  std::vector<TimePoint> due_;                          // each set before its supervision starts
  std::vector<double> lateness_ms_;
  std::mutex mutex_;

 private:
  computed::store::cron::Clock& clock_;
};

double Percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

// ns per call of `call(i)` for every i of each thread's share, timed one by
// one; all threads' samples.
template <class Call>
std::vector<double> TimedFromThreads(size_t count, Call call, int thread_count = kThreads) {
  std::vector<std::vector<double>> samples(thread_count);
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      samples[t].reserve(count / kThreads + 1);
      for (size_t i = t; i < count; i += thread_count) {
        const auto begin = Clock::now();
        call(i);
        samples[t].push_back(std::chrono::duration<double, std::nano>(Clock::now() - begin).count());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<double> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  return all;
}

void Supervisions() {
  auto clock = std::make_shared<computed::store::cron::SystemClock>();
  auto pool = std::make_shared<computed::util::WorkerPool>(4);
  auto timers = std::make_shared<TimerService>(clock, pool);
  LatenessWork work(*clock);
  Supervisor supervisor(timers, work);

  auto model = std::make_shared<computed::entity::TableFunctionSchemaStruct>();
  model->ID = Hex24(1);
  auto device = std::make_shared<computed::entity::TableFunctionDataSchemaStruct>();
  device->ID = Hex24(2);
  auto tag = std::make_shared<computed::entity::Tag>();
  tag->ID = "temperature";
  const SupervisionInput input{model, device, tag};
  const std::string project = Hex24(0);
  std::vector<std::string> keys;
  keys.reserve(kSupervisions);
  for (size_t i = 0; i < kSupervisions; ++i) {
    keys.push_back(project + ":" + model->ID + ":" + Hex24(1'000'000 + i / 10) + ":tag" + std::to_string(i % 10));
  }
  const long before = ResidentBytes();
  for (const auto& key : keys) supervisor.Start(Kind::kNoData, key, project, 3600, input);
  const long after = ResidentBytes();
  std::printf("supervisions started: %zu, resident bytes per supervision: %.0f (target < 1024)\n",
              supervisor.Size(Kind::kNoData), static_cast<double>(after - before) / kSupervisions);

  // The baseline: the same keys in one map under one shared mutex.
  std::unordered_map<std::string, int64_t> plain;
  plain.reserve(kSupervisions);
  for (const auto& key : keys) plain.emplace(key, 0);
  std::shared_mutex plain_mutex;
  for (int threads : {1, kThreads}) {
    std::vector<double> baseline = TimedFromThreads(
        kSupervisions,
        [&](size_t i) {
          std::shared_lock lock(plain_mutex);
          if (plain.find(keys[i]) == plain.end()) std::abort();
        },
        threads);
    std::vector<double> refresh =
        TimedFromThreads(kSupervisions, [&](size_t i) { supervisor.Refresh(keys[i]); }, threads);
    const double refresh_median = Percentile(refresh, 0.5), baseline_median = Percentile(baseline, 0.5);
    std::printf("refresh from %d thread(s): median %.0f ns, p99 %.0f ns (target median < 1000); "
                "baseline map lookup median %.0f ns, p99 %.0f ns; median ratio %.2f\n",
                threads, refresh_median, Percentile(refresh, 0.99), baseline_median, Percentile(baseline, 0.99),
                refresh_median / baseline_median);
  }

  // Firing: 10 000 more with a period of one second, among the million.
  std::vector<std::string> firing;
  for (size_t i = 0; i < kFiring; ++i) {
    firing.push_back(project + ":fire:" + std::to_string(i));
    work.position_.emplace(firing.back(), i);
  }
  work.due_.resize(kFiring);
  for (size_t i = 0; i < kFiring; ++i) {
    work.due_[i] = clock->Now() + std::chrono::seconds(1);
    supervisor.Start(Kind::kNoData, firing[i], project, 1, input);
  }
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < give_up) {
    {
      std::lock_guard lock(work.mutex_);
      if (work.lateness_ms_.size() >= kFiring) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::lock_guard lock(work.mutex_);
  std::printf("firings: %zu of %zu; lateness after due: median %.2f ms, p99 %.2f ms, max %.2f ms (target < 100)\n",
              work.lateness_ms_.size(), kFiring, Percentile(work.lateness_ms_, 0.5),
              Percentile(work.lateness_ms_, 0.99), Percentile(work.lateness_ms_, 1.0));
  supervisor.Stop();
  pool->Stop();
}

void RuleLookups() {
  constexpr int kRules = 1000, kTags = 10, kMessages = 20000;
  std::vector<RuleDetailOutput> rules;
  for (int i = 0; i < kRules; ++i) {
    RuleDetailOutput rule;
    rule.ID = Hex24(i);
    rule.ApplyRange.Type = i % 2 ? "table" : "tableData";
    rule.Settings = computed::json::MakeObject(
        {{"timeoutWarn", computed::json::MakeObject({{"warnInterval", 60 + i},
                                                     {"level", "一般"},
                                                     {"warnType", computed::json::Array{"fault"}},
                                                     {"description", "设备{{tableDataName}}不上数"}})}});
    for (int e = 0; e < 5; ++e) {
      RuleTag entry;
      entry.Table.ID = "m" + std::to_string((i + e) % 50);
      entry.Data.Table.ID = entry.Table.ID;
      entry.Data.ID = "d" + std::to_string((i * 7 + e) % 200);
      entry.ID = "t" + std::to_string(e % kTags);
      rule.ApplyRange.RuleTag.push_back(entry);
    }
    rules.push_back(rule);
  }
  const RuleIndex index(rules, kTimeoutSettingsKey);
  const computed::json::Value device("d7");
  size_t governed = 0;

  // Per message: for each tag, device-level then model-level, twice (the two
  // kinds of supervision).
  auto indexed = [&] {
    for (int t = 0; t < kTags; ++t) {
      const std::string tag = "t" + std::to_string(t);
      for (int kind = 0; kind < 2; ++kind) governed += index.Governing("m7", device, tag).rule != nullptr;
    }
  };
  auto walked = [&] {
    for (int t = 0; t < kTags; ++t) {
      const std::string tag = "t" + std::to_string(t);
      for (int kind = 0; kind < 2; ++kind) {
        computed::entity::GeneralTagTimeoutWarn rule;
        if (auto at = WalkRules(rules, "tableData", "m7", &device, tag)) {
          (void)RuleSetting(rules[*at], kTimeoutSettingsKey).ApplyTo(rule);
        }
        if (!computed::entity::IsPresent(rule)) {
          if (auto at = WalkRules(rules, "table", "m7", nullptr, tag)) {
            (void)RuleSetting(rules[*at], kTimeoutSettingsKey).ApplyTo(rule);
          }
        }
        governed += computed::entity::IsPresent(rule);
      }
    }
  };
  // CPU time of this thread: the machine is shared, wall time is not ours.
  auto cpu_ns = [] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
  };
  auto time_per_message = [&](auto& run) {
    const double begin = cpu_ns();
    for (int m = 0; m < kMessages; ++m) run();
    return (cpu_ns() - begin) / kMessages;
  };
  time_per_message(indexed);  // warm-up
  const double walk_ns = time_per_message(walked);
  const double index_ns = time_per_message(indexed);
  std::printf("rule lookups of a %d-tag message, both kinds, %d rules (thread CPU time): index %.0f ns, walk %.0f ns, "
              "ratio walk/index %.1f (governed %zu)\n",
              kTags, kRules, index_ns, walk_ns, walk_ns / index_ns, governed);
}

}  // namespace

int main() {
  RuleLookups();
  Supervisions();
  return 0;
}
