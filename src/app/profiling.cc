/*
 * Answers diagnostic requests about the running process under one base path. AddProfilingRoutes
 * binds the handlers to the server; they read /proc, glibc's statistics, the dynamic linker's
 * symbols or a CPU profile taken on demand. Profiles that cannot be given have routes too,
 * answering 501 with the reason. The handlers keep no state between requests except the mutex that
 * admits one CPU profile at a time.
 */
#include "app/profiling.h"

#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "util/format.h"

namespace computed::app {
namespace {

// One row of the index page: the last path segment and the text beside it.
struct Endpoint {
  const char* name;
  const char* description;
};

// This table feeds the index page alone. The routes are registered one by one in
// AddProfilingRoutes, so a new row needs a route there as well.
constexpr Endpoint kOffered[] = {
    {"cmdline", "the command line, arguments separated by NUL bytes"},
    {"profile", "CPU profile in gperftools' format over ?seconds=N (default 30); read it with google-pprof"},
    {"symbol", "symbol lookup for pprof: GET tells whether symbols exist, POST 0xADDR+0xADDR names them"},
    {"heap", "the allocator's statistics (glibc malloc: totals and malloc_info XML; no sampled heap profile)"},
    {"threads", "every thread with its name, state and CPU time"},
};

// What the index names as not offered, with the reason given to a request.
constexpr Endpoint kNotOffered[] = {
    {"allocs", "no sampled allocation profile: the service runs on glibc's allocator"},
    {"block", "no blocking profile in this runtime"},
    {"mutex", "no lock-contention profile in this runtime"},
    {"trace", "no execution trace in this runtime"},
    {"goroutine", "no task listing in this runtime; see threads"},
    {"threadcreate", "no thread-creation profile in this runtime; see threads"},
};

// Links repeat the whole base because the page is served at both `base` and `base/`, where a
// relative link would resolve differently.
std::string Index(const std::string& base) {
  std::string page = "<html><head><title>" + base + "/</title></head><body>\n<h1>Profiles</h1>\n<ul>\n";
  for (const auto& e : kOffered) {
    page += util::Format("<li><a href=\"%s/%s\">%s</a>: %s</li>\n", base, e.name, e.name, e.description);
  }
  page += "</ul>\n<h2>Not offered</h2>\n<ul>\n";
  for (const auto& e : kNotOffered) page += util::Format("<li>%s: %s</li>\n", e.name, e.description);
  page += "</ul>\n</body></html>\n";
  return page;
}

// Streams to end of file instead of asking for the size, which /proc files report as 0. A file
// that cannot be opened gives an empty string.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// ----- CPU profile ----------------------------------------------------------

// The `seconds` parameter: digits only, 1 to kMaxProfileSeconds.
std::optional<int> ProfileSeconds(const httplib::Request& req) {
  if (!req.has_param("seconds")) return kDefaultProfileSeconds;
  const std::string text = req.get_param_value("seconds");
  int seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // from_chars stops at the first character it cannot use, so "30s" parses as 30 and is caught by
  // the end check. A number too large for int is caught through `ec`.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (seconds < 1 || seconds > kMaxProfileSeconds) return std::nullopt;
  return seconds;
}

// One CPU profile at a time: the profiler is process-wide.
std::mutex profile_mutex;

// Holds the request's thread for the whole sampling time. The parameter is checked before the lock
// is tried, so a bad request gets 400 even while another profile runs.
void CpuProfile(HttpServer& server, const httplib::Request& req, httplib::Response& res) {
  auto seconds = ProfileSeconds(req);
  if (!seconds) {
    WriteError(res, {.status = 400,
                     .code = 400,
                     .message = util::Format("seconds must be a whole number from 1 to %d", kMaxProfileSeconds),
                     .field = "seconds"});
    return;
  }
  // Trying instead of waiting answers a second request with 409 at once, rather than blocking its
  // thread until the first profile ends.
  std::unique_lock lock(profile_mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    WriteError(res, {.status = 409, .code = 409, .message = "a CPU profile is already being taken"});
    return;
  }
  std::string path = (std::filesystem::temp_directory_path() / "computed-cpu-XXXXXX").string();
  // mkstemp replaces the X's in `path` itself and creates the file, giving concurrent processes
  // distinct names. The descriptor is not needed further, since the profiler opens the file by
  // name.
  const int fd = ::mkstemp(path.data());
  if (fd < 0) {
    WriteError(res, {.status = 500, .code = 500, .message = "cannot create the profile file"});
    return;
  }
  ::close(fd);
  // Zero means the profiler did not start; the file already exists by then and has to be removed
  // on this path too.
  if (ProfilerStart(path.c_str()) == 0) {
    std::filesystem::remove(path);
    WriteError(res, {.status = 500, .code = 500, .message = "cannot start the CPU profiler"});
    return;
  }
  // A shutdown ends the profile early; what was sampled is still answered.
  server.WaitUnlessStopping(std::chrono::seconds(*seconds));
  // Stopping flushes the remaining samples to the file, so it must come before the read.
  ProfilerStop();
  std::string profile = ReadWhole(path);
  std::filesystem::remove(path);
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  res.set_content(std::move(profile), "application/octet-stream");
}

// ----- symbols --------------------------------------------------------------

// "0x<address>\t<symbol>" for every address of "0xA+0xB..." that names one.
std::string LookUpSymbols(const std::string& addresses) {
  std::string out;
  size_t start = 0;
  while (start < addresses.size()) {
    size_t end = addresses.find('+', start);
    if (end == std::string::npos) end = addresses.size();
    std::string_view item(addresses.data() + start, end - start);
    // Advanced before any `continue`, so a skipped item cannot stall the loop. For the last item
    // `end` is the size, and `start` passes it.
    start = end + 1;
    // from_chars does not accept a 0x prefix, even in base 16.
    if (item.starts_with("0x") || item.starts_with("0X")) item.remove_prefix(2);
    uint64_t address = 0;
    auto [last, ec] = std::from_chars(item.data(), item.data() + item.size(), address, 16);
    // A malformed item is dropped without an error: "0x10+zz" looks up 0x10 alone.
    if (item.empty() || ec != std::errc() || last != item.data() + item.size()) continue;
    Dl_info info{};
    // dladdr can succeed by finding the containing library while no symbol matches; the name is
    // then null.
    if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_sname == nullptr) continue;
    out += util::Format("0x%x\t%s\n", address, info.dli_sname);
  }
  return out;
}

void Symbol(const httplib::Request& req, httplib::Response& res) {
  if (req.method == "POST") {
    res.set_content(LookUpSymbols(req.body), "text/plain; charset=utf-8");
    return;
  }
  // The binary exports its symbols, so dladdr can name them.
  res.set_content("num_symbols: 1\n", "text/plain; charset=utf-8");
}

// ----- heap -----------------------------------------------------------------

void Heap(const httplib::Request&, httplib::Response& res) {
  struct mallinfo2 info = mallinfo2();
  std::string text =
      "# glibc malloc statistics; no sampled heap profile (the service does not link tcmalloc)\n" +
      util::Format("arena_bytes: %d\nmmap_bytes: %d\nin_use_bytes: %d\nfree_bytes: %d\nreleasable_bytes: %d\n",
                   static_cast<uint64_t>(info.arena), static_cast<uint64_t>(info.hblkhd),
                   static_cast<uint64_t>(info.uordblks), static_cast<uint64_t>(info.fordblks),
                   static_cast<uint64_t>(info.keepcost));
  char* xml = nullptr;
  size_t size = 0;
  if (FILE* stream = ::open_memstream(&xml, &size)) {
    ::malloc_info(0, stream);
    // The buffer and its size are final once the stream is closed, and the buffer then belongs to
    // the caller, hence the free below.
    std::fclose(stream);
    text += "# malloc_info\n";
    text.append(xml, size);
    std::free(xml);
  }
  res.set_content(text, "text/plain; charset=utf-8");
}

// ----- threads --------------------------------------------------------------

// One line per thread of /proc/self/task: id, name, state and CPU seconds.
std::string Threads() {
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::vector<int64_t> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    int64_t id = 0;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), id).ec == std::errc()) ids.push_back(id);
  }
  // Directory order is unspecified; sorting makes successive listings comparable.
  std::sort(ids.begin(), ids.end());
  std::string out = util::Format("threads: %d\n# id\tname\tstate\tcpu_seconds (user+system)\n",
                                 static_cast<int64_t>(ids.size()));
  for (int64_t id : ids) {
    // /proc/self/task/<id>/stat: "id (name) state ... utime stime ..."; the
    // name may hold spaces and parentheses, so it ends at the last ')'.
    const std::string stat = ReadWhole(util::Format("/proc/self/task/%d/stat", id));
    // For "12 (a) b) S 1" the first '(' and the last ')' enclose "a) b", and the state is read
    // from behind them.
    const size_t open = stat.find('(');
    const size_t close = stat.rfind(')');
    // A thread may exit between the listing and this read. Its text is then empty and the thread
    // is left out, though the count in the header includes it.
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    const std::string name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    rest >> state;
    std::string skipped;
    // The state is field 3, so ten fields are skipped to reach user time in field 14 and system
    // time in field 15.
    for (int field = 4; field <= 13; ++field) rest >> skipped;  // ppid .. cmajflt
    uint64_t user = 0, system = 0;
    rest >> user >> system;
    std::string seconds;
    // Both times are in clock ticks: at 100 ticks per second, 150 user and 50 system ticks make 2
    // seconds.
    util::AppendFloat(seconds, static_cast<double>(user + system) / ticks);
    out += util::Format("%d\t%s\t%s\t%s\n", id, name, state, seconds);
  }
  return out;
}

}  // namespace

