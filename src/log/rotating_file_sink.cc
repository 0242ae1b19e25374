/*
 * Writes log records to files that change by time and by size. Open checks the options, opens the
 * file of the current period and prunes old files before handing the sink out. For each record,
 * log holds mutex_ while it formats, tests the period end, then the size, and writes; OpenFile
 * swaps the descriptor and the fields describing it together. Pruning starts after mutex_ is
 * released, because RemoveOldFiles takes that lock itself through CurrentPath. File names carry
 * the state across restarts: OpenFile looks for later generations and ParseLogFile recognizes
 * which files may be removed.
 */
#include "log/rotating_file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>

#include "log/fd_sink.h"
#include "util/format.h"

namespace computed::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

constexpr std::chrono::minutes kDefaultMaxAge = std::chrono::hours(24 * 7);
// Four digits for the year and two each for month, day, hour and minute. ParseLogFile relies on
// this width matching what PeriodOf produces.
constexpr size_t kStampLength = 12;  // %Y%m%d%H%M

// A bare file name has an empty parent path, which the directory calls could not use, so it
// becomes ".".
fs::path Directory(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A file of this writer: base name + "." + stamp, optionally + "." + generation.
struct LogFile {
  fs::path path;
  std::string stamp;
  uint64_t generation = 0;
};

// Decides which files removal may touch, so anything not exactly in the writer's form yields
// nothing. With prefix "computed.log.", the name "computed.log.202601010000.10" gives generation
// 10, while "computed.log.bak" and a ten-digit stamp are turned down.
std::optional<LogFile> ParseLogFile(const fs::path& path, std::string_view prefix) {
  std::string name = path.filename().string();
  std::string_view rest(name);
  if (!rest.starts_with(prefix)) return std::nullopt;
  rest.remove_prefix(prefix.size());
  if (rest.size() < kStampLength || !AllDigits(rest.substr(0, kStampLength))) return std::nullopt;
  LogFile file{path, std::string(rest.substr(0, kStampLength)), 0};
  rest.remove_prefix(kStampLength);
  if (rest.empty()) return file;
  // The dot plus at most 19 digits fits in 64 bits, so stoull below cannot throw out_of_range.
  if (rest.front() != '.' || !AllDigits(rest.substr(1)) || rest.size() > 20) return std::nullopt;
  file.generation = std::stoull(std::string(rest.substr(1)));
  return file;
}

std::optional<system_clock::time_point> ModificationTime(const fs::path& path) {
  struct stat info {};
  // lstat reads the entry itself, so a symbolic link is aged by its own time and not by its
  // target's.
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

}  // namespace

util::Result<std::shared_ptr<RotatingFileSink>> RotatingFileSink::Open(RotationOptions options) {
  // This check comes before anything touches the disk, so refused options leave no directory or
  // file behind.
  if (options.max_age.count() > 0 && options.rotation_count > 0) {
    return util::Error("options MaxAge and RotationCount cannot be both set");
  }
  if (options.path.empty()) return util::Error("log file path is empty");
  if (!options.clock) options.clock = [] { return system_clock::now(); };

  std::error_code error;
  fs::path directory = Directory(options.path);
  fs::create_directories(directory, error);
  if (error) return util::Errorf("create log directory %s: %s", directory.string(), error.message());

  // The constructor is private, which rules out make_shared.
  std::shared_ptr<RotatingFileSink> sink(new RotatingFileSink(std::move(options)));
  {
    std::lock_guard lock(sink->mutex_);
    Period period = sink->PeriodOf(sink->options_.clock());
    if (auto opened = sink->OpenFile(period.stamp, 0); !opened.ok()) return opened.error();
    sink->period_end_ = period.end;
  }
  // The lock above must be released by now: mutex_ is not recursive and RemoveOldFiles locks it
  // again.
  sink->RemoveOldFiles();
  return sink;
}

RotatingFileSink::RotatingFileSink(RotationOptions options)
    : options_(std::move(options)), formatter_(std::make_unique<PassThroughFormatter>()) {}

RotatingFileSink::~RotatingFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

// Works on local wall-clock seconds so that periods line up with local time. At 03:21:59 UTC in a
// +08:00 zone, an hourly period starts at 11:00 local and is stamped 1100.
RotatingFileSink::Period RotatingFileSink::PeriodOf(system_clock::time_point now) const {
  using namespace std::chrono;
  const int64_t rotation_seconds = options_.rotation_time.count() * 60;
  // Without time rotation a file is named after the minute it starts in.
  const int64_t length = rotation_seconds > 0 ? rotation_seconds : 60;

  std::time_t second = system_clock::to_time_t(time_point_cast<seconds>(floor<seconds>(now)));
  std::tm local{};
  localtime_r(&second, &local);
  const int64_t offset = local.tm_gmtoff;
  const int64_t local_second = static_cast<int64_t>(second) + offset;
  int64_t start = local_second / length * length;
  // Integer division rounds toward zero, so a negative time needs one more step back: -1 with
  // length 60 first gives 0, then -60.
  if (local_second < 0 && start != local_second) start -= length;

  std::time_t start_as_utc = static_cast<std::time_t>(start);
  // The start already includes the offset, so gmtime_r prints it as local time without applying
  // the zone twice.
  std::tm start_tm{};
  gmtime_r(&start_as_utc, &start_tm);
  Period period;
  period.stamp = fmt::format("{:04}{:02}{:02}{:02}{:02}", start_tm.tm_year + 1900, start_tm.tm_mon + 1,
                             start_tm.tm_mday, start_tm.tm_hour, start_tm.tm_min);
  // Taking the offset off again turns the local start back into real time. Without time rotation
  // the end is never reached, so only size can start a new file.
  period.end = rotation_seconds > 0 ? system_clock::time_point(seconds(start - offset + length))
                                    : system_clock::time_point::max();
  return period;
}

std::string RotatingFileSink::FileName(const std::string& stamp, uint64_t generation) const {
  std::string name = options_.path + "." + stamp;
  if (generation > 0) name += "." + std::to_string(generation);
  return name;
}

util::Status RotatingFileSink::OpenFile(const std::string& stamp, uint64_t generation) {
  // After a restart, carry on with the newest file of the period.
  std::error_code error;
  while (fs::exists(FileName(stamp, generation + 1), error)) ++generation;

  std::string path = FileName(stamp, generation);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return util::Errorf("open log file %s: %s", path, std::strerror(errno));
  struct stat info {};
  // A file carried on after a restart already has content, which must count toward the size limit.
  int64_t size = ::fstat(fd, &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;

  // The old descriptor is closed only once the new file is open, so a failed open leaves the sink
  // writing where it was.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  current_path_ = std::move(path);
  stamp_ = stamp;
  generation_ = generation;
  size_ = size;
  return PointLink();
}

util::Status RotatingFileSink::PointLink() const {
  // A relative target keeps the link valid when the directory moves; the
  // rename replaces the old link in one step.
  std::string target = fs::path(current_path_).filename().string();
  std::string temporary = options_.path + ".link";
  ::unlink(temporary.c_str());
  if (::symlink(target.c_str(), temporary.c_str()) != 0 || ::rename(temporary.c_str(), options_.path.c_str()) != 0) {
    // errno is saved because the unlink that follows may overwrite it.
    int error = errno;
    ::unlink(temporary.c_str());
    return util::Errorf("link log file %s: %s", options_.path, std::strerror(error));
  }
  return util::Ok();
}

void RotatingFileSink::log(const spdlog::details::log_msg& msg) {
  bool rotated = false;
  {
    // Formatting is under the lock too, since set_formatter may replace the formatter from another
    // thread.
    std::lock_guard lock(mutex_);
    spdlog::memory_buf_t record;
    formatter_->format(msg, record);
    const int64_t record_size = static_cast<int64_t>(record.size());

    system_clock::time_point now = options_.clock();
    if (now >= period_end_) {
      Period period = PeriodOf(now);
      period_end_ = period.end;  // a failed open is retried in the next period
      rotated = OpenFile(period.stamp, 0).ok() || rotated;
    }
    // With a limit of 100, a file of 80 bytes and a record of 40 rotates. An empty file takes a
    // record of any size, otherwise an oversized one would leave an empty file behind.
    if (options_.rotation_size > 0 && size_ > 0 && size_ + record_size > options_.rotation_size) {
      // Without time rotation the new file is named after the current minute.
      std::string stamp = options_.rotation_time.count() > 0 ? stamp_ : PeriodOf(now).stamp;
      // An unchanged stamp needs the next generation to get a fresh name; a new minute starts at
      // 0.
      rotated = OpenFile(stamp, stamp == stamp_ ? generation_ + 1 : 0).ok() || rotated;
    }
    if (fd_ >= 0 && WriteAll(fd_, record.data(), record.size())) size_ += record_size;
  }
  if (rotated) RequestRemoval();
}

void RotatingFileSink::set_pattern(const std::string& pattern) {
  set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
}

void RotatingFileSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
  std::lock_guard lock(mutex_);
  formatter_ = std::move(formatter);
}

std::string RotatingFileSink::CurrentPath() const {
  std::lock_guard lock(mutex_);
  return current_path_;
}

// The flag is cleared before each scan, so a request that arrives during a scan leads to another
// one, and several such requests share it.
void RotatingFileSink::RequestRemoval() {
  removal_requested_ = true;
  std::unique_lock lock(removal_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;  // the thread at it will see the request
  while (removal_requested_.exchange(false)) RemoveOldFiles();
}

void RotatingFileSink::RemoveOldFiles() {
  const fs::path current_name = fs::path(CurrentPath()).filename();
  const std::string prefix = fs::path(options_.path).filename().string() + ".";

  std::vector<LogFile> files;
  std::error_code error;
  for (fs::directory_iterator it(Directory(options_.path), error), end; !error && it != end; it.increment(error)) {
    // The current file is left out here, so neither limit below can remove it as the current one.
    if (it->path().filename() == current_name) continue;
    if (auto file = ParseLogFile(it->path(), prefix)) files.push_back(std::move(*file));
  }

  if (options_.rotation_count > 0) {
    // Newest first; the current file counts as one of those kept.
    std::sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) {
      // Generations are compared as numbers; as text, "10" would sort before "2".
      return a.stamp != b.stamp ? a.stamp > b.stamp : a.generation > b.generation;
    });
    // The current file takes one place, so a count of 2 keeps files[0] and removes the rest. The
    // count is at least 1 here, so the subtraction cannot wrap.
    for (size_t i = options_.rotation_count - 1; i < files.size(); ++i) fs::remove(files[i].path, error);
    return;
  }

  const std::chrono::minutes max_age = options_.max_age.count() > 0 ? options_.max_age : kDefaultMaxAge;
  const system_clock::time_point cutoff = options_.clock() - max_age;
  for (const LogFile& file : files) {
    auto modified = ModificationTime(file.path);
    // A file whose time cannot be read is kept.
    if (modified && *modified < cutoff) fs::remove(file.path, error);
  }
}

}  // namespace computed::log
