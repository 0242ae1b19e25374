#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

#include "util/result.h"

namespace computed::log {

struct RotationOptions {
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Base path: the files are named path + ".%Y%m%d%H%M" after the local start
  // of their period, and `path` itself is a link to the file being written.
  std::string path;
  // Length of a period; every period starts a new file, periods aligned on
  // local midnight. Zero or less: no rotation by time, and a file is named
  // after the minute in which it was started.
  std::chrono::minutes rotation_time{0};
  // A record that would take the file past this many bytes goes to a new
  // file, named like its period with ".1", ".2"... appended. Zero or less:
  // no rotation by size.
  int64_t rotation_size = 0;
  // Files kept, the current one included. Zero: no limit by count.
  uint64_t rotation_count = 0;
  // Files last modified longer ago than this are removed. Zero or less: no
  // limit by age, or seven days when rotation_count is zero as well.
  std::chrono::minutes max_age{0};
  // Time source for naming, rotation and ageing; the system clock if empty.
  Clock clock;
};

// A log sink that writes each record with one write call to a file that it
// renews by time and by size, keeps a link to the current file and removes
// old files. Removal runs after a rotation, outside the writers' lock, on the
// thread whose record caused the rotation, so the other writers never wait
// for it. Write errors are dropped; a file that cannot be opened at rotation
// leaves the records going to the previous one.
class RotatingFileSink final : public spdlog::sinks::sink {
 public:
  // Creates the directory, opens the current file, points the link at it and
  // removes old files. Refuses a max_age and a rotation_count both above 0.
  static util::Result<std::shared_ptr<RotatingFileSink>> Open(RotationOptions options);

  ~RotatingFileSink() override;
  RotatingFileSink(const RotatingFileSink&) = delete;
  RotatingFileSink& operator=(const RotatingFileSink&) = delete;

  void log(const spdlog::details::log_msg& msg) override;
  void flush() override {}
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

  // The path of the file being written.
  std::string CurrentPath() const;

 private:
  struct Period {
    std::string stamp;                              // %Y%m%d%H%M of the local start
    std::chrono::system_clock::time_point end;      // when the next period starts
  };

  explicit RotatingFileSink(RotationOptions options);

  Period PeriodOf(std::chrono::system_clock::time_point now) const;
  std::string FileName(const std::string& stamp, uint64_t generation) const;
  // Opens the file of `stamp` at `generation` or at the highest generation
  // after it that already exists; on success it becomes the current file.
  util::Status OpenFile(const std::string& stamp, uint64_t generation);
  util::Status PointLink() const;
  void RequestRemoval();
  void RemoveOldFiles();

  const RotationOptions options_;

  mutable std::mutex mutex_;  // guards the fields below
  std::unique_ptr<spdlog::formatter> formatter_;
  int fd_ = -1;
  std::string current_path_;
  std::string stamp_;
  uint64_t generation_ = 0;
  int64_t size_ = 0;
  std::chrono::system_clock::time_point period_end_;

  std::mutex removal_mutex_;  // one removal at a time
  std::atomic<bool> removal_requested_{false};
};

}  // namespace computed::log
