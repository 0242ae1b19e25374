/*
 * Drives the rotating sink against real temporary directories while a fake clock decides when
 * periods end. Most tests open a sink, write records of known size, move the clock and then
 * compare the directory's names and contents with exact expectations. Tests of age set file
 * modification times relative to the clock, and the last test writes from several threads at once.
 * The clock must outlive the sink that uses it, because the sink holds a callback into it.
 */
#include "log/rotating_file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/log_helpers.h"

namespace computed::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::ReadFile;
using testing::ScopedTimeZone;
using testing::SplitLines;
using testing::TempDir;

// A clock that moves only when told to. The count is atomic because the concurrent test advances
// it in one thread while the others read it through the sink.
class FakeClock {
 public:
  explicit FakeClock(system_clock::time_point start) : now_(start.time_since_epoch().count()) {}
  system_clock::time_point Now() const { return system_clock::time_point(system_clock::duration(now_.load())); }
  void Advance(system_clock::duration by) { now_ += by.count(); }
  RotationOptions::Clock AsClock() {
    // The callback captures this object by pointer, so the tests declare the clock before the sink
    // and it is destroyed after it.
    return [this] { return Now(); };
  }

 private:
  std::atomic<system_clock::rep> now_;
};

system_clock::time_point At(int year, unsigned month, unsigned day, hours h, minutes m, seconds s = 0s) {
  return sys_days{std::chrono::year{year} / month / day} + h + m + s;
}

// Sends the text straight to the sink without a logger. The sink's initial formatter adds nothing,
// so the caller supplies the newline and file contents can be compared byte for byte.
void Write(RotatingFileSink& sink, std::string_view text) {
  spdlog::details::log_msg msg(spdlog::source_loc{}, "test", spdlog::level::info, text);
  sink.log(msg);
}

// A record of exactly `size` bytes, newline included.
std::string Record(size_t size, char fill) { return std::string(size - 1, fill) + "\n"; }

// The names of the files in `dir`, the link and everything else included.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

void ExpectLinkTo(const std::string& link, const std::string& file) {
  ASSERT_TRUE(fs::is_symlink(link)) << link;
  // The stored target must be a bare file name, which is what makes the link relative; the next
  // check shows that it also resolves to the right file.
  EXPECT_EQ(fs::read_symlink(link), fs::path(file).filename()) << link;
  EXPECT_EQ(fs::canonical(link), fs::canonical(file));
}

