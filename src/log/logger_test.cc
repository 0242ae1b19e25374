/*
 * Checks the logger from settings to written bytes, mostly by parsing records back into fields.
 * The LoggerTest cases build their own Logger, usually on a memory stream, so they can change
 * settings freely. The ProcessLoggerTest cases use the shared process-wide logger, whose state
 * outlasts a test, so a test that reconfigures it must restore it or do so in a child process.
 * Files go to temporary directories, and the standard streams are captured while a test looks at
 * them.
 */
#include "log/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/reader.h"
#include "support/log_helpers.h"

namespace computed::log {
namespace {

using testing::CapturedFd;
using testing::FindField;
using testing::ParseTextRecord;
using testing::SplitLines;
using testing::TempDir;
using testing::TextFields;

// A logger whose records land in memory.
struct CapturingLogger {
  // The logger shares the sink, so what it writes can be read from `stream` until Configure or
  // SetOutput picks another sink.
  CapturingLogger() : sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream)), logger(sink) {}
  std::vector<std::string> Lines() const { return SplitLines(stream.str()); }

  // The order of these members matters: the sink keeps a reference to the stream, so the stream
  // must be built first and destroyed last.
  std::ostringstream stream;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;
  Logger logger;
};

// Keeps the order and any duplicates, so one comparison checks which fields a record has, that no
// others are there, and how they are ordered.
std::vector<std::string> Keys(const TextFields& fields) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : fields) keys.push_back(key);
  return keys;
}

// Uses EXPECT because ASSERT needs a function that returns void. On no lines or an unreadable
// record it gives empty fields, so the caller's own checks fail instead of reading past the end.
TextFields ParseOne(const std::vector<std::string>& lines) {
  EXPECT_EQ(lines.size(), 1u);
  if (lines.empty()) return {};
  auto fields = ParseTextRecord(lines[0]);
  EXPECT_TRUE(fields.has_value()) << lines[0];
  return fields.value_or(TextFields{});
}

TEST(LoggerTest, MainContextCarriesVersionAndTagOnly) {
  // Both formats go through the same checks, which shows that they carry the same fields and text.
  for (std::string format : {"text", "json"}) {
    CapturingLogger out;
    out.logger.SetVersion("v4.1.2");
    out.logger.SetFormatter(format);
    util::Context main_ctx = util::Context::Background().WithTag("__main__");
    out.logger.WithContext(main_ctx).Infof("服务启动，进程号：%d", 42);

    auto lines = out.Lines();
    ASSERT_EQ(lines.size(), 1u) << format;
    TextFields fields;
    if (format == "json") {
      auto value = json::Parse(lines[0]);
      ASSERT_TRUE(value.ok()) << lines[0];
      // Flattens the JSON object into the shape the text parser gives; each member is read as a
      // string.
      for (const auto& [key, member] : value->as_object()) fields.emplace_back(key, member.as_string());
    } else {
      fields = ParseTextRecord(lines[0]).value_or(TextFields{});
    }
    // FindField gives null for a missing key, so the pointer is asserted before it is
    // dereferenced.
    ASSERT_NE(FindField(fields, "msg"), nullptr) << lines[0];
    EXPECT_EQ(*FindField(fields, "msg"), "服务启动，进程号：42");
    EXPECT_EQ(*FindField(fields, "level"), "info");
    ASSERT_NE(FindField(fields, "version"), nullptr) << lines[0];
    EXPECT_EQ(*FindField(fields, "version"), "v4.1.2");
    ASSERT_NE(FindField(fields, "tag"), nullptr) << lines[0];
    EXPECT_EQ(*FindField(fields, "tag"), "__main__");
    for (const char* absent : {"trace_id", "user_id", "stack"}) {
      EXPECT_EQ(FindField(fields, absent), nullptr) << absent << " in " << lines[0];
    }
  }
}

