/*
 * Checks the exposition text at two levels. A table of cases compares ExpositionWriter's output
 * byte for byte with expected text, and the service tests hand whole expositions to the external
 * promtool, through a temporary file and a pipe, and look for single lines in the result. They
 * need that program on the PATH: without it PromtoolCheck returns -1, and the test of the service
 * metrics fails rather than being skipped.
 */
#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "metrics/service_exposition.h"
#include "metrics/service_metrics.h"

namespace computed::metrics {
namespace {

using Type = ExpositionWriter::Type;

TEST(ExpositionWriterTest, WritesFamiliesAndSamples) {
  struct Case {
    const char* title;
    std::function<void(ExpositionWriter&)> write;
    std::string expected;
  } cases[] = {
      {"counter",
       [](ExpositionWriter& w) {
         Counter c;
         c.Inc(3);
         w.Family("x_total", Type::kCounter, "Things seen.");
         w.Sample("x_total", c);
       },
       "# HELP x_total Things seen.\n# TYPE x_total counter\nx_total 3\n"},
      {"gauge with a fraction and a negative value",
       [](ExpositionWriter& w) {
         Gauge up, down;
         up.Set(0.25);
         down.Set(-2);
         w.Family("g", Type::kGauge, "A level.");
         w.Sample("g", up, {{"side", "up"}});
         w.Sample("g", down, {{"side", "down"}});
       },
       "# HELP g A level.\n# TYPE g gauge\ng{side=\"up\"} 0.25\ng{side=\"down\"} -2\n"},
      {"labelled family with two labels",
       [](ExpositionWriter& w) {
         Counter a, b;
         a.Inc();
         b.Inc(7);
         w.Family("c_total", Type::kCounter, "By cache and tier.");
         w.Sample("c_total", a, {{"cache", "model"}, {"tier", "memory"}});
         w.Sample("c_total", b, {{"cache", "model"}, {"tier", "redis"}});
       },
       "# HELP c_total By cache and tier.\n# TYPE c_total counter\nc_total{cache=\"model\",tier=\"memory\"} 1\n"
       "c_total{cache=\"model\",tier=\"redis\"} 7\n"},
      {"histogram buckets are cumulative",
       [](ExpositionWriter& w) {
         // 0.05 and 0.1 fall in the first bucket, as a bound includes its own value, 0.5 in the
         // second and 2.0 in the third. 20.0 lies above every bound and shows only in +Inf, the
         // sum and the count, which gives 2, 3, 4, then 5.
         Histogram h({0.1, 1, 10});
         for (double v : {0.05, 0.1, 0.5, 2.0, 20.0}) h.Observe(v);
         w.Family("h_seconds", Type::kHistogram, "Durations.");
         w.Sample("h_seconds", h, {{"op", "x"}});
       },
       "# HELP h_seconds Durations.\n# TYPE h_seconds histogram\n"
       "h_seconds_bucket{op=\"x\",le=\"0.1\"} 2\nh_seconds_bucket{op=\"x\",le=\"1\"} 3\n"
       "h_seconds_bucket{op=\"x\",le=\"10\"} 4\nh_seconds_bucket{op=\"x\",le=\"+Inf\"} 5\n"
       "h_seconds_sum{op=\"x\"} 22.65\nh_seconds_count{op=\"x\"} 5\n"},
      {"label values and help text are escaped",
       [](ExpositionWriter& w) {
         w.Family("e", Type::kGauge, "Back\\slash and\nline.");
         // The value must be a double or a uint64_t: a plain int would be ambiguous between the
         // two overloads.
         w.Sample("e", {{"v", "a\"b\\c\nd"}}, 1.0);
       },
       "# HELP e Back\\\\slash and\\nline.\n# TYPE e gauge\ne{v=\"a\\\"b\\\\c\\nd\"} 1\n"},
  };
  for (const auto& c : cases) {
    ExpositionWriter w;
    c.write(w);
    EXPECT_EQ(w.Text(), c.expected) << c.title;
  }
}

// Runs promtool on `text`; its exit status, or -1 with `output` saying why.
int PromtoolCheck(const std::string& text, std::string* output) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    *output = "promtool is not installed (Debian package prometheus; scripts/setup installs it)";
    return -1;
  }
  // The process id keeps test processes that run at the same time from sharing a file.
  auto path = std::filesystem::temp_directory_path() / ("exposition-" + std::to_string(::getpid()) + ".txt");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(path) << text;
  std::string command = "promtool check metrics < " + path.string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output->append(buffer, n);
  // Reading to the end comes first: a child blocked on a full pipe would never exit, and pclose
  // waits for it.
  int status = ::pclose(pipe);
  std::filesystem::remove(path);
  // A child ended by a signal has no exit status, so it counts as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ServiceExpositionTest, PromtoolAcceptsTheServiceMetrics) {
  ServiceMetrics m;
  m.data_received.Inc(5);
  m.data_dropped[Index(DropReason::kDecode)].Inc();
  m.cache_answered[Index(CacheName::kDevice)][Index(CacheTier::kRedis)].Inc(2);
  m.cache_not_found[Index(CacheName::kTag)].Inc(3);
  // 0.003 lies between the bounds 0.0025 and 0.005, hence the cumulative counts 0 and 1 expected
  // below.
  m.handler_seconds.Observe(0.003);
  m.broker_connected.Set(1);
  std::string text = WriteServiceMetrics(m, "v9.8.7");

  std::string output;
  EXPECT_EQ(PromtoolCheck(text, &output), 0) << output << "\n" << text;
  // The line feed in each string pins the end of the value, so that 5 can't match 50. Reasons
  // never counted must still appear, with 0.
  for (const char* line : {"computed_data_received_total 5\n", "computed_data_dropped_total{reason=\"decode\"} 1\n",
                           "computed_data_dropped_total{reason=\"empty\"} 0\n",
                           "computed_data_dropped_total{reason=\"stopping\"} 0\n",
                           "computed_cache_answered_total{cache=\"device\",tier=\"redis\"} 2\n",
                           "computed_cache_not_found_total{cache=\"tag\"} 3\n",
                           "computed_handler_seconds_bucket{le=\"0.005\"} 1\n",
                           "computed_handler_seconds_bucket{le=\"0.0025\"} 0\n", "computed_broker_connected 1\n",
                           "computed_build_info{version=\"v9.8.7\"} 1\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

TEST(ServiceExpositionTest, PromtoolRefusesABrokenExposition) {
  // The check itself must be able to fail.
  std::string output;
  // The label block is never closed, so the sample line can't be parsed.
  EXPECT_NE(PromtoolCheck("# TYPE x counter\nx_total{a=\"1\" 3\n", &output), 0) << output;
}

}  // namespace
}  // namespace computed::metrics