// Sets access and modification time alike. Not following links matches the sink, which reads the
// time with lstat.
void SetModified(const fs::path& path, system_clock::time_point time) {
  auto since_epoch = time.time_since_epoch();
  auto whole = duration_cast<seconds>(since_epoch);
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = whole.count();
  // timespec wants whole seconds and the rest in nanoseconds, so the part below a second is what
  // remains after taking the whole seconds off.
  times[0].tv_nsec = times[1].tv_nsec = duration_cast<nanoseconds>(since_epoch - whole).count();
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(RotatingFileSinkTest, NamesFilesAfterTheLocalStartOfTheirPeriod) {
  struct Case {
    const char* tz;
    minutes rotation_time;
    system_clock::time_point now;
    std::string want_stamp;
  };
  const auto utc_time = At(2026, 12, 15, 3h, 21min, 59s);
  // All rows use one instant, so the differences come from zone and period alone. The +05:30 row
  // tells local from UTC alignment: local 08:51:59 gives 0800, whereas the UTC hour 03:00 would be
  // 08:30 local. In the last row 03:21 UTC is 00:21 local.
  const std::vector<Case> cases = {
      {"UTC", 60min, utc_time, "202612150300"},
      {"UTC", 15min, utc_time, "202612150315"},
      {"UTC", 1440min, utc_time, "202612150000"},
      {"CST-8", 60min, utc_time, "202612151100"},
      {"CST-8", 1440min, utc_time, "202612150000"},  // local midnight, 16:00 UTC the day before
      {"<+0530>-5:30", 60min, utc_time, "202612150800"},  // local 08:51:59
      {"UTC", 0min, utc_time, "202612150321"},           // no time rotation: the starting minute
      {"<-03>3", 0min, utc_time, "202612150021"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone tz(c.tz);
    TempDir dir;
    FakeClock clock(c.now);
    // The "logs" directory does not exist yet, so opening must create it.
    const std::string base = (dir.path() / "logs" / "computed.log").string();
    auto sink = RotatingFileSink::Open({.path = base, .rotation_time = c.rotation_time, .clock = clock.AsClock()});
    ASSERT_TRUE(sink.ok()) << sink.error().Text();
    const std::string want = base + "." + c.want_stamp;
    EXPECT_EQ((*sink)->CurrentPath(), want) << c.tz << " " << c.rotation_time.count();
    Write(**sink, "first\n");
    ExpectLinkTo(base, want);
    // Reading through the base path goes by way of the link, so this also shows that the record
    // landed in the file the link names.
    EXPECT_EQ(ReadFile(base), "first\n");
  }
}

TEST(RotatingFileSinkTest, StartsANewFileWhenThePeriodEnds) {
  ScopedTimeZone tz("UTC");
  TempDir dir;
  FakeClock clock(At(2026, 12, 15, 3h, 21min));
  const std::string base = (dir.path() / "computed.log").string();
  auto sink = RotatingFileSink::Open({.path = base, .rotation_time = 60min, .clock = clock.AsClock()});
  ASSERT_TRUE(sink.ok());

  Write(**sink, "a\n");
  // One second before the boundary still belongs to the old period, and the boundary itself to the
  // new one, since the sink compares with >=.
  clock.Advance(38min + 59s);  // 03:59:59
  Write(**sink, "b\n");
  clock.Advance(1s);  // 04:00:00
  Write(**sink, "c\n");
  clock.Advance(3h + 30min);  // 07:30, periods without records leave no files
  Write(**sink, "d\n");

  // There is no file for 05:00 or 06:00: rotation happens when a record arrives, and it goes
  // directly to the period of that moment.
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"computed.log", "computed.log.202612150300",
                                                       "computed.log.202612150400", "computed.log.202612150700"}));
  EXPECT_EQ(ReadFile(base + ".202612150300"), "a\nb\n");
  EXPECT_EQ(ReadFile(base + ".202612150400"), "c\n");
  EXPECT_EQ(ReadFile(base + ".202612150700"), "d\n");
  ExpectLinkTo(base, base + ".202612150700");
}

TEST(RotatingFileSinkTest, StartsANewFileWhenARecordWouldPassTheSize) {
  ScopedTimeZone tz("UTC");
  TempDir dir;
  FakeClock clock(At(2026, 12, 15, 3h, 21min));
  const std::string base = (dir.path() / "computed.log").string();
  auto sink =
      RotatingFileSink::Open({.path = base, .rotation_time = 60min, .rotation_size = 100, .clock = clock.AsClock()});
  ASSERT_TRUE(sink.ok());

  // 40-byte records: two fit in 100 bytes, a third would not.
  for (char c : {'a', 'b', 'c', 'd', 'e'}) Write(**sink, Record(40, c));
  // The file holding 'e' has 40 bytes, and 40 + 150 passes 100, so the record moves on to
  // generation 3. That file is empty, so it is accepted there despite its size.
  Write(**sink, Record(150, 'F'));  // larger than a file may be: alone in a file of its own
  // 150 + 40 is over the limit as well, so this record opens generation 4.
  Write(**sink, Record(40, 'g'));
  clock.Advance(40min);  // 04:01, a new period starts again at generation 0
  Write(**sink, Record(40, 'h'));

  const std::string period = base + ".202612150300";
  EXPECT_EQ(ReadFile(period), Record(40, 'a') + Record(40, 'b'));
  EXPECT_EQ(ReadFile(period + ".1"), Record(40, 'c') + Record(40, 'd'));
  EXPECT_EQ(ReadFile(period + ".2"), Record(40, 'e'));
  EXPECT_EQ(ReadFile(period + ".3"), Record(150, 'F'));
  EXPECT_EQ(ReadFile(period + ".4"), Record(40, 'g'));
  EXPECT_EQ(ReadFile(base + ".202612150400"), Record(40, 'h'));
  // Five files of the 03:00 period, one of the 04:00 period and the link.
  EXPECT_EQ(Names(dir.path()).size(), 7u);
  ExpectLinkTo(base, base + ".202612150400");
}