TEST(LoggerTest, ContextFieldsComeInTheirOrder) {
  const util::Error failure = util::Error("连接失败");
  struct Case {
    const char* name;
    util::Context ctx;
    std::vector<std::string> want_keys;
  };
  const util::Context root = util::Context::Background();
  // The wanted order is fixed by WithContext, not by the order in which the context was filled. In
  // the last case the value under the stack key is a string, so Stack() yields no error and the
  // field is left out.
  const std::vector<Case> cases = {
      {"background", root, {"time", "level", "msg", "version"}},
      {"all, set in reverse",
       root.WithStack(failure).WithTag("worker").WithUserID("u-1").WithTraceID("t-1"),
       {"time", "level", "msg", "version", "trace_id", "user_id", "tag", "stack"}},
      {"empty texts are left out",
       root.WithTraceID("").WithUserID("u-2").WithTag(""),
       {"time", "level", "msg", "version", "user_id"}},
      {"a text under the stack key is not an error",
       root.WithValue(util::ContextKey::kStack, std::string("not an error")).WithTraceID("t-3"),
       {"time", "level", "msg", "version", "trace_id"}},
  };
  for (const auto& c : cases) {
    CapturingLogger out;  // version left empty: the field is still there
    out.logger.WithContext(c.ctx).Warnf("m");
    TextFields fields = ParseOne(out.Lines());
    EXPECT_EQ(Keys(fields), c.want_keys) << c.name;
    ASSERT_NE(FindField(fields, "version"), nullptr) << c.name;
    // Unlike the other context texts, an empty version is still written, as a field with an empty
    // value.
    EXPECT_EQ(*FindField(fields, "version"), "") << c.name;
  }
}

TEST(LoggerTest, StackFieldHasTheErrorTextAndItsCallStack) {
  CapturingLogger out;
  // The call stack is taken on the inner error. The outer one adds its text in front, so the field
  // must begin with both texts on one line and still show the frames.
  util::Error cause = util::Error("redis down").WithStack();
  util::Error wrapped = util::Wrapf(cause, "读取失败: %s", cause);
  out.logger.WithContext(util::Context::Background().WithStack(wrapped)).Errorf("recovered");
  TextFields fields = ParseOne(out.Lines());
  const std::string* stack = FindField(fields, "stack");
  ASSERT_NE(stack, nullptr);
  EXPECT_TRUE(stack->starts_with("读取失败: redis down\n")) << *stack;
  // Frames of this test binary follow the text, one per line.
  auto frames = SplitLines(*stack + "\n");
  EXPECT_GE(frames.size(), 4u) << *stack;
  EXPECT_NE(frames.at(1).find("computed_log_test"), std::string::npos) << *stack;
}

TEST(LoggerTest, WithFieldAddsAfterTheStandardFields) {
  CapturingLogger out;
  Entry entry = out.logger.WithContext(util::Context::Background().WithTag("t"));
  // The first WithField is called on a named entry and copies it; the second is called on the
  // temporary result and extends it in place. The "stack" given by hand is appended like any other
  // key, so it lands after "tag".
  entry.WithField("stack", "panic text").WithField("attempt", "2").Infof("x");
  entry.Infof("y");  // the original entry is unchanged
  auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 2u);
  auto first = ParseTextRecord(lines[0]).value_or(TextFields{});
  auto second = ParseTextRecord(lines[1]).value_or(TextFields{});
  EXPECT_EQ(Keys(first), (std::vector<std::string>{"time", "level", "msg", "version", "tag", "stack", "attempt"}));
  EXPECT_EQ(*FindField(first, "stack"), "panic text");
  EXPECT_EQ(Keys(second), (std::vector<std::string>{"time", "level", "msg", "version", "tag"}));
}

TEST(LoggerTest, FormatIsComparedExactly) {
  struct Case {
    std::string format;
    bool json;
  };
  const std::vector<Case> cases = {{"json", true}, {"JSON", false}, {"Json", false}, {"text", false},
                                   {"", false},    {" json", false}};
  for (const auto& c : cases) {
    CapturingLogger out;
    config::LogConfig config;
    // A default LogConfig has level 0, which would drop the info record below; 4 lets it through.
    config.Level = 4;
    config.Format = c.format;
    // No output is named in the settings, so Configure keeps the memory sink and the record can be
    // read back.
    ASSERT_TRUE(out.logger.Configure(config).ok());
    out.logger.WithContext(util::Context::Background()).Infof("hello");
    auto lines = out.Lines();
    ASSERT_EQ(lines.size(), 1u) << c.format;
    // Each record must parse in one format and fail in the other, so a mixed or wrong format is
    // caught from both sides.
    EXPECT_EQ(json::Parse(lines[0]).ok(), c.json) << c.format << ": " << lines[0];
    EXPECT_EQ(ParseTextRecord(lines[0]).has_value(), !c.json) << c.format << ": " << lines[0];
  }
}

