/*
 * Tests the start-up code against small hand-made steps instead of real backends. The step tests
 * log every build and release into one shared list of strings, so a single comparison checks which
 * steps ran and in what order. The sweep test drives a scheduler on a manual clock, and the
 * formula test compares converted settings with a default-constructed Options. The last test
 * watches one object of the graph through a weak pointer to see when the graph is destroyed.
 */
#include "app/injector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "store/cron/clock.h"

namespace computed::app {
namespace {

// A step that records its construction and release in `events`, failing
// instead when `fail` is set.
BuildStep RecordingStep(std::string name, std::vector<std::string>& events, bool fail = false) {
  // `name` and `fail` are copied because the step runs after this function has returned. `events`
  // is captured by reference, so the caller's vector must outlive both the step and its clean-up.
  return {name, [name, &events, fail](const util::Context&, Injector&) -> util::Result<Cleanup> {
            // A failing step logs nothing and hands back no clean-up, so its name appears in
            // neither expected list.
            if (fail) return util::Error(name + " failed");
            events.push_back("build " + name);
            return Cleanup([name, &events] { events.push_back("release " + name); });
          }};
}

TEST(BuildStepsTest, ReleasesInReverseOrder) {
  struct Case {
    const char* title;
    int failing_step;     // -1: none
    int cancelled_after;  // steps built before start-up is told to stop; -1: never
    std::vector<std::string> events_before_cleanup;
    std::vector<std::string> events_after_cleanup;
    const char* error;
  } cases[] = {
      {"all succeed", -1, -1,
       {"build etcd", "build redis", "build sql"},
       {"build etcd", "build redis", "build sql", "release sql", "release redis", "release etcd"},
       nullptr},
      {"third fails", 2, -1,
       {"build etcd", "build redis", "release redis", "release etcd"},
       {"build etcd", "build redis", "release redis", "release etcd"},
       "sql failed"},
      {"first fails", 0, -1, {}, {}, "etcd failed"},
      {"stopped after two steps", -1, 2,
       {"build etcd", "build redis", "release redis", "release etcd"},
       {"build etcd", "build redis", "release redis", "release etcd"},
       "context canceled"},
      {"stopped before the first step", -1, 0, {}, {}, "context canceled"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> events;
    std::vector<BuildStep> steps;
    const char* names[] = {"etcd", "redis", "sql"};
    auto [ctx, cancel] = util::Context::Background().WithCancel();
    for (int i = 0; i < 3; ++i) {
      steps.push_back(RecordingStep(names[i], events, i == c.failing_step));
      // `i` counts from 0: with cancelled_after 2 the wrapped step is i == 1, redis. That step
      // still succeeds, so its release is expected, while sql is never built.
      if (i + 1 == c.cancelled_after) {
        // A stop request arrives while this step builds.
        steps.back().build = [build = steps.back().build, cancel = cancel](const util::Context& step_ctx,
                                                                         Injector& injector) {
          // Building before cancelling makes the step return success with the context already
          // ended, so the stop must be noticed ahead of the next step.
          auto built = build(step_ctx, injector);
          cancel();
          return built;
        };
      }
    }
    // `i + 1` is at least 1, so the loop cannot express a stop before the first step; the context
    // is ended here instead.
    if (c.cancelled_after == 0) cancel();
    Injector injector;
    auto cleanup = RunBuildSteps(ctx, injector, steps);
    // After a failure the releases have already run inside RunBuildSteps, so they are expected at
    // this point; after success only the builds are.
    EXPECT_EQ(events, c.events_before_cleanup) << c.title;
    if (c.error != nullptr) {
      ASSERT_FALSE(cleanup.ok()) << c.title;
      EXPECT_EQ(cleanup.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(cleanup.ok()) << c.title;
    (*cleanup)();
    EXPECT_EQ(events, c.events_after_cleanup) << c.title;
  }
}

TEST(AddScriptSweepTest, SweepsEveryTenMinutes) {
  // On a whole second: the scheduler counts intervals in whole seconds.
  const store::cron::TimePoint start = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto clock = std::make_shared<store::cron::ManualClock>(start);
  store::cron::Cron cron(clock);
  auto id = AddScriptSweep(cron);
  ASSERT_TRUE(id.ok()) << id.error().Text();
  cron.Start();
  EXPECT_EQ(cron.NextRun(*id), start + std::chrono::minutes(10));
}

TEST(FormulaOptionsTest, SettingsOrTheDefaults) {
  const expr::formula::Options defaults;
  const struct {
    int64_t max_work, max_length;
    uint64_t want_work, want_length;
  } cases[] = {
      {0, 0, defaults.max_work, defaults.max_length},
      {-5, -1, defaults.max_work, defaults.max_length},
      {5000, 100, 5000, 100},
  };
  for (const auto& c : cases) {
    config::AppConfig app;
    app.FormulaMaxWork = c.max_work;
    app.FormulaMaxLength = c.max_length;
    const expr::formula::Options options = FormulaOptions(app);
    EXPECT_EQ(options.max_work, c.want_work) << c.max_work;
    EXPECT_EQ(options.max_length, c.want_length) << c.max_length;
    // The max_bits limit has no case value here and must keep its default whatever the other two
    // are.
    EXPECT_EQ(options.max_bits, defaults.max_bits);
  }
}

// The graph outlives the caller's pointer to it: its objects are alive while
// the clean-up runs, and go only with the clean-up function.
TEST(BuildInjectorTest, TheCleanUpKeepsTheGraphAlive) {
  // A weak pointer observes the object without extending its life, which a shared one would do and
  // so defeat the test.
  std::weak_ptr<acquire::DataAquisitionClient> acquire;
  bool alive_during_cleanup = false;
  std::vector<BuildStep> steps = {
      {"data-acquisition client", [&](const util::Context&, Injector& injector) -> util::Result<Cleanup> {
         injector.DataLocalAcquire = acquire::NewDataAquisitionClient(nullptr);
         acquire = injector.DataLocalAcquire;
         return Cleanup([&] { alive_during_cleanup = !acquire.expired(); });
       }}};
  auto built = BuildInjector(util::Context::Background(), steps);
  ASSERT_TRUE(built.ok()) << built.error().Text();
  // Moved out rather than copied, so that no second function object left in `built` holds the
  // graph when `cleanup` is reset below.
  Cleanup cleanup = std::move(built->second);
  built->first.reset();
  EXPECT_FALSE(acquire.expired()) << "the graph died with the caller's pointer";
  cleanup();
  EXPECT_TRUE(alive_during_cleanup);
  // Running the clean-up does not destroy it; dropping the function object is what lets the graph
  // go.
  cleanup = nullptr;
  EXPECT_TRUE(acquire.expired());
}

}  // namespace
}  // namespace computed::app