TEST(RotatingFileSinkTest, WithoutRotationTimeOnlySizeStartsNewFiles) {
  ScopedTimeZone tz("UTC");
  TempDir dir;
  FakeClock clock(At(2026, 12, 15, 3h, 21min, 10s));
  const std::string base = (dir.path() / "computed.log").string();
  auto sink = RotatingFileSink::Open({.path = base, .rotation_size = 100, .clock = clock.AsClock()});
  ASSERT_TRUE(sink.ok());

  Write(**sink, Record(40, 'a'));
  // The period end is the largest time point when there is no rotation time, so five hours change
  // nothing: 'b' brings the first file to 80 bytes.
  clock.Advance(5h);  // 08:21:10: no new file for the passing of time
  Write(**sink, Record(40, 'b'));
  Write(**sink, Record(40, 'c'));  // too big for the first file: named after 08:21
  clock.Advance(20s);              // 08:21:30, still the same minute
  Write(**sink, Record(40, 'd'));
  // 80 + 40 passes the limit within the minute 08:21. The stamp is unchanged, so the generation
  // rises to 1 and does not start again at 0.
  Write(**sink, Record(40, 'e'));

  EXPECT_EQ(ReadFile(base + ".202612150321"), Record(40, 'a') + Record(40, 'b'));
  EXPECT_EQ(ReadFile(base + ".202612150821"), Record(40, 'c') + Record(40, 'd'));
  EXPECT_EQ(ReadFile(base + ".202612150821.1"), Record(40, 'e'));
  ExpectLinkTo(base, base + ".202612150821.1");
}

// The first sink leaves 'a' and 'b' in generation 0 and 'c' in generation 1. It is destroyed at
// the end of the inner scope, as at a shutdown, and a second sink then opens with the same
// options.
TEST(RotatingFileSinkTest, AfterARestartContinuesWithTheNewestFileOfThePeriod) {
  ScopedTimeZone tz("UTC");
  TempDir dir;
  FakeClock clock(At(2026, 12, 15, 3h, 21min));
  const std::string base = (dir.path() / "computed.log").string();
  const RotationOptions options{.path = base, .rotation_time = 60min, .rotation_size = 100, .clock = clock.AsClock()};
  {
    auto sink = RotatingFileSink::Open(options);
    ASSERT_TRUE(sink.ok());
    for (char c : {'a', 'b', 'c'}) Write(**sink, Record(40, c));
  }
  // 03:31 is still in the period that began at 03:00, so the stamp stays the same.
  clock.Advance(10min);
  auto sink = RotatingFileSink::Open(options);
  ASSERT_TRUE(sink.ok());
  EXPECT_EQ((*sink)->CurrentPath(), base + ".202612150300.1");
  // The reopened file already holds 40 bytes. Had the size started from 0, both 'd' and 'e' would
  // have gone into it; counted properly, 'd' makes 80 and 'e' has to move on.
  Write(**sink, Record(40, 'd'));
  Write(**sink, Record(40, 'e'));
  EXPECT_EQ(ReadFile(base + ".202612150300.1"), Record(40, 'c') + Record(40, 'd'));
  EXPECT_EQ(ReadFile(base + ".202612150300.2"), Record(40, 'e'));
}

TEST(RotatingFileSinkTest, KeepsRotationCountFilesAndLeavesOthersAlone) {
  ScopedTimeZone tz("UTC");
  TempDir dir;
  const fs::path d = dir.path();
  // Left by an earlier run; generations compare as numbers (.10 is newer than .2).
  for (const char* name : {"computed.log.202601010000", "computed.log.202601010000.2", "computed.log.202601010000.10",
                           "computed.log.bak", "computed.log.2026010100", "computed.log.202601010000.x",
                           "other.log.202601010000"}) {
    // Each file contains its own name; only the names matter to this test.
    std::ofstream(d / name) << name;
  }
  FakeClock clock(At(2026, 12, 15, 3h, 21min));
  const std::string base = (d / "computed.log").string();
  auto sink = RotatingFileSink::Open({.path = base, .rotation_time = 60min, .rotation_count = 2, .clock = clock.AsClock()});
  ASSERT_TRUE(sink.ok());
  // Names that removal must leave alone: the link has no dot after the base name, "bak" and the
  // ten-digit stamp are no full stamp, ".x" is no generation, and the last has another prefix.
  const std::set<std::string> unrelated = {"computed.log", "computed.log.bak", "computed.log.2026010100",
                                           "computed.log.202601010000.x", "other.log.202601010000"};
  auto with_unrelated = [&](std::set<std::string> names) {
    names.insert(unrelated.begin(), unrelated.end());
    return names;
  };
  // A count of 2 leaves room for the current file and one older one. Generation 10 is the newest
  // of the three old files, so 2 and 0 go.
  EXPECT_EQ(Names(d), with_unrelated({"computed.log.202612150300", "computed.log.202601010000.10"}));

  // Records are written at 03:21, 04:21, 05:21 and 06:21. The clock also moves after the last one,
  // but without a record no file is started for 07:00.
  for (int hour = 0; hour < 4; ++hour) {
    Write(**sink, "r\n");
    clock.Advance(1h);
  }
  // Each rotation prunes again, so only the two newest periods remain, and the January file that
  // survived the opening is gone too.
  EXPECT_EQ(Names(d), with_unrelated({"computed.log.202612150500", "computed.log.202612150600"}));
  ExpectLinkTo(base, base + ".202612150600");
}