TEST(LoggerTest, LevelDecidesWhichRecordsAreWritten) {
  struct Case {
    int64_t level;
    std::vector<std::string> want;  // messages written, in order
  };
  // A record is written when its level number is at most the setting. With 3, error (2) and
  // warning (3) pass while info (4) is dropped; with 0 not even errors pass. Print counts as info.
  const std::vector<Case> cases = {
      {0, {}},
      {2, {"error"}},
      {3, {"error", "warning"}},
      {4, {"error", "warning", "info", "print"}},
      {5, {"error", "warning", "info", "print", "debug"}},
      {6, {"error", "warning", "info", "print", "debug", "trace"}},
  };
  for (const auto& c : cases) {
    CapturingLogger out;
    config::LogConfig config;
    config.Level = c.level;
    ASSERT_TRUE(out.logger.Configure(config).ok());
    Entry entry = out.logger.WithContext(util::Context::Background());
    entry.Errorf("error");
    entry.Warnf("warning");
    entry.Infof("info");
    entry.Print("print");
    entry.Debugf("debug");
    entry.Tracef("trace");
    std::vector<std::string> got;
    // The order of the messages is compared too, so `got` must follow the order of the calls
    // above.
    for (const auto& line : out.Lines()) got.push_back(*FindField(ParseTextRecord(line).value(), "msg"));
    EXPECT_EQ(got, c.want) << "level " << c.level;
  }
}

TEST(LoggerTest, PrintAndErrorlnJoinTheirValues) {
  CapturingLogger out;
  out.logger.SetLevel(6);
  Entry entry = out.logger.WithContext(util::Context::Background());
  // Print spaces two neighbours only when neither is text; Errorln always.
  entry.Print("count:", 3, 4, "items", util::Error("e"));
  entry.Errorln("count:", 3, 4, "items", util::Error("e"));
  entry.Print(1.5, true);
  auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 3u);
  // In the first record "count:" is text, so 3 follows directly; 3 and 4 are both numbers and get
  // a space; "items" is text, so neither side of it gets one. That gives "count:3 4itemse".
  const std::vector<std::pair<std::string, std::string>> want = {
      {"info", "count:3 4itemse"}, {"error", "count: 3 4 items e"}, {"info", "1.5 true"}};
  for (size_t i = 0; i < want.size(); ++i) {
    auto fields = ParseTextRecord(lines[i]).value();
    EXPECT_EQ(*FindField(fields, "level"), want[i].first);
    EXPECT_EQ(*FindField(fields, "msg"), want[i].second);
  }
}

TEST(LoggerTest, OutputIsChosenByExactName) {
  enum class Target { kUnchanged, kStdout, kStderr };
  struct Case {
    std::string output;
    std::string output_file;
    Target want;
  };
  // The names are matched exactly, so "STDOUT" and "console" keep the memory sink. A path alone
  // changes nothing: the one given with "console" must not be opened.
  const std::vector<Case> cases = {
      {"file", "", Target::kUnchanged},         {"stderr", "", Target::kStderr},
      {"stdout", "", Target::kStdout},          {"STDOUT", "", Target::kUnchanged},
      {"console", "/nonexistent/x.log", Target::kUnchanged}, {"", "", Target::kUnchanged},
  };
  for (const auto& c : cases) {
    CapturingLogger out;
    config::LogConfig config;
    config.Level = 4;
    config.Output = c.output;
    config.OutputFile = c.output_file;
    std::string on_stdout;
    std::string on_stderr;
    {
      // Both streams are captured in each case, not just the expected one, so that a record sent
      // to the wrong place is noticed.
      CapturedFd stdout_capture(STDOUT_FILENO);
      CapturedFd stderr_capture(STDERR_FILENO);
      ASSERT_TRUE(out.logger.Configure(config).ok()) << c.output;
      out.logger.WithContext(util::Context::Background()).Infof("where am I");
      on_stderr = stderr_capture.Finish();
      on_stdout = stdout_capture.Finish();
    }
    // str() returns a temporary; binding it to a const reference keeps it alive to the end of the
    // loop body.
    const std::string& in_memory = out.stream.str();
    const std::string& got = c.want == Target::kStdout ? on_stdout : c.want == Target::kStderr ? on_stderr : in_memory;
    EXPECT_NE(got.find("msg=\"where am I\""), std::string::npos) << "output '" << c.output << "'";
    // Each empty() counts as 0 or 1, and a sum of 2 means that exactly one place got text. For
    // "stdout" that is 1 + 0 + 1.
    EXPECT_EQ(in_memory.empty() + on_stdout.empty() + on_stderr.empty(), 2) << "output '" << c.output << "'";
  }
}