void AddProfilingRoutes(HttpServer& server, const std::string& base) {
  // The handler outlives this call, so it keeps its own copy of `base`.
  auto index = [base](const httplib::Request&, httplib::Response& res) {
    res.set_content(Index(base), "text/html; charset=utf-8");
  };
  server.Get(base + "/", index);
  server.Get(base, index);
  server.Get(base + "/cmdline", [](const httplib::Request&, httplib::Response& res) {
    std::string cmdline = ReadWhole("/proc/self/cmdline");
    // The kernel ends each argument with a NUL; dropping the final one leaves NULs only as
    // separators.
    if (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
    res.set_content(cmdline, "text/plain; charset=utf-8");
  });
  // The handler needs the server itself, to cut the sampling short at shutdown.
  server.Get(base + "/profile",
             [&server](const httplib::Request& req, httplib::Response& res) { CpuProfile(server, req, res); });
  server.Get(base + "/symbol", Symbol);
  // One handler serves both methods and tells them apart by the request's method.
  server.Post(base + "/symbol", Symbol);
  server.Get(base + "/heap", Heap);
  server.Get(base + "/threads", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Threads(), "text/plain; charset=utf-8");
  });
  for (const auto& e : kNotOffered) {
    const std::string message = util::Format("profile %s is not offered: %s", e.name, e.description);
    server.Get(base + "/" + e.name, [message](const httplib::Request&, httplib::Response& res) {
      WriteError(res, {.status = 501, .code = 501, .message = message});
    });
  }
}

}  // namespace computed::app