// No record is written here, so whatever disappears was removed by opening the sink.
TEST(RotatingFileSinkTest, RemovesFilesOlderThanMaxAgeWhenOpened) {
  struct Case {
    const char* name;
    minutes max_age;
    uint64_t rotation_count;
    std::vector<std::pair<std::string, minutes>> files;  // name and age
    std::set<std::string> removed;
  };
  // The ages sit on both sides of each limit, such as 119 and 121 minutes around 120.
  // "computed.log.old" and "notes" are past the limit but do not have the writer's name form, so
  // they stay. In the last case a count is set, so the seven-day default does not apply, and two
  // old files plus the current one are within 5.
  const std::vector<Case> cases = {
      {"max age",
       120min,
       0,
       {{"computed.log.202601010001", 10min},
        {"computed.log.202601010002", 119min},
        {"computed.log.202601010003", 121min},
        {"computed.log.202601010003.1", 3 * 24h},
        {"computed.log.old", 3 * 24h}},
       {"computed.log.202601010003", "computed.log.202601010003.1"}},
      {"seven days when neither is set",
       0min,
       0,
       {{"computed.log.202601010001", 6 * 24h + 23h}, {"computed.log.202601010002", 7 * 24h + 1h}, {"notes", 30 * 24h}},
       {"computed.log.202601010002"}},
      {"no age limit with a count",
       0min,
       5,
       {{"computed.log.202601010001", 30 * 24h}, {"computed.log.202601010002", 60 * 24h}},
       {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Real time, because file modification times are real.
    FakeClock clock(floor<seconds>(system_clock::now()));
    std::set<std::string> want;
    for (const auto& [name, age] : c.files) {
      std::ofstream(dir.path() / name) << name;
      SetModified(dir.path() / name, clock.Now() - age);
      // Whatever is not listed as removed is expected to survive.
      if (!c.removed.count(name)) want.insert(name);
    }
    const std::string base = (dir.path() / "computed.log").string();
    auto sink = RotatingFileSink::Open({.path = base,
                                        .rotation_time = 60min,
                                        .rotation_count = c.rotation_count,
                                        .max_age = c.max_age,
                                        .clock = clock.AsClock()});
    ASSERT_TRUE(sink.ok()) << c.name;
    want.insert("computed.log");
    // The current name is asked of the sink because it depends on the real time and the machine's
    // zone.
    want.insert(fs::path((*sink)->CurrentPath()).filename().string());
    EXPECT_EQ(Names(dir.path()), want) << c.name;
  }
}

TEST(RotatingFileSinkTest, RemovesOldFilesAfterARotation) {
  TempDir dir;
  FakeClock clock(floor<seconds>(system_clock::now()));
  const fs::path earlier = dir.path() / "computed.log.202601010000";
  std::ofstream(earlier) << "x";
  // At 50 minutes the file is under the 60-minute limit when the sink opens, so its later removal
  // can only come from the rotation.
  SetModified(earlier, clock.Now() - 50min);
  const std::string base = (dir.path() / "computed.log").string();
  auto sink = RotatingFileSink::Open({.path = base, .rotation_time = 30min, .max_age = 60min, .clock = clock.AsClock()});
  ASSERT_TRUE(sink.ok());
  EXPECT_TRUE(fs::exists(earlier));  // 50 minutes old
  Write(**sink, "a\n");
  // The path is taken before the clock moves, since afterwards CurrentPath names another file.
  const std::string first = (*sink)->CurrentPath();

  // 31 minutes is longer than the 30-minute period, so a boundary is crossed wherever in the
  // period the test happens to start.
  clock.Advance(31min);  // crosses a period boundary
  Write(**sink, "b\n");
  EXPECT_NE((*sink)->CurrentPath(), first);
  EXPECT_FALSE(fs::exists(earlier));  // now 81 minutes old
  EXPECT_TRUE(fs::exists(first));     // last written 31 minutes ago
}

TEST(RotatingFileSinkTest, MaxAgeAndRotationCountCannotBothBeSet) {
  struct Case {
    minutes max_age;
    uint64_t rotation_count;
    bool refused;
  };
  // Only two values above zero are refused together. The last row shows that a negative age counts
  // as unset and may go with a count.
  const std::vector<Case> cases = {{60min, 3, true}, {1min, 1, true}, {60min, 0, false},
                                   {0min, 3, false}, {0min, 0, false}, {-5min, 3, false}};
  for (const auto& c : cases) {
    TempDir dir;
    const std::string base = (dir.path() / "computed.log").string();
    // The empty clock makes the sink fall back on the system clock.
    auto sink = RotatingFileSink::Open(
        {.path = base, .rotation_count = c.rotation_count, .max_age = c.max_age, .clock = {}});
    EXPECT_EQ(!sink.ok(), c.refused) << c.max_age.count() << " " << c.rotation_count;
    if (c.refused) {
      EXPECT_EQ(sink.error().Text(), "options MaxAge and RotationCount cannot be both set");
      // Refusal comes before the sink creates anything, so the directory must still be empty.
      EXPECT_TRUE(fs::is_empty(dir.path()));
    } else {
      EXPECT_TRUE(fs::is_symlink(base));
    }
  }
}

// Four threads write 500 records each while size and time both force rotations. Every record
// carries its thread and index, so afterwards a lost, repeated or broken one can be found
// whichever file it went to.
TEST(RotatingFileSinkTest, ConcurrentWritersKeepRecordsWholeAcrossRotations) {
  TempDir dir;
  FakeClock clock(At(2026, 12, 15, 3h, 21min));
  const std::string base = (dir.path() / "computed.log").string();
  constexpr int64_t kSize = 4096;
  auto sink = RotatingFileSink::Open({.path = base, .rotation_time = 60min, .rotation_size = kSize, .clock = clock.AsClock()});
  ASSERT_TRUE(sink.ok());
  constexpr int kThreads = 4;
  constexpr int kRecords = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        // A record is 95 to 97 bytes, depending on the digits of the index, so a file of 4096
        // bytes holds about 42 and the 2000 records cause many size rotations.
        std::string record = std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(90, 'p') + "\n";
        Write(**sink, record);
        // Thread 0 moves the clock after its records 99, 199, 299, 399 and 499, five times in all,
        // while the other threads may be in the middle of writing.
        if (t == 0 && i % 100 == 99) clock.Advance(1h);  // time rotations among the size ones
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<std::string> seen;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    // The link leads to the current file, whose records would otherwise be seen twice.
    if (entry.is_symlink()) continue;
    // The limit is strict here because no single record is larger than a file may be.
    EXPECT_LE(fs::file_size(entry.path()), static_cast<uintmax_t>(kSize)) << entry.path();
    for (const auto& line : SplitLines(ReadFile(entry.path()))) {
      // A line without its newline would be a record cut off at the end of a file.
      ASSERT_EQ(line.back(), '\n') << entry.path();
      // The second colon ends the "thread:index" part, which identifies the record; the filler
      // after it has to be complete.
      auto second_colon = line.find(':', line.find(':') + 1);
      ASSERT_NE(second_colon, std::string::npos) << line;
      EXPECT_EQ(line.substr(second_colon + 1), std::string(90, 'p') + "\n");
      // insert reports false for a key already present, which would mean that a record was written
      // twice.
      EXPECT_TRUE(seen.insert(line.substr(0, second_colon)).second) << "twice: " << line;
    }
  }
  // With repeats ruled out above, reaching 2000 distinct keys means that no record was lost.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRecords));
}

}  // namespace
}  // namespace computed::log