TEST(LoggerTest, ConfigureOpensARotatingFile) {
  TempDir dir;
  CapturingLogger out;
  config::LogConfig config;
  config.Level = 5;
  config.Format = "json";
  config.Output = "file";
  // The "logs" directory is not created here, so opening the sink has to do it.
  config.OutputFile = (dir.path() / "logs" / "computed.log").string();
  config.RotationTime = 60;
  ASSERT_TRUE(out.logger.Configure(config).ok());
  out.logger.WithContext(util::Context::Background().WithTraceID("t-9")).Debugf("to the file %s", "now");

  EXPECT_TRUE(out.stream.str().empty());
  // The configured path is a link to the file that holds the records; reading through it must give
  // the current file.
  ASSERT_TRUE(std::filesystem::is_symlink(config.OutputFile));
  auto lines = SplitLines(testing::ReadFile(config.OutputFile));
  ASSERT_EQ(lines.size(), 1u);
  auto record = json::Parse(lines[0]);
  ASSERT_TRUE(record.ok()) << lines[0];
  EXPECT_EQ(record->Find("msg")->as_string(), "to the file now");
  EXPECT_EQ(record->Find("level")->as_string(), "debug");
  EXPECT_EQ(record->Find("trace_id")->as_string(), "t-9");
}

TEST(LoggerTest, WriterCreationErrorsAreReturned) {
  TempDir dir;
  const std::string regular_file = (dir.path() / "plain").string();
  // The temporary stream closes at the end of the statement, so the file exists before Configure
  // runs. A regular file used as a parent directory makes the open fail.
  std::ofstream(regular_file) << "x";
  struct Case {
    const char* name;
    config::LogConfig config;
    std::string want_error;  // empty: any error text that names the path
  };
  config::LogConfig both_set;
  // Configure applies the level before it tries the file, so the level sticks even on failure. It
  // must admit the error record written afterwards; at the default 0 that record would be dropped.
  both_set.Level = 4;
  both_set.Output = "file";
  both_set.OutputFile = (dir.path() / "a.log").string();
  both_set.MaxAge = 60;
  both_set.RotationCount = 3;
  config::LogConfig under_a_file;
  under_a_file.Level = 4;
  under_a_file.Output = "file";
  under_a_file.OutputFile = regular_file + "/sub/a.log";
  const std::vector<Case> cases = {
      {"both set", both_set, "options MaxAge and RotationCount cannot be both set"},
      {"directory is a file", under_a_file, ""},
  };
  for (const auto& c : cases) {
    CapturingLogger out;
    auto configured = out.logger.Configure(c.config);
    ASSERT_FALSE(configured.ok()) << c.name;
    if (!c.want_error.empty()) {
      EXPECT_EQ(configured.error().Text(), c.want_error) << c.name;
    } else {
      // The rest of this error text is not fixed here; it only has to name the path at fault.
      EXPECT_NE(configured.error().Text().find(regular_file), std::string::npos) << configured.error().Text();
    }
    // Nothing else changed output-wise: records still go to the old sink.
    out.logger.WithContext(util::Context::Background()).Errorf("still here");
    EXPECT_EQ(out.Lines().size(), 1u) << c.name;
  }
  // The rejected options must leave nothing behind at the output path.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a.log"));
}

TEST(LoggerTest, ConcurrentWritersProduceWholeRecords) {
  TempDir dir;
  const auto path = dir.path() / "concurrent.log";
  // With O_APPEND each write goes to the current end of the file, so writes from several threads
  // do not overwrite each other.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  Logger logger(std::make_shared<FdSink>(fd));
  logger.SetFormatter("json");
  constexpr int kThreads = 8;
  constexpr int kRecords = 400;
  const std::string padding(300, 'p');  // long records make torn writes likely if they could happen
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the thread runs. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      // WithContext copies the version into the entry once, so later SetVersion calls do not
      // change this thread's records.
      Entry entry = logger.WithContext(util::Context::Background().WithTag("thread" + std::to_string(t)));
      for (int i = 0; i < kRecords; ++i) {
        entry.WithField("pad", padding).Infof("%d %d", t, i);
        // Runs at i = 0, 100, 200 and 300, so four times per thread and 32 times in all.
        if (i % 100 == 0) logger.SetVersion("v" + std::to_string(i));  // racing with the readers of the version
      }
    });
  }
  // All threads must be done before the descriptor is closed and the file is read; otherwise
  // records could be missing.
  for (auto& thread : threads) thread.join();
  ::close(fd);

  std::set<std::string> seen;
  for (const auto& line : SplitLines(testing::ReadFile(path))) {
    auto record = json::Parse(line);
    ASSERT_TRUE(record.ok()) << line;
    // SplitLines keeps the newline, so a record cut off at the end of the file fails here.
    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(record->Find("pad")->as_string(), padding);
    // Messages have the form "thread record", such as "7 399", and differ for each record, so a
    // lost one leaves the set smaller.
    seen.insert(record->Find("msg")->as_string());
  }
  // 8 threads with 400 records each give 3200 different messages.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRecords));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(seen.count(std::to_string(t) + " " + std::to_string(kRecords - 1))) << t;
  }
}

TEST(ProcessLoggerTest, WritesTextAtInfoToStderrBeforeConfiguration) {
  CapturedFd capture(STDERR_FILENO);
  // This stays set in the process-wide logger after the test ends.
  SetVersion("v9.9.9");
  Infof("plain %s", "info");
  Debugf("hidden");
  WithContext(util::Context::Background().WithTag("__main__")).Warnf("with context");
  // nullptr picks the pointer overload, which falls back to the background context. The record
  // itself is at debug level and is dropped, so two lines remain.
  WithContext(nullptr).Debugf("hidden too");
  auto lines = SplitLines(capture.Finish());
  ASSERT_EQ(lines.size(), 2u);
  auto plain = ParseTextRecord(lines[0]).value();
  // The free functions pass no fields, so the version set above does not appear here; it comes in
  // with WithContext.
  EXPECT_EQ(Keys(plain), (std::vector<std::string>{"time", "level", "msg"}));
  EXPECT_EQ(*FindField(plain, "msg"), "plain info");
  auto with_context = ParseTextRecord(lines[1]).value();
  EXPECT_EQ(*FindField(with_context, "version"), "v9.9.9");
  EXPECT_EQ(*FindField(with_context, "tag"), "__main__");
  EXPECT_EQ(*FindField(with_context, "level"), "warning");
}

// EXPECT_EXIT runs its statement in a child process and matches what that writes to standard
// error. The exit therefore does not end the test run, and the level set by NewLogger in the last
// case does not reach later tests.
TEST(ProcessLoggerTest, FatalWritesThenExitsWithStatusOne) {
  EXPECT_EXIT(Fatalf("启动失败: %s", "no config"), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"启动失败: no config\"");
  // The version is matched loosely because an earlier test in the same process may have set it.
  EXPECT_EXIT(WithContext(util::Context::Background().WithTag("__main__")).Fatalf("bye"),
              ::testing::ExitedWithCode(1), "level=fatal msg=bye version=.* tag=__main__");
  // With Level 0 the record is suppressed, the exit is not.
  EXPECT_EXIT(
      {
        config::LogConfig config;
        (void)NewLogger(config);
        Fatalf("unseen");
      },
      ::testing::ExitedWithCode(1), "^$");
}

TEST(ProcessLoggerTest, NewLoggerConfiguresTheProcessLogger) {
  TempDir dir;
  config::LogConfig config;
  config.Level = 5;
  config.Format = "json";
  config.Output = "file";
  config.OutputFile = (dir.path() / "computed.log").string();
  // Reconfigures the logger that the whole process shares, hence the reset further down.
  auto cleanup = NewLogger(config);
  ASSERT_TRUE(cleanup.ok()) << cleanup.error().Text();
  Debugf("debug %d", 1);
  (*cleanup)();  // does nothing: the logger keeps working
  Infof("after clean-up");
  // Read while the temporary directory still exists; `dir` removes it when the test ends.
  auto lines = SplitLines(testing::ReadFile(config.OutputFile));
  // Back to the start state for tests that run after this one in the same process.
  Default().SetOutput(StderrSink());
  Default().SetFormatter("text");
  Default().SetLevel(4);

  // Checked only after the reset, because a failed ASSERT leaves the test at once and would skip
  // it, with later tests then logging to this file.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::Parse(lines[0])->Find("msg")->as_string(), "debug 1");
  EXPECT_EQ(json::Parse(lines[1])->Find("msg")->as_string(), "after clean-up");
}

}  // namespace
}  // namespace computed::log
